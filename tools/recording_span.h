// When a recording's pictures and sound begin and end on the camera's clock,
// read from the file itself: its start-time box (sttm, the local wall-clock
// time of its first picture) and the time of every sample in its chain of
// recovery records (the times its index is built from). A cut-off file
// counts for what a repair, or the recorder's own completion at its next
// start, recovers: the same scan decides both.
//
// The end of a track is where its last sample ends, by the rule the MP4
// writer gives the last sample its duration: an AAC frame lasts 1024 samples
// at the track's rate (128 ms at 8 kHz), the last picture as long as the
// picture before it. So between two files recorded back to back the gap of a
// track is the next file's first sample less this end: 0 when nothing is
// missing, one AAC frame (128 ms) for each sound frame missing.
//
// Inside a file, a step between two samples of a track longer than one and a
// half times the track's usual step (its median) is a hole: the samples of
// that time are not in the file (frames the recorder had to give back while
// the card took no writes, pictures the camera skipped). The hole is the
// step less the usual step, what the missing samples would have filled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_recover.h"

struct SpanHole {
  std::uint32_t from_ms = 0;  // the end of the sample before it (relative to the file's first sample)
  std::uint32_t to_ms = 0;    // the next sample
};

struct TrackSpan {
  std::uint32_t samples = 0;
  std::uint32_t first_ms = 0;  // the first sample, relative to the file's first sample
  std::uint32_t last_ms = 0;   // the last sample's start
  std::uint32_t end_ms = 0;    // where the last sample ends
  std::uint32_t step_ms = 0;   // the usual step between samples (median), 0 with one sample
  std::vector<SpanHole> holes;
};

struct RecordingSpan {
  std::string path;
  std::string name;  // file name
  Mp4FileState state = Mp4FileState::Unrecoverable;
  std::string problem;  // Unrecoverable: why
  bool has_start = false;
  std::int64_t start_local_ms = 0;  // sttm: local wall-clock ms ("as if UTC") of the first picture
  std::uint32_t audio_rate = 0;
  TrackSpan video, audio;

  bool has_video() const { return has_start && video.samples > 0; }
  // The first picture and the end of the last one on the camera's local clock.
  std::int64_t video_begin_local_ms() const { return start_local_ms + video.first_ms; }
  std::int64_t video_end_local_ms() const { return start_local_ms + video.end_ms; }
};

// The spans of one scan (info from ML_MP4_RecoverScan of a Complete or
// CutOff file; an Unrecoverable one gives empty tracks).
void recording_span_of(const ML_MP4_RECOVER_INFO& info, RecordingSpan* out);

// Scans the file read-only. False with a message when it cannot be opened or
// read; a file that is not a recording gives true with state Unrecoverable.
bool recording_span(const std::string& path, RecordingSpan* out, std::string* error);

// The duration the MP4 writer gives an AAC frame of 1024 samples at rate Hz,
// in ms (128 at 8000 Hz).
std::uint32_t aac_frame_ms(std::uint32_t rate);
