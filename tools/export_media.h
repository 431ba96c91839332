// The recordings themselves, for the card report: what the repair library's
// scan says about a file (complete, cut off and what a repair would recover,
// or damaged), and a thumbnail decoded by ffmpeg from one of its key frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_recover.h"

// Scans a recording without changing it. False with a message when the file
// cannot be opened; otherwise *info holds the scan (its state may be
// Unrecoverable, with the reason in info->problem).
bool scan_recording(const std::string& path, ML_MP4_RECOVER_INFO* info, std::string* error);

// The length a player shows for a complete recording: the movie header's
// duration (mvhd in moov). False when the file has no readable movie header.
// Reads only box headers and the movie header.
bool movie_duration_s(const std::string& path, double* seconds);

// The key frame a thumbnail is taken from (about a second in, when there is
// one), as an H.264 Annex-B stream with its parameter sets; empty when the
// scan found no usable key frame.
std::vector<std::uint8_t> thumbnail_frame(const std::string& path, const ML_MP4_RECOVER_INFO& info);

// Runs a program (found in PATH) with these arguments, no shell involved;
// false with its error output (or why it could not run) in *error. Ends it
// after timeout_s seconds.
bool run_program(const std::vector<std::string>& argv, int timeout_s, std::string* error);

// Decodes the key frame with ffmpeg into a JPEG of the given width. False
// with a message (ffmpeg missing, decode failure).
bool make_thumbnail(const std::string& path, const ML_MP4_RECOVER_INFO& info, int width, std::string* jpeg,
                    std::string* error);
