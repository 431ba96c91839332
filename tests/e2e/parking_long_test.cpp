// Parking on the simulated board: ten quiet minutes switch the recorder into
// parking mode with its prompt, motion in front of the camera then makes a
// parking recording, and driving off switches back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::all_logs;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

int seconds_of_day(const std::string& name) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(name.c_str() + 9, "%2d%2d%2d", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// Seconds of the day in the "[hh:mm:ss]" prefix of the console line holding
// text; -1 when there is none.
int console_time(const std::string& console, const std::string& text) {
  const std::size_t at = console.find(text);
  if (at == std::string::npos || at < 10) return -1;
  int h = 0, m = 0, s = 0;
  if (std::sscanf(console.c_str() + at - 10, "[%2d:%2d:%2d]", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

TEST(Parking, TenQuietMinutesThenMotionMakeAParkingRecording) {
  std::string templ = (fs::temp_directory_path() / "dashcam-parking-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  std::printf("board: %s\n", root.c_str());
  // The car stops at 25 s; movement restarts the quiet window at most every
  // 18 s while driving, so parking mode starts by 10 min 25 s. Motion comes a
  // minute later; the one-minute parking file has ended when the car drives
  // off again.
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR "/sim/scenarios/gsensor_parking.txt --board " +
                                          root,
                                      &status);
  ASSERT_EQ(status, 0) << out;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  const auto p = std::find_if(recs.begin(), recs.end(), [](const sim::Recording& r) { return r.category == 'P'; });
  ASSERT_NE(p, recs.end()) << out;
  for (const auto& r : recs) {
    if (!r.complete) continue;
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + record + "/" + r.name + " -enc_time_base -1 -f null -", &status), "");
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(p->complete);

  // The prompts were asked for in order: parking on (10), then off (9).
  const std::string logs = all_logs(root + "/mnt/mmc/Torvanix/System");
  const std::size_t on = logs.find(", index:10\n");
  const std::size_t off = logs.find(", index:9\n");
  ASSERT_NE(on, std::string::npos) << logs;
  ASSERT_NE(off, std::string::npos) << logs;
  EXPECT_LT(on, off);

  // Nothing was recorded continuously while parked: no normal file starts
  // between the two transitions, and the parking file lies between them.
  const std::string console = read_file(root + "/run/recorder.log");
  const int parked = console_time(console, "[3G]  ______________________start Parking mode");
  const int unparked = console_time(console, "[3G]  ______________________End Parking mode");
  ASSERT_GE(parked, 0) << console;
  ASSERT_GT(unparked, parked);  // (a run across midnight is not supported here)
  for (const auto& r : recs) {
    if (r.category != 'N') continue;
    const int t = seconds_of_day(r.name);
    EXPECT_FALSE(t > parked && t < unparked) << r.name;
  }
  EXPECT_LT(parked, seconds_of_day(p->name));
  EXPECT_GT(unparked, seconds_of_day(p->name));

  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
