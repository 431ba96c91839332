// The recorder built for the board's CPU (32-bit ARM), run by the simulated
// board through an emulator, records against the PC's simulated camera over
// the real message queues and frame memory, and its recordings play; the one
// cut off plays after the board's repair tool, on the same ABI, mends it.
//
// Run by the ctest of a cross build, which names its recorder, its repair
// tool and the emulator in DASHCAM_CROSS_RECORDER, DASHCAM_CROSS_REPAIR and
// DASHCAM_CROSS_WRAPPER.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::all_logs;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

TEST(RecorderOnBoardCpu, ShortDriveRecordsFilesThatPlay) {
  const std::string recorder = env("DASHCAM_CROSS_RECORDER");
  const std::string repair = env("DASHCAM_CROSS_REPAIR");
  const std::string wrapper = env("DASHCAM_CROSS_WRAPPER");
  ASSERT_FALSE(recorder.empty() || repair.empty() || wrapper.empty())
      << "DASHCAM_CROSS_RECORDER, DASHCAM_CROSS_REPAIR and DASHCAM_CROSS_WRAPPER name the recorder and the "
         "repair tool of a cross build and its emulator";

  // The program really is the board's: 32-bit little-endian ARM.
  const std::string elf = read_file(recorder);
  ASSERT_GE(elf.size(), 20u) << recorder;
  EXPECT_EQ(elf.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(elf[4], 1) << "not a 32-bit program";
  EXPECT_EQ(elf[5], 1) << "not little-endian";
  EXPECT_EQ(static_cast<unsigned char>(elf[18]) | static_cast<unsigned char>(elf[19]) << 8, 40) << "not ARM";

  std::string templ = (fs::temp_directory_path() / "dashcam-cross-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  // Small pictures keep the camera's share of the machine low. The first
  // one-minute file closes with its index; the battery cut leaves the second
  // one for the repair tool. The cut leaves room for a slow emulated start.
  std::ofstream(dir + "/scenario.txt") << "config ImageSetting=4\n"
                                          "config NormalRecordTime=1\n"
                                          "language Eng\n"
                                          "gps off\n"
                                          "at 0s power on\n"
                                          "at 10s drive 40\n"
                                          "at 120s cut\n"
                                          "at 121s end\n"
                                          "expect boots == 1\n"
                                          "expect recordings N >= 2\n";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + dir + "/scenario.txt --board " +
                                          root + " --recorder " + recorder + " --recorder-wrapper '" + wrapper + "'",
                                      &status);
  EXPECT_EQ(status, 0) << out << "\nboard kept: " << root;
  const std::string board_log = read_file(root + "/run/board.log");
  EXPECT_NE(board_log.find("recorder started (pid "), std::string::npos) << board_log;
  EXPECT_NE(board_log.find(", run by /"), std::string::npos) << board_log;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  ASSERT_GE(recs.size(), 2u) << out << "\nboard kept: " << root;
  int complete = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    std::string path = record + "/" + r.name;
    EXPECT_EQ(r.category, 'N');
    if (!r.complete) {
      // Only the file the battery cut; the board's repair tool, on the same
      // ABI, makes it play.
      EXPECT_EQ(&r, &recs.back());
      const std::string rep = run_command(wrapper + " " + repair + " --quiet " + path, &status);
      EXPECT_EQ(status, 0) << rep;
      path = path.substr(0, path.size() - 4) + ".repaired.mp4";
    } else {
      ++complete;
      const std::string dur =
          run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path, &status);
      // A file ends at the first key frame after its minute: it lasts the
      // minute, within a frame interval, and at most one key-frame interval
      // more, and its sound up to one AAC frame (1024 samples at 8 kHz) past
      // its last picture. That interval is the camera's, measured in the
      // file: a loaded PC makes the camera skip late pictures, which
      // stretches it.
      const double d = std::atof(dur.c_str());
      const std::string packets = run_command(
          "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " + path, &status);
      std::istringstream lines(packets);
      std::string line;
      double last_key = -1, key_interval = 0;
      while (std::getline(lines, line)) {
        if (line.find(",K") == std::string::npos) continue;
        const double t = std::atof(line.c_str());
        if (last_key >= 0 && t - last_key > key_interval) key_interval = t - last_key;
        last_key = t;
      }
      EXPECT_GE(key_interval, 1.0 - 1.0 / 30) << packets.substr(0, 2000);
      EXPECT_GE(d, 60.0 - 1.0 / 30) << dur;
      EXPECT_LE(d, 60.0 + key_interval + 1.0 / 30 + 1024.0 / 8000) << dur;
    }
    const std::string streams = run_command(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0:nk=1 " + path,
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams, "h264\naac|8000|1\n");
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + path + " -enc_time_base -1 -f null -", &status), "");
    EXPECT_EQ(status, 0);
  }
  EXPECT_GE(complete, 1);
  const std::string logs = all_logs(root + "/mnt/mmc/Torvanix/System") + all_logs(root + "/mnt/nand/System");
  EXPECT_NE(logs.find("Start_System"), std::string::npos) << logs;

  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
