#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/globals.h"
#include "device/gpio.h"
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

TEST(PlatformInit, RefusesToStartWithoutABoardRoot) {
  TempBoard board;
  EnvScope env("DASHCAM_BOARD_ROOT");
  std::string error;
  const struct {
    const char* value;  // nullptr: unset
    bool ok;
  } cases[] = {{nullptr, false}, {"", false}, {"/", false}, {"relative/dir", false},
               {"/no/such/board/root", false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("DASHCAM_BOARD_ROOT", c.value, 1);
    } else {
      ::unsetenv("DASHCAM_BOARD_ROOT");
    }
    error.clear();
    EXPECT_EQ(platform::init(&error), c.ok) << (c.value ? c.value : "(unset)");
    EXPECT_NE(error.find("DASHCAM_BOARD_ROOT"), std::string::npos) << error;
  }
  ::setenv("DASHCAM_BOARD_ROOT", (board.root() + "/").c_str(), 1);
  EXPECT_TRUE(platform::init(&error));
  EXPECT_EQ(platform::board_root(), board.root());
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
  board.write("/bin/sh", "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$PATH\" > " + out + "\n");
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
