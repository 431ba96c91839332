#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/globals.h"
#include "device/gpio.h"
#include "platform/board_root.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

// Restores an environment variable when the test ends.
class EnvScope {
 public:
  explicit EnvScope(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvScope() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(PlatformInit, OnlyABoardLaidOutBySimIsABoardRoot) {
  TempBoard board;  // carries the board mark
  EnvScope env("DASHCAM_BOARD_ROOT");
  const std::string shell = std::string(DASHCAM_BINARY_DIR) + "/sim/dashcam-board";
  ASSERT_TRUE(platform::is_board_shell(shell)) << shell;
  board.mkdirs("/bin");
  ASSERT_EQ(::symlink(shell.c_str(), board.path("/bin/sh").c_str()), 0);
  const std::string base = board.root() + "/cases";
  std::filesystem::create_directories(base + "/empty");
  board.write("/cases/file", "x");
  ::symlink("/", (base + "/to-pc-root").c_str());
  ::symlink(board.root().c_str(), (base + "/to-board").c_str());
  // A board whose shell is the PC's.
  TempBoard foreign;
  foreign.mkdirs("/bin");
  ASSERT_EQ(::symlink("/bin/sh", foreign.path("/bin/sh").c_str()), 0);
  const std::string tmp_up = std::filesystem::temp_directory_path().string() + "/..";

  const struct {
    std::string value;  // "<unset>": the variable is not set
    bool ok;
  } cases[] = {{"<unset>", false},
               {"", false},
               {"relative/dir", false},
               {"/", false},
               {"/.", false},
               {tmp_up, false},
               {base + "/to-pc-root", false},
               {"/usr", false},
               {base + "/empty", false},
               {base + "/file", false},
               {"/no/such/board/root", false},
               {foreign.root(), false},
               {board.root(), true},
               {board.root() + "/", true},
               {base + "/to-board", true},
               {base + "/../cases/to-board", true}};
  for (const auto& c : cases) {
    if (c.value == "<unset>") {
      ::unsetenv("DASHCAM_BOARD_ROOT");
    } else {
      ::setenv("DASHCAM_BOARD_ROOT", c.value.c_str(), 1);
    }
    std::string error;
    EXPECT_EQ(platform::init(&error), c.ok) << c.value << ": " << error;
    if (c.ok) {
      EXPECT_EQ(platform::board_root(), board.root()) << c.value;  // resolved
    } else {
      EXPECT_EQ(error.rfind("DASHCAM_BOARD_ROOT ", 0), 0u) << c.value << ": " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  platform::set_board_root(board.root());
}

TEST(PlatformShell, NeverRunsAShellThatIsNotTheBoards) {
  TempBoard board;
  board.mkdirs("/bin");
  ASSERT_EQ(::symlink("/bin/sh", board.path("/bin/sh").c_str()), 0);
  EXPECT_EQ(platform::shell("echo ran > /tmp/never"), -1);
  const auto trace = platform::trace_snapshot();
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back().find("is not the board's shell"), std::string::npos) << trace.back();
}

TEST(PlatformPaths, LogicalPathsLandUnderTheBoardRoot) {
  TempBoard board;
  EXPECT_EQ(platform::real_path("/mnt/mmc/Torvanix/Record/a.mp4"), board.root() + "/mnt/mmc/Torvanix/Record/a.mp4");
  ASSERT_EQ(platform::mkdir("/mnt/mmc/Torvanix/Test", 0755), 0);
  std::FILE* f = platform::fopen("/mnt/mmc/Torvanix/Test/x.txt", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  EXPECT_EQ(board.read("/mnt/mmc/Torvanix/Test/x.txt"), "hello");
  EXPECT_TRUE(platform::exists("/mnt/mmc/Torvanix/Test/x.txt"));
  ASSERT_EQ(platform::rename("/mnt/mmc/Torvanix/Test/x.txt", "/mnt/mmc/Torvanix/Test/y.txt"), 0);
  ASSERT_EQ(platform::utime("/mnt/mmc/Torvanix/Test/y.txt", 1000000, 1700000000), 0);
  struct stat st {};
  ASSERT_EQ(platform::stat("/mnt/mmc/Torvanix/Test/y.txt", &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(platform::unlink("/mnt/mmc/Torvanix/Test/y.txt"), 0);
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/Test/y.txt"));
}

// The host's shell would create the marker through the redirection; the
// board's never gets to: without a board shell the command is only recorded.
TEST(PlatformShell, NeverFallsBackToTheHostShell) {
  TempBoard board;
  const std::string marker = board.root() + "/host-shell-ran";
  const std::string cmd = "echo ran > " + marker;
  platform::shell(cmd);
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto trace = platform::trace_snapshot();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "sh: " + cmd);
}

// With a board shell, commands run through it, with the board's PATH only.
TEST(PlatformShell, RunsTheBoardShellWithTheBoardPath) {
  TempBoard board;
  board.mkdirs("/bin");
  const std::string out = board.root() + "/run/sh-args";
  // A stand-in for the board's shell: it carries the board shell's words.
  board.write("/bin/sh", "#!/bin/sh\n# " + platform::board_shell_signature() +
                             "\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$PATH\" > " + out + "\n");
  ::chmod(board.path("/bin/sh").c_str(), 0755);
  platform::shell("reboot -f");
  EXPECT_EQ(board.read("/run/sh-args"), "-c|reboot -f|" + board.root() + "/bin");
}

TEST(PlatformClock, BoardClockIsAnOffsetFromTheHostClock) {
  TempBoard board;
  platform::RealClock clock;
  const std::uint64_t target = 1500000000000ull;  // 2017: far from the host's clock
  ASSERT_EQ(platform::set_system_time_ms(target), 0);
  const std::uint64_t now = clock.now_ms();
  EXPECT_GE(now, target);
  EXPECT_LT(now, target + 5000);
  EXPECT_NE(board.read("/sys/clock"), "");
  EXPECT_NE(board.read("/run/board.log").find("clock set to 1500000000000"), std::string::npos);
  // The host's own clock is untouched.
  EXPECT_GT(static_cast<std::uint64_t>(std::time(nullptr)), 1600000000u);
}

TEST(PlatformClock, AWaitEndsWhenItsWakeupIsGiven) {
  platform::RealClock clock;
  // A give before the wait is kept for it; gives in between count once.
  {
    platform::Wakeup w;
    w.give();
    w.give();
    EXPECT_TRUE(clock.wait_us(w, 0));
    EXPECT_FALSE(clock.wait_us(w, 1000));
  }
  // Given from another thread while the wait is under way. The bound is far
  // beyond any scheduling delay: a wait that ran to it was never woken.
  {
    platform::Wakeup w;
    constexpr std::uint64_t kBoundUs = 30000000;
    std::atomic<bool> waiting{false};
    std::thread giver([&] {
      while (!waiting.load()) std::this_thread::yield();
      // Most likely inside the wait by now; a give just before it counts too.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.give();
    });
    const std::uint64_t from = clock.mono_ms();
    waiting = true;
    EXPECT_TRUE(clock.wait_us(w, kBoundUs));
    EXPECT_LT(clock.mono_ms() - from, kBoundUs / 1000);
    giver.join();
  }
  // Not given: the wait lasts its bound.
  {
    platform::Wakeup w;
    const std::uint64_t from = clock.mono_ms();
    EXPECT_FALSE(clock.wait_us(w, 20000));
    EXPECT_GE(clock.mono_ms() - from, 19u);  // whole milliseconds of the monotonic clock
  }
}

TEST(PlatformClock, AManualClockWaitsAsItSleeps) {
  platform::ManualClock clock(1000);
  platform::Wakeup w;
  EXPECT_FALSE(clock.wait_us(w, 100000));
  EXPECT_EQ(clock.now_ms(), 1100u);
  w.give();
  EXPECT_TRUE(clock.wait_us(w, 100000));
  EXPECT_EQ(clock.now_ms(), 1100u);  // given before: no time passes
}

TEST(Gpio, MissingDeviceFailsWithoutHoldingTheLock) {
  TempBoard board;
  board.remove("/sys/gpio");
  EXPECT_EQ(get_gio_status(26), -1);
  EXPECT_EQ(get_gio_status(26), -1);  // the lock was released
  EXPECT_EQ(set_gio_status(28, 1), -1);
  EXPECT_EQ(set_gio_mode(29, 2), -1);
  const std::string nand = board.all_nand_logs();
  EXPECT_NE(nand.find("[get_gio_status:1]EOUT5-0\n"), std::string::npos) << nand;
  EXPECT_NE(nand.find("[set_gio_status:1]EOUT5-1\n"), std::string::npos);
  EXPECT_NE(nand.find("[set_gio_mode:1]EOUT5-2\n"), std::string::npos);
}

TEST(Gpio, LevelsAndModes) {
  TempBoard board;
  const struct {
    int flag;
    int level;
  } cases[] = {{1, 1}, {0, 0}, {1, 1}, {2, 0}, {1, 1}, {-1, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(set_gio_status(63, c.flag), 0);
    EXPECT_EQ(get_gio_status(63), c.level) << c.flag;
    EXPECT_EQ(board.read("/sys/gpio/63"), c.level ? "1\n" : "0\n");
  }
  EXPECT_EQ(get_gio_status(99), 0);  // never written
  ASSERT_EQ(set_gio_mode(29, 2), 0);
  EXPECT_EQ(board.read("/sys/gpio/29.mode"), "2\n");
}

}  // namespace
