// The recorder as a process on a board laid out by the simulator.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::this_build_program;
using testing_support::wait_until;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

class RecorderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "dashcam-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = dir_ + "/board";
    std::ofstream(dir_ + "/scenario.txt") << "config VOLUME=50\nlanguage Eng\nat 0s power on\n";
    int status = 0;
    const std::string out = run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + dir_ +
                                            "/scenario.txt --board " + root_,
                                        &status);
    ASSERT_EQ(status, 0) << out;
  }
  void TearDown() override {
    sim::release_cmem(root_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string board_log() const { return read_file(root_ + "/run/board.log"); }
  std::string console() const { return read_file(dir_ + "/console.txt"); }
  std::string all_logs(const std::string& dir) const {
    std::string all;
    for (auto& e : fs::directory_iterator(root_ + dir)) {
      if (e.path().extension() == ".log") all += read_file(e.path().string());
    }
    return all;
  }

  std::string dir_, root_;
};

TEST_F(RecorderProcess, RefusesEveryRootThatIsNotABoard) {
  for (const char* root : {"", "/.", "/tmp/..", "/usr"}) {
    SCOPED_TRACE(root[0] ? root : "(unset)");
    ChildProcess p(this_build_program(kBin + "/dashcam"), root, dir_ + "/console.txt");
    int status = 0;
    ASSERT_TRUE(p.wait_exit(10s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    // One line naming the variable, and nothing else ran.
    const std::string out = console();
    EXPECT_EQ(out.rfind("dashcam: DASHCAM_BOARD_ROOT ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// The unit's own language file is missing: start-up stops at the
// configuration and ends in a reboot.
TEST_F(RecorderProcess, MissingLanguageFileEndsInABoardReboot) {
  fs::remove(root_ + "/mnt/nand/System/system_language");
  ChildProcess p(this_build_program(kBin + "/dashcam"), root_, dir_ + "/console.txt");
  ASSERT_TRUE(wait_until([&] { return board_log().find("reboot -f") != std::string::npos; }, 30s)) << board_log();
  ASSERT_TRUE(wait_until([&] { return console().find("Power reboot ON") != std::string::npos; }, 10s)) << console();

  const std::string sd = all_logs("/mnt/mmc/Torvanix/System");
  EXPECT_NE(sd.find("[readConfig:1]EOUT7-0\n\r\n"), std::string::npos) << sd;
  EXPECT_NE(sd.find("[main:1]EOUT0-8\n\r\n"), std::string::npos) << sd;
  EXPECT_NE(sd.find("End System - 0\n\r\n"), std::string::npos) << sd;
  // The card is lazily unmounted before this line: it reaches the console only.
  EXPECT_EQ(sd.find("End System umount"), std::string::npos) << sd;
  EXPECT_NE(console().find("End System umount\n"), std::string::npos) << console();
  const std::string board = board_log();
  const size_t unmount = board.find("sh: umount -l /mnt/mmc");
  const size_t reboot = board.find("sh: reboot -f");
  ASSERT_NE(unmount, std::string::npos) << board;
  ASSERT_NE(reboot, std::string::npos);
  EXPECT_LT(unmount, reboot);
  EXPECT_NE(board.find("sh: umount -l /mnt/nand"), std::string::npos) << board;
  // Start-up stopped at the configuration: the speaker was never set.
  EXPECT_EQ(board.find("amixer"), std::string::npos) << board;
  // Every command went through the board's shell to the board's own commands.
  EXPECT_EQ(board.find("not found"), std::string::npos) << board;
}

// A card without config.ini (new, formatted) is no reason to stop: the
// recorder goes on with the defaults (the speaker at VOLUME=95) and writes
// them back.
TEST_F(RecorderProcess, MissingConfigurationStartsOnTheDefaults) {
  fs::remove(root_ + "/mnt/mmc/Torvanix/Config/config.ini");
  ChildProcess p(this_build_program(kBin + "/dashcam"), root_, dir_ + "/console.txt");
  ASSERT_TRUE(wait_until([&] { return board_log().find("amixer set 'Mono DAC' 59") != std::string::npos; }, 30s))
      << board_log() << console();
  EXPECT_EQ(board_log().find("reboot"), std::string::npos) << board_log();
  EXPECT_NE(read_file(root_ + "/mnt/mmc/Torvanix/Config/config.ini").find("\r\nVOLUME=95\r\n"), std::string::npos);
  EXPECT_NE(all_logs("/mnt/mmc/Torvanix/System").find("[readConfig:2]EOUT7-0\n\r\n"), std::string::npos);
}

TEST_F(RecorderProcess, TerminationSignalsAreReportedAndIgnored) {
  ChildProcess p(this_build_program(kBin + "/dashcam"), root_, dir_ + "/console.txt");
  ASSERT_TRUE(wait_until([&] { return board_log().find("amixer set 'Mono DAC' 31") != std::string::npos; }, 30s))
      << board_log();
  const struct {
    int sig;
    const char* text;
  } cases[] = {{SIGTERM, "caught sigterm"}, {SIGINT, "caught sigint"},  {SIGHUP, "caught sighup"},
               {SIGABRT, "caught sigiot"},  {SIGIO, "caught sigpoll"},  {SIGSYS, "caught sigunused"},
               {SIGUSR1, "caught sigusr1"}, {SIGPIPE, "caught sigpipe"}};
  for (const auto& c : cases) {
    ASSERT_EQ(::kill(p.pid(), c.sig), 0);
    EXPECT_TRUE(wait_until([&] { return console().find(c.text) != std::string::npos; }, 5s)) << c.text;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());
  // It went on starting up meanwhile and reached capture.
  EXPECT_TRUE(wait_until([&] { return console().find("Start_System") != std::string::npos; }, 30s)) << console();
  // Children of the board's commands come and go without a word.
  EXPECT_EQ(console().find("caught sigchld"), std::string::npos);
}

// Every worker thread carries its name (top -H, the simulator and tests tell
// them apart by it); the main thread keeps the program's.
TEST_F(RecorderProcess, ThreadsCarryTheirNames) {
  ChildProcess p(this_build_program(kBin + "/dashcam"), root_, dir_ + "/console.txt");
  const std::string task_dir = "/proc/" + std::to_string(p.pid()) + "/task";
  // The name the program started with (under an emulator, the emulator's).
  ASSERT_TRUE(wait_until([&] { return console().find("START MAIN") != std::string::npos; }, 30s)) << console();
  const std::string main_name = read_file("/proc/" + std::to_string(p.pid()) + "/comm");
  // The watchdog is the last worker start-up makes (after the recording thread).
  ASSERT_TRUE(wait_until([&] { return console().find("[watchdog_main] getpid") != std::string::npos; }, 60s))
      << console();
  std::vector<std::string> names;
  std::string main_now;
  for (auto& t : fs::directory_iterator(task_dir)) {
    std::string name = read_file(t.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (t.path().filename() == std::to_string(p.pid())) main_now = name + "\n";
    names.push_back(name);
  }
  for (const char* worker : {"recording", "power", "led", "button", "watchdog", "g-sensor", "motion"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), worker), names.end()) << worker;
  }
  EXPECT_FALSE(main_name.empty());
  EXPECT_EQ(main_now, main_name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording"), 1);
}

// A hardware fault on the capture thread (the main thread: a frame-memory
// page gone would raise SIGBUS there) while a recording is being written:
// the fault is logged, and the recording in progress is closed with its
// index before the board reboots.
std::string fault_name(int sig) { return sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE" : "SIGILL"; }
// What the handler calls it: "caught sigbus", "caught sigfpe", "caught sigill".
std::string fault_text(int sig) { return sig == SIGBUS ? "sigbus" : sig == SIGFPE ? "sigfpe" : "sigill"; }

class RecorderFault : public RecorderProcess, public ::testing::WithParamInterface<int> {};

TEST_P(RecorderFault, CapturesFaultClosesTheRecordingWithItsIndex) {
  const int sig = GetParam();
  {
    // A small picture keeps the camera light.
    std::ofstream ini(root_ + "/mnt/mmc/Torvanix/Config/config.ini", std::ios::app);
    ini << "ImageSetting=4\n";
  }
  ChildProcess p(this_build_program(kBin + "/dashcam"), root_, dir_ + "/console.txt");
  const std::string record = root_ + "/mnt/mmc/Torvanix/Record";
  // Recording has begun once a file holds a few frames.
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(record, ec)) {
          if (e.path().extension() == ".mp4" && e.file_size(ec) > 200000) return true;
        }
        return false;
      },
      90s))
      << console();
  ASSERT_EQ(::syscall(SYS_tgkill, p.pid(), p.pid(), sig), 0);
  ASSERT_TRUE(wait_until([&] { return board_log().find("sh: reboot -f") != std::string::npos; }, 60s))
      << board_log() << console();

  EXPECT_NE(all_logs("/mnt/nand/System").find("caught " + fault_text(sig) + ": exit, backtrace size:"),
            std::string::npos);
  EXPECT_NE(all_logs("/mnt/mmc/Torvanix/System").find("End System - 1\n"), std::string::npos);
  const auto recs = sim::list_recordings(record);
  ASSERT_FALSE(recs.empty());
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    int status = 0;
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + record + "/" + r.name + " -enc_time_base -1 -f null -", &status), "");
    EXPECT_EQ(status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, RecorderFault, ::testing::Values(SIGBUS, SIGFPE, SIGILL),
                         [](const auto& info) { return fault_name(info.param); });

}  // namespace
