// Faults of the GPS and prompt paths on the simulated board, each a short
// drive: a jolt before the first GPS second, a garbled GPS date, and prompt
// files whose headers are damaged. The recorder keeps recording through all
// of them, and what it must not do (lose GPS for the drive, set the battery
// clock to a wrong date, size a buffer by a damaged header) does not happen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gps/nmea.h"
#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::all_logs;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// Runs a scenario of sim/scenarios on a fresh board; its summary (with the
// developer's figures: the recorder's peak memory), the
// simulator's exit status in *status, the board root in *root.
std::string run_scenario(const std::string& name, std::string* root, int* status) {
  std::string templ = (fs::temp_directory_path() / "dashcam-faults-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
  *root = templ + "/board";
  std::printf("board: %s\n", root->c_str());
  return run_command(kBin + "/sim/dashcam-sim --quiet --verbose --scenario " DASHCAM_SOURCE_DIR "/sim/scenarios/" + name +
                         " --board " + *root,
                     status);
}

// Empty when the recording decodes without an error line.
std::string decode_errors(const std::string& path) {
  int status = 0;
  const std::string errors = run_command("ffmpeg -nostdin -v error -i '" + path + "' -enc_time_base -1 -f null -", &status);
  return status == 0 ? errors : "ffmpeg status " + std::to_string(status) + ": " + errors;
}

std::string base(const sim::Recording& r) { return r.name.substr(0, r.name.size() - 4); }

TEST(GpsFaults, AJoltBeforeTheFirstGpsSecondLeavesGpsWorkingForTheDrive) {
  std::string root;
  int status = 0;
  const std::string out = run_scenario("gps_shock_first_second.txt", &root, &status);
  EXPECT_EQ(status, 0) << out;
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  ASSERT_GE(recs.size(), 2u) << out;
  // The first recording is the jolt's event file, begun with the recording.
  EXPECT_EQ(recs.front().category, 'E') << out;
  long events = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(decode_errors(record + "/" + r.name), "");
    events += r.category == 'E' ? 1 : 0;
    // One block a second over the recording's time: every file has blocks.
    const std::string gps = read_file(record + "/" + base(r) + ".gps");
    EXPECT_NE(gps.find("]$GPRMC,"), std::string::npos) << "no GPS block in " << base(r) << ".gps";
  }
  // The speed alert still works: driving at 120 km/h made an event file of
  // its own after the jolt's.
  EXPECT_GE(events, 2) << out;
}

TEST(GpsFaults, AGarbledDateDoesNotChangeTheClock) {
  std::string root;
  int status = 0;
  const std::string out = run_scenario("gps_garbled_date.txt", &root, &status);
  EXPECT_EQ(status, 0) << out;
  const std::string board = read_file(root + "/run/board.log");
  // The first second the receiver sent was garbled and reached the recorder.
  EXPECT_NE(board.find("sim: gps: one second sent garbled"), std::string::npos) << board;
  EXPECT_NE(read_file(root + "/run/recorder.log").find("with a wrong checksum left out"), std::string::npos);
  // The clock was right and stays so.
  EXPECT_EQ(board.find("recorder: rtc set to"), std::string::npos) << board;
  // The side file keeps the block as it came: its RMC sentence with the
  // checksum that does not match.
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  int good = 0, bad = 0;
  for (const auto& r : sim::list_recordings(record)) {
    const std::string gps = read_file(record + "/" + base(r) + ".gps");
    for (std::size_t at = 0; (at = gps.find("]$GPRMC,", at)) != std::string::npos; ++at) {
      const NmeaChecksum sum = nmea_checksum(std::string_view(gps).substr(at + 1));
      good += sum == NmeaChecksum::Good ? 1 : 0;
      bad += sum == NmeaChecksum::Bad ? 1 : 0;
    }
  }
  EXPECT_GT(good, 0) << "GPS blocks stored";
  EXPECT_EQ(bad, 1) << "the garbled second stored as it came";
}

TEST(GpsFaults, DamagedPromptFilesAreNotPlayedAndTheRecorderStaysSmall) {
  std::string root;
  int status = 0;
  const std::string out = run_scenario("device_damaged_prompts.txt", &root, &status);
  EXPECT_EQ(status, 0) << out;
  // The frame pool holds 15 s at the bit rate (at most 37.5 MB, at the
  // camera's highest 20 Mbit/s); the camera's frame memory and the
  // recorder's own come to a few MB more. A period buffer sized by one of
  // these headers is gigabytes.
  const std::size_t at = out.find("peak memory ");
  ASSERT_NE(at, std::string::npos) << out;
  const double peak_mb = std::atof(out.c_str() + at + 12);
  EXPECT_GT(peak_mb, 0.0) << out;
  EXPECT_LT(peak_mb, 128.0) << out;
  // Every prompt the recorder asked for is named once in the NAND log.
  const std::string nand = all_logs(root + "/mnt/nand/System");
  std::vector<std::string> named;
  for (std::size_t pos = 0; (pos = nand.find("] /mnt/nand/voices/", pos)) != std::string::npos;) {
    const std::size_t end = nand.find(": WAV header out of range, not played", pos);
    ASSERT_NE(end, std::string::npos) << nand;
    named.push_back(nand.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  EXPECT_GE(named.size(), 2u) << nand;  // at least the start-up and the recording prompts
  std::sort(named.begin(), named.end());
  EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end()) << "a file named twice:\n" << nand;
  // And it records.
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  ASSERT_FALSE(recs.empty()) << out;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(decode_errors(record + "/" + r.name), "");
  }
}

}  // namespace
