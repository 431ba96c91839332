// What an end-to-end test asks of the recordings a run leaves on the card.
#pragma once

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

}  // namespace testing_support
