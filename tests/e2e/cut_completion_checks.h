// What the end-to-end tests of the completion of cut-off recordings check
// on a board after a scenario with a `cut` and a power-on: the cut recording
// was completed once, is on the card once with the size the recorder gave
// it, and it and every other recording play straight from the card.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "sim/recordings.h"
#include "support/process.h"

namespace cut_completion_checks {

// A folder of the test's own for the board: removed when the test passed,
// kept (and named) for inspection when it failed.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix)
      : path_((std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string()) {
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    if (::testing::Test::HasFailure()) {
      std::printf("board kept for inspection: %s/board\n", path_.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Completed {
  std::string name;             // the recording's file name
  unsigned long long size = 0;  // its size as the recorder logged it
  int lines = 0;                // completion lines in the logs
};

inline Completed completed_in_logs(const std::string& logs) {
  Completed c;
  static const std::regex line(R"(cut-off recording completed: /mnt/mmc/Torvanix/Record/(\S+\.mp4) \(.* -> (\d+) bytes;)");
  for (std::sregex_iterator it(logs.begin(), logs.end(), line), end; it != end; ++it) {
    ++c.lines;
    c.name = (*it)[1];
    c.size = std::strtoull((*it)[2].str().c_str(), nullptr, 10);
  }
  return c;
}

// Empty when the file plays straight from the card; otherwise what is wrong.
inline std::string playback_problem(const std::string& path) {
  using testing_support::run_command;
  int status = 0;
  const std::string streams =
      run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &status);
  if (status != 0 || streams.find("h264") == std::string::npos || streams.find("aac") == std::string::npos) {
    return "streams: " + streams;
  }
  // On the file's own time base (see support/recording_checks.cpp).
  const std::string errors =
      run_command("ffmpeg -nostdin -v error -i '" + path + "' -enc_time_base -1 -f null -", &status);
  if (status != 0 || !errors.empty()) return "decoding: " + errors;
  return "";
}

// Runs the scenario on a fresh board under dir and checks the card. The
// logs of the run are left in *logs.
inline void run_and_check(const std::string& scenario, const std::string& dir, double min_duration_s,
                          std::string* logs, std::string* console) {
  using testing_support::all_logs;
  using testing_support::read_file;
  using testing_support::run_command;
  const std::string root = dir + "/board";
  int status = 0;
  const std::string out = run_command(std::string(DASHCAM_BINARY_DIR) + "/sim/dashcam-sim --quiet --scenario '" +
                                          scenario + "' --board " + root,
                                      &status);
  // The scenario's own expect lines: two boots, every recording complete.
  EXPECT_EQ(status, 0) << out;
  *logs = all_logs(root + "/mnt/mmc/Torvanix/System") + all_logs(root + "/mnt/nand/System");
  *console = read_file(root + "/run/recorder.log");

  const Completed done = completed_in_logs(*logs);
  ASSERT_EQ(done.lines, 1) << *logs;
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  int listed = 0;
  for (const auto& r : sim::list_recordings(record)) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(playback_problem(record + "/" + r.name), "");
    if (r.name != done.name) continue;
    ++listed;
    EXPECT_EQ(r.size, done.size);
    EXPECT_EQ(static_cast<unsigned long long>(std::filesystem::file_size(record + "/" + r.name)), done.size);
    EXPECT_GE(r.duration_s, min_duration_s);
  }
  EXPECT_EQ(listed, 1) << done.name;
}

}  // namespace cut_completion_checks
