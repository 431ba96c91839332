// The device side of the recorder on the simulated board: the supply going
// away and coming back, the long button press, the watchdog.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/main_bb.h"
#include "sim/board.h"
#include "sim/recordings.h"
#include "sim/voices.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::all_logs;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Milliseconds into the day of a board.log line ("YYYY-MM-DD hh:mm:ss.mmm ...").
long line_ms(const std::string& log, size_t at) {
  const size_t start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 23);
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

// A scenario run on a board of its own. The board stays when a check failed,
// for study; its path is printed.
class DeviceDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "dashcam-device-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = dir_ + "/board";
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("board kept for study: %s\n", root_.c_str());
      return;
    }
    sim::release_cmem(root_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string scenario(const std::string& text) {
    const std::string p = dir_ + "/scenario.txt";
    std::ofstream(p) << text;
    return p;
  }
  std::string sim_command(const std::string& scenario_path) const {
    return kBin + "/sim/dashcam-sim --quiet --scenario " + scenario_path + " --board " + root_;
  }
  std::string board_log() const { return read_file(root_ + "/run/board.log"); }
  std::string recorder_log() const { return read_file(root_ + "/run/recorder.log"); }
  std::string record_dir() const { return root_ + "/mnt/mmc/Torvanix/Record"; }

  // Every recording on the card is complete and decodes.
  void expect_recordings_play() {
    for (const auto& r : sim::list_recordings(record_dir())) {
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(r.complete);
      int status = 0;
      const std::string path = record_dir() + "/" + r.name;
      EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + path + " -enc_time_base -1 -f null -", &status), "");
      EXPECT_EQ(status, 0);
    }
  }

  std::string dir_, root_;
};

TEST_F(DeviceDrive, SupplyOffClosesTheRecordingAndSwitchesOffSupplyOnBootsAgain) {
  int status = 0;
  const std::string out = run_command(sim_command(scenario("config ImageSetting=4\n"
                                                           "config NormalRecordTime=1\n"
                                                           "language Eng\n"
                                                           "gps off\n"
                                                           "at 0s power on\n"
                                                           "at 35s power off\n"
                                                           "at 50s power on\n"
                                                           "at 75s end\n"
                                                           "expect boots == 2\n")),
                                      &status);
  ASSERT_EQ(status, 0) << out;

  const std::string board = board_log();
  const size_t off = board.find("sim: scenario: power off");
  const size_t unit_off = board.find("sim: unit off: supply gone and the power hold released", off);
  const size_t on = board.find("sim: scenario: power on", off);
  ASSERT_NE(off, std::string::npos) << board;
  ASSERT_NE(unit_off, std::string::npos) << board;
  ASSERT_NE(on, std::string::npos);
  // The recorder released the power hold itself (pin 28 low), before the
  // supply came back.
  const size_t hold_off = board.find("power hold off", off);
  EXPECT_LT(hold_off, unit_off);
  EXPECT_LT(unit_off, on);
  // The power-off prompt sounded, whole, before the unit went off.
  const size_t prompt = board.find("sim: speaker: exception_power_off.wav", off);
  EXPECT_LT(prompt, unit_off) << board;
  const auto pcm = sim::wav_data(root_ + "/mnt/nand/voices/ENG/WOMAN/exception_power_off.wav");
  const std::string raw = read_file(root_ + "/run/speaker.raw");
  ASSERT_FALSE(pcm.empty());
  EXPECT_NE(raw.find(std::string(pcm.begin(), pcm.end())), std::string::npos);

  // Recording before the cut and again after the second boot; every file,
  // the one the supply cut included, is complete and plays.
  const std::string console = recorder_log();
  const size_t second_boot = console.find("START MAIN", console.find("START MAIN") + 1);
  ASSERT_NE(second_boot, std::string::npos);
  EXPECT_NE(console.rfind("OPEN FILE", second_boot), std::string::npos) << "nothing recorded before the cut";
  EXPECT_NE(console.find("OPEN FILE", second_boot), std::string::npos) << "recording did not resume";
  EXPECT_GE(sim::list_recordings(record_dir()).size(), 2u);
  expect_recordings_play();

  // Nothing reached the card after its lazy unmount.
  const std::string sd = all_logs(root_ + "/mnt/mmc/Torvanix/System");
  EXPECT_NE(sd.find("Power OFF"), std::string::npos) << sd;
  EXPECT_NE(sd.find("End System - 1"), std::string::npos) << sd;
  EXPECT_EQ(sd.find("End System umount"), std::string::npos) << sd;
}

// The formatted card has no folders and no settings: the camera records on
// it at its next boot, on the defaults, which it writes back as config.ini.
TEST_F(DeviceDrive, LongButtonPressFormatsTheCardAndTheCameraRecordsOnIt) {
  int status = 0;
  const std::string out =
      run_command(sim_command(DASHCAM_SOURCE_DIR "/sim/scenarios/device_button_format.txt"), &status);
  ASSERT_EQ(status, 0) << out;
  const std::string board = board_log();
  const size_t press = board.find("sim: scenario: button 4s");
  const size_t beep = board.find("sim: speaker: event_beep.wav", press);
  const size_t mkfs = board.find("sh: mkfs.vfat /dev/mmcblk0p1 -n Torvanix -s 64", press);
  const size_t formatted = board.find("mkfs.vfat: card formatted", mkfs);
  const size_t reboot = board.find("sh: reboot -f", formatted);
  const size_t boot2 = board.find("sim: boot 2", reboot);
  ASSERT_NE(press, std::string::npos) << board;
  // The beep tells the press has registered, then the format prompt.
  EXPECT_NE(beep, std::string::npos) << board;
  EXPECT_NE(board.find("sim: speaker: format_sdcard.wav", press), std::string::npos) << board;
  ASSERT_NE(mkfs, std::string::npos) << board;
  ASSERT_NE(formatted, std::string::npos) << board;
  ASSERT_NE(reboot, std::string::npos) << board;
  ASSERT_NE(boot2, std::string::npos) << board;
  EXPECT_EQ(board.find("sim: boot 3"), std::string::npos) << board;
  EXPECT_EQ(board.find("sim: watchdog reset"), std::string::npos) << board;
  EXPECT_NE(recorder_log().find("releassed KEY0 low perioding"), std::string::npos);

  // What was recorded before the format is gone; what is on the card was
  // recorded after it, and plays.
  EXPECT_LT(board.find("sim: recording opened: "), press) << board;
  const auto recs = sim::list_recordings(record_dir());
  ASSERT_FALSE(recs.empty());
  for (const auto& r : recs) {
    const size_t opened = board.find("sim: recording opened: " + r.name);
    EXPECT_TRUE(opened != std::string::npos && opened > boot2) << r.name << "\n" << board;
  }
  expect_recordings_play();

  // The settings the camera ran on, written back whole: the defaults, in the
  // file's own form, and read back they are the defaults again.
  get_default_config();
  const BBConfig defaults = main_bb.bb_config;
  const std::string ini = read_file(root_ + "/mnt/mmc/Torvanix/Config/config.ini");
  EXPECT_EQ(ini, config_text(defaults));
  for (size_t at = 0; at < ini.size();) {
    const size_t end = std::min(ini.find('\n', at), ini.size() - 1);
    std::string line = ini.substr(at, end - at + 1);
    config_elements(line.data());
    at = end + 1;
  }
  EXPECT_EQ(std::memcmp(&main_bb.bb_config, &defaults, sizeof(BBConfig)), 0);
  const std::string sd = all_logs(root_ + "/mnt/mmc/Torvanix/System");
  EXPECT_NE(sd.find("[readConfig:2]EOUT7-0\n"), std::string::npos) << sd;
}

// A health bit that lapses stops the feeding; the board resets the recorder
// after its watchdog timeout. The accelerometer stops answering part-way.
TEST_F(DeviceDrive, LapsedHealthBitLetsTheWatchdogResetTheBoard) {
  int status = 0;
  const std::string out =
      run_command(sim_command(DASHCAM_SOURCE_DIR "/sim/scenarios/device_watchdog_reset.txt"), &status);
  ASSERT_EQ(status, 0) << out;
  const std::string board = board_log();
  const size_t reset = board.find("sim: watchdog: not fed for");
  ASSERT_NE(reset, std::string::npos) << board;
  EXPECT_NE(board.find("sim: unit off: watchdog reset", reset), std::string::npos);
  EXPECT_NE(board.find("sim: boot 2", reset), std::string::npos) << board;
  // The reset came a whole timeout after the last feed.
  const size_t last_feed = board.rfind("watchdog fed", reset);
  ASSERT_NE(last_feed, std::string::npos);
  EXPECT_GE(line_ms(board, reset) - line_ms(board, last_feed), 15000) << board;
  // The supervisor named the lapsed G-sensor bit, and only that one.
  const std::string sd = all_logs(root_ + "/mnt/mmc/Torvanix/System");
  EXPECT_NE(sd.find("EOUT1-8"), std::string::npos) << sd;
  for (const char* other : {"EOUT1-3", "EOUT1-4", "EOUT1-5", "EOUT1-6", "EOUT1-7", "EOUT1-9"}) {
    EXPECT_EQ(sd.find(other), std::string::npos) << other << "\n" << sd;
  }
  // The bit held while the sensor answered: fed more than once before it
  // went silent, reset after.
  const size_t silent = board.find("sim: scenario: sensor fail");
  ASSERT_NE(silent, std::string::npos) << board;
  EXPECT_GE(count_of(board.substr(0, silent), "watchdog fed"), 2u) << board;
  EXPECT_GT(reset, silent);
}

}  // namespace
