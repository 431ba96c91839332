// A jolt while driving on the simulated board: the recorder's G-sensor
// monitor raises the shock, and the event recording starts about 5 s before
// it, with the spike in its accelerometer file at the matching offset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/accelerometer.h"
#include "sim/recordings.h"
#include "support/process.h"
#include "support/sensor_track.h"
#include "support/temp_board.h"

namespace fs = std::filesystem;
using testing_support::local_epoch_ms;
using testing_support::read_3gf;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// Local time (ms) of the board-log line announcing a scenario entry.
std::uint64_t board_log_time(const std::string& log, const std::string& what) {
  const std::size_t at = log.find("sim: scenario: " + what);
  if (at == std::string::npos) return 0;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  int y, mo, d, h, mi, s, ms;
  if (std::sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return 0;
  return local_epoch_ms(y, mo, d, h, mi, s, ms);
}

// Local start time (ms) in a recording's name, YYYYMMDD_HHMMSS_X.mp4.
std::uint64_t name_time(const std::string& name) {
  int y, mo, d, h, mi, s;
  if (std::sscanf(name.c_str(), "%4d%2d%2d_%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  return local_epoch_ms(y, mo, d, h, mi, s);
}

TEST(Shock, EventRecordingStartsFiveSecondsBeforeTheJoltAndShowsIt) {
  std::string templ = (fs::temp_directory_path() / "dashcam-shock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  std::printf("board: %s\n", root.c_str());
  // The recorder records from about 15 s on; the jolt comes once the frame
  // buffer holds more than 5 s; the one-minute event file then closes by
  // itself well before the battery is cut.
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR "/sim/scenarios/gsensor_shock.txt --board " +
                                          root,
                                      &status);
  ASSERT_EQ(status, 0) << out;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  const auto e = std::find_if(recs.begin(), recs.end(), [](const sim::Recording& r) { return r.category == 'E'; });
  ASSERT_NE(e, recs.end()) << out;
  EXPECT_TRUE(e->complete);
  const std::string mp4 = record + "/" + e->name;
  EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + mp4 + " -enc_time_base -1 -f null -", &status), "");
  EXPECT_EQ(status, 0);
  // One minute, closed at the first key frame after it, with the sound of
  // its last moments: the last AAC frame begins before that key frame and
  // may end up to one AAC frame (128 ms) after it.
  EXPECT_GE(e->duration_s, 60.0 - 1.0 / 30);
  EXPECT_LE(e->duration_s, 61.0 + 1.0 / 30 + 0.128);

  // The event start is the key frame at or before 5 s before the newest key
  // frame when the shock was taken (itself at most one key-frame interval,
  // 1 s, old): 5 to 7 s before the shock, plus the 100 ms sampling period and
  // the recording thread's reaction.
  const std::uint64_t shock = board_log_time(read_file(root + "/run/board.log"), "shock 2.5");
  ASSERT_NE(shock, 0u);
  const std::uint64_t start = name_time(e->name);  // whole seconds
  ASSERT_NE(start, 0u);
  EXPECT_GE(static_cast<std::int64_t>(shock - start), 4000) << e->name;
  EXPECT_LE(static_cast<std::int64_t>(shock - start), 8000) << e->name;

  std::string base = mp4.substr(0, mp4.size() - 4);
  std::size_t trailing = 0;
  const auto track = read_3gf(base + ".3gf", &trailing);
  EXPECT_EQ(trailing, 0u);
  ASSERT_GT(track.size(), 500u);  // about ten records a second for the minute
  EXPECT_EQ(track.front().offset_ms, 0u);
  for (std::size_t i = 1; i < track.size(); ++i) ASSERT_GT(track[i].offset_ms, track[i - 1].offset_ms) << i;
  const auto spike = std::max_element(track.begin(), track.end(), [](const auto& a, const auto& b) {
    return std::abs(a.x) < std::abs(b.x);
  });
  EXPECT_NEAR(std::abs(spike->x) / sim::Accelerometer::kCountsPerG, 2.5, 0.4);
  EXPECT_GE(spike->offset_ms, 4000u);
  EXPECT_LE(spike->offset_ms, 8000u);
  // The last record lies within the video's minute.
  EXPECT_LE(track.back().offset_ms, 62000u);

  // Every other complete recording plays too.
  for (const auto& r : recs) {
    if (!r.complete || r.name == e->name) continue;
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + record + "/" + r.name + " -enc_time_base -1 -f null -", &status), "");
  }
  const std::string console = read_file(root + "/run/recorder.log");
  EXPECT_NE(console.find("[acc_init:1]BMA250"), std::string::npos);
  EXPECT_NE(console.find("[sen_3g_thread] getpid"), std::string::npos);
  EXPECT_NE(console.find("[motion_main] getpid"), std::string::npos);

  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
