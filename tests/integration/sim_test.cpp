// The simulated board's hardware part, with a stand-in recorder script that
// does only what each case needs.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <fstream>
#include <string>

#include "support/process.h"
#include "support/test_media.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "dashcam-sim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ + "/bin/sim");
    fs::create_symlink(kBin + "/sim/dashcam-board", dir_ + "/bin/sim/dashcam-board");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Installs the stand-in recorder and runs a scenario; returns the output.
  std::string run(const std::string& recorder_script, const std::string& scenario, int* status,
                  const std::string& env = "") {
    const std::string rec = dir_ + "/bin/dashcam";
    std::ofstream(rec) << "#!/bin/sh\nR=$DASHCAM_BOARD_ROOT\n" << recorder_script;
    ::chmod(rec.c_str(), 0755);
    std::ofstream(dir_ + "/scenario.txt") << scenario;
    return run_command(env + kBin + "/sim/dashcam-sim --quiet --bin " + dir_ + "/bin --scenario " + dir_ +
                           "/scenario.txt --board " + dir_ + "/board",
                       status);
  }
  std::string dir_;
};

TEST_F(SimBoard, RebootCommandRestartsTheRecorder) {
  int status = 0;
  // Asks for a reboot on its first boot only.
  const std::string out = run(
      "if [ ! -e $R/run/booted ]; then : > $R/run/booted; $R/bin/sh -c 'reboot -f'; fi\nsleep 30\n",
      "at 0s power on\nat 4s end\nexpect boots == 2\nexpect reboots == 1\nexpect board sh: reboot -f\n", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(SimBoard, ReleasingThePowerHoldSwitchesTheUnitOff) {
  int status = 0;
  const std::string out = run(
      "echo 1 > $R/sys/gpio/28\n"
      "while [ \"$(cat $R/sys/gpio/26)\" = 1 ]; do sleep 0.1; done\n"
      "sleep 0.5; echo 0 > $R/sys/gpio/28; sleep 30\n",
      "at 0s power on\nat 1s power off\nat 20s end\n"
      "expect board power hold released\nexpect boots == 1\n",
      &status);
  EXPECT_EQ(status, 0) << out;
  // Off well before the end: the hold was released half a second after the supply went.
  const std::string log = read_file(dir_ + "/board/run/board.log");
  EXPECT_NE(log.find("sim: unit off: supply gone and the power hold released"), std::string::npos) << log;
}

// "2024-01-31 12:00:00.250 sim: ..." of the first line with text: epoch ms.
std::int64_t log_time(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms;
}

TEST_F(SimBoard, TheSummarySaysWhatTheCardCoversOfThePoweredTimeWithOrWithoutVerbose) {
  ASSERT_TRUE(testing_support::Media::get().ok) << testing_support::Media::get().error;
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "plain");
    // A recording (the test media: 4 s) whose first picture is taken 3 s
    // from now, which the stand-in puts on the card; the supply goes at 8 s.
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const std::int64_t first_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() + 3000;
    ASSERT_EQ("", testing_support::record_test_media(dir_ + "/rec.mp4", true,
                                                     static_cast<std::uint64_t>(first_ms + tm.tm_gmtoff * 1000)));
    // The stand-in: the recording appears on the card at once.
    const std::string rec = dir_ + "/bin/dashcam";
    std::ofstream(rec) << "#!/bin/sh\nR=$DASHCAM_BOARD_ROOT\nmkdir -p $R/mnt/mmc/Torvanix/Record\ncp " << dir_
                       << "/rec.mp4 $R/mnt/mmc/Torvanix/Record/20240131_120000_N.mp4\nsleep 30\n";
    ::chmod(rec.c_str(), 0755);
    std::ofstream(dir_ + "/scenario.txt") << "at 0s power on\nat 8s end\n";
    std::error_code ec;
    fs::remove_all(dir_ + "/board", ec);
    int status = 0;
    const std::string summary =
        run_command(kBin + "/sim/dashcam-sim --quiet" + std::string(verbose ? " --verbose" : "") + " --bin " + dir_ +
                        "/bin --scenario " + dir_ + "/scenario.txt --board " + dir_ + "/board",
                    &status);
    ASSERT_EQ(0, status) << summary;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m,
                                  std::regex(R"(\nvideo on the card: 0:04 of 0:0[78] powered \([0-9.]+ %; start-up )"
                                             R"(([0-9.]+) s in 1 boot, between files 0\.000 s, at the cut 0\.000 s, )"
                                             R"(at power off ([0-9.]+) s\)\n)")))
        << summary;
    const std::string log = read_file(dir_ + "/board/run/board.log");
    EXPECT_NE(std::string::npos, log.find(" sim: " + m[0].str().substr(1))) << log;
    // From the power on to the first picture, and from the end of the
    // last (4 s of pictures) to the supply going.
    const std::int64_t on = log_time(log, "sim: scenario: power on"), end = log_time(log, "sim: scenario: end");
    ASSERT_GT(on, 0);
    EXPECT_NEAR((first_ms - on) / 1000.0, std::stod(m[1]), 0.002) << log;
    EXPECT_NEAR((end - first_ms - 4000) / 1000.0, std::stod(m[2]), 0.1) << log;
  }
}

TEST_F(SimBoard, FailedExpectationFailsTheRun) {
  int status = 0;
  const std::string out = run("sleep 30\n", "at 0s power on\nat 1s end\nexpect recordings E >= 1\n", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("FAILED"), std::string::npos) << out;
}

TEST_F(SimBoard, BoardShellRunsOnlyBoardCommands) {
  int status = 0;
  // The stand-in asks the board's shell for things the host has and the board has not.
  const std::string out = run(
      "$R/bin/sh -c \"touch $R/run/host-touch\"\n"
      "$R/bin/sh -c 'mkfs.vfat /dev/mmcblk0p1 -n Torvanix -s 64'\n"
      "$R/bin/sh -c 'amixer set \"Mono DAC\" 31'\nsleep 30\n",
      "at 0s power on\nat 2s end\nexpect board touch: not found\nexpect board mkfs.vfat: card formatted\n"
      "expect board amixer set Mono DAC 31\n",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(dir_ + "/board/run/host-touch"));
  // The format emptied the card.
  EXPECT_FALSE(fs::exists(dir_ + "/board/mnt/mmc/Torvanix"));
}

// Run through sudo, the board is handed to the user who ran it: the card's
// recordings become theirs with the modes the recorder gave them, and no
// link leads the change outside the board.
TEST_F(SimBoard, BoardBelongsToTheSudoUserAfterTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as a run through sudo has";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody' here";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string outside = dir_ + "/outside.txt";
  std::ofstream(outside) << "not the board's\n";
  int status = 0;
  const std::string out = run(
      "D=$R/mnt/mmc/Torvanix/Record; mkdir -p $D; (umask 077; echo x > $D/20240101_000000_N.mp4)\n"
      "ln -s " + outside + " $R/run/link-out\nsleep 30\n",
      "at 0s power on\nat 2s end\n", &status, "SUDO_USER=nobody ");
  ASSERT_EQ(status, 0) << out;
  struct stat st {};
  const std::string rec = dir_ + "/board/mnt/mmc/Torvanix/Record/20240101_000000_N.mp4";
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the recorder's own mode stays";
  for (const char* p : {"", "/mnt/mmc/Torvanix/Record", "/run/board.log"}) {
    ASSERT_EQ(::lstat((dir_ + "/board" + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, uid) << p;
  }
  ASSERT_EQ(::lstat((dir_ + "/board/run/link-out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid) << "the link itself is the board's";
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a link on the board is never followed";
  // Without SUDO_USER (root ran it for root) nothing changes hands.
  ASSERT_EQ(::chown(rec.c_str(), 0, 0), 0);
  run("sleep 30\n", "at 0s power on\nat 1s end\n", &status, "env -u SUDO_USER ");
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// "card fresh" lays the card out empty, as a new card or one formatted on a
// PC (also on a board whose card held recordings); "at T card remove FOLDER"
// takes a folder of the card away at its time, as a PC deletes it.
TEST_F(SimBoard, FreshCardIsEmptyAndCardFoldersGoAtTheirTime) {
  const std::string card = dir_ + "/board/mnt/mmc";
  int status = 0;
  std::string out = run(": > $R/mnt/mmc/Torvanix/Record/20240101_000000_N.mp4\nsleep 30\n",
                        "config VOLUME=50\nat 0s power on\nat 1s end\n", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(fs::exists(card + "/Torvanix/Record/20240101_000000_N.mp4"));
  ASSERT_TRUE(fs::exists(card + "/Torvanix/Config/config.ini"));

  out = run("ls -A $R/mnt/mmc > $R/run/card-at-boot\nsleep 30\n", "card fresh\nat 0s power on\nat 1s end\n", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::exists(dir_ + "/board/run/card-at-boot"));
  EXPECT_EQ(read_file(dir_ + "/board/run/card-at-boot"), "");
  EXPECT_TRUE(fs::is_empty(card));

  out = run(": > $R/mnt/mmc/Torvanix/Record/20240101_000000_N.mp4\nsleep 30\n",
            "at 0s power on\nat 1s card remove Record\nat 1s card remove Config\nat 2s end\n"
            "expect board sim: card: Record removed\n",
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(card + "/Torvanix/Record"));
  EXPECT_FALSE(fs::exists(card + "/Torvanix/Config"));
  EXPECT_TRUE(fs::exists(card + "/Torvanix/System"));
}

// "at T camera dies" kills the unit's camera program, found by the pid file
// it writes, and nothing that is not one of the unit's processes; "camera
// absent" lays the broken camera out for every boot.
TEST_F(SimBoard, CameraDiesKillsOnlyTheUnitsCameraProgram) {
  int status = 0;
  // The stand-in starts a camera in its own process group and waits for it.
  std::string out = run("sleep 60 & echo $! > $R/run/av_server.pid\n"
                        "wait $!; echo \"ended $?\" > $R/run/camera-end\nsleep 30\n",
                        "at 0s power on\nat 2s camera dies\nat 4s end\n"
                        "expect board camera: av_server.out killed\n",
                        &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(read_file(dir_ + "/board/run/camera-end"), "ended 137\n");  // SIGKILL
  EXPECT_FALSE(fs::exists(dir_ + "/board/sys/camera"));

  // A pid file naming a process outside the unit (another session): left alone.
  out = run("setsid sleep 60 & echo $! > $R/run/av_server.pid\nsleep 4\n"
            "if kill -0 $(cat $R/run/av_server.pid); then echo alive; fi > $R/run/outsider\n"
            "kill $(cat $R/run/av_server.pid)\nsleep 30\n",
            "camera absent\nat 0s power on\nat 2s camera dies\nat 6s end\n"
            "expect board camera: no camera program running\n",
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(read_file(dir_ + "/board/run/outsider"), "alive\n");
  EXPECT_EQ(read_file(dir_ + "/board/sys/camera"), "absent\n");
}

// A scenario with errors is refused whole: every error named with its line,
// and no board laid out, nothing started.
TEST_F(SimBoard, ScenarioWithErrorsLaysNothingOut) {
  int status = 0;
  const std::string out = run("touch $R/run/recorder-ran\nsleep 30\n",
                              "config kmLimt=100\n"
                              "at 0s power on\n"
                              "at 5s shock 2,5\n"
                              "at 6s drive 50 now\n"
                              "expect boots == one\n"
                              "at 9s end\n",
                              &status);
  EXPECT_EQ(status, 2) << out;
  for (const char* error : {"line 1: config key 'kmLimt'", "nearest known key is kmLimit", "line 3: shock needs",
                            "line 4: drive needs", "line 5: expect boots OP COUNT"}) {
    EXPECT_NE(out.find(error), std::string::npos) << error << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/board")) << "laid out despite the errors";
}

}  // namespace
