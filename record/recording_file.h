// The life of one recording file: the recording parameters taken at start,
// opening a file set at a video I-frame, and closing it with its index.
#pragma once

#include <cstdint>

#include "avlink/av_launcher.h"
#include "core/main_bb.h"
#include "core/bb_ff.h"

// Starts the recording bookkeeping (called by the AV-server launch): the
// recording parameters, the recording lists, the card-space thread and the
// clock check. 0, or -1 when the card-space thread cannot be started.
int qnd_start(MainBB* main_bb);
int qnd_parameter_init(MainBB* main_bb, BBFileFormat* ff);
// The recorder's steps of the AV-server launch: the GPS and record LEDs, and
// qnd_start.
AvLaunchSteps recorder_launch_steps();

// Opens a file set (video, .3gf, .gps with GPS) named after the local time of
// the opening I-frame's timestamp; filemaxsec is the length in minutes. 0
// when a file is open afterwards (or was already), -1 on failure.
int recfile_start(BBFileFormat* ff, int filemaxsec, std::uint64_t timestamp);
int qnd_open(BBFileFormat* ff, const char* tmp_name);
int qnd_file_open(BBFileFormat* ff, const char* tmp_name);

// Closes the video file with its index; 0 (also with no file open) or -1.
int qnd_close(BBFileFormat* ff);
int closewritebuf(BBFileFormat* ff);
// Frees the sample tables when the recording thread ends; 0.
int qnd_stop(BBFileFormat* ff);

// The suffix of a category ("_N", "_P", "_M", "_E"), "" for others.
const char* recording_suffix(int type);
