// What an end-to-end test asks of the recordings a run leaves on the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Checks every recording of a Record folder with the real clients (gtest
// failures on the way): a complete file has one H.264 and one AAC stream and
// decodes without a single error (ffmpeg -v error); a file without its index
// must be the newest one and repair (dashcam-repair) into a file that
// decodes. Every media file has its side files and no side file is left
// without its media file (with_gps: the .gps too). Returns the names checked.
std::vector<std::string> check_recordings_play(const std::string& record_dir, bool with_gps);

// The samples of one recording on the camera's clock, read from the file
// itself: the local time of its first frame (the start-time box) plus each
// sample's time in its recovery record, in ms, per stream in file order.
// Works on a cut-off recording too (up to the cut).
struct RecordingTimes {
  bool ok = false;
  std::vector<std::uint64_t> video, audio;
  // How late the camera handed audio over, as the order of the samples in
  // the file shows: the most an audio frame's stamp lies behind the newest
  // video frame written before it.
  std::uint64_t audio_lag_ms = 0;
};
RecordingTimes recording_times(const std::string& path);

// What a file boundary may cost the recordings of one continuous recording
// (paths oldest first, each file starting where the one before ended):
// nothing. Inside each file video and audio run in stamp order; at each
// boundary the next file's first video frame follows the last one of the
// file before by at most max_video_gap_ms, and its first audio frame follows
// the last one by one audio frame (audio_frame_ms, within 2 ms of stamp
// jitter): none missing, none in both files. gtest failures on the way; one
// line per boundary on the console with what it measured.
void check_boundaries(const std::vector<std::string>& paths, std::uint32_t audio_frame_ms,
                      std::uint32_t max_video_gap_ms);

// A temporary folder for a board, removed at the end unless the test failed
// (then its path is printed, to be studied).
class KeptOnFailure {
 public:
  explicit KeptOnFailure(const std::string& tag);
  ~KeptOnFailure();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The start time in a recording's name (YYYYMMDD_HHMMSS_X...): local time,
// in ms as if it were UTC (the scale of the .gps tags).
std::int64_t recording_name_ms(const std::string& name);

}  // namespace testing_support
