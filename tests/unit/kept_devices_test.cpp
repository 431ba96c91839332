// Device files opened once and kept: the kit stand-ins (GPIO pins, the
// register window) still see every change the board makes, and the devices
// are opened again after they went away; the board commands the platform
// carries out without a shell.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "device/gpio.h"
#include "platform/commands.h"
#include "platform/kit.h"
#include "platform/platform.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// As the simulator writes: a temporary file renamed over the old one.
void replace(const TempBoard& b, const std::string& logical, const std::string& text) {
  b.write(logical + ".sim", text);
  std::filesystem::rename(b.path(logical + ".sim"), b.path(logical));
}

std::string read_of(platform::DeviceDir& d, const char* name) {
  std::string_view text;
  if (!d.present()) return "<gone>";
  return d.read(name, &text) ? std::string(text) : "<missing>";
}

class DeviceDirTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceDirTest, SeesWritesInPlaceReplacementsAndRemovals) {
  TempBoard b;
  platform::DeviceDir d;
  ASSERT_TRUE(d.open("gpio", GetParam()));
  EXPECT_EQ(read_of(d, "26"), "<missing>");
  b.write("/sys/gpio/26", "1\n");  // created, in place
  EXPECT_EQ(read_of(d, "26"), "1\n");
  EXPECT_EQ(read_of(d, "26"), "1\n");
  b.write("/sys/gpio/26", "0\n");  // rewritten in place
  EXPECT_EQ(read_of(d, "26"), "0\n");
  replace(b, "/sys/gpio/26", "1\n");  // replaced by a rename
  EXPECT_EQ(read_of(d, "26"), "1\n");
  replace(b, "/sys/gpio/27", "1\n");  // another file changes
  EXPECT_EQ(read_of(d, "26"), "1\n");
  EXPECT_EQ(read_of(d, "27"), "1\n");
  b.remove("/sys/gpio/26");
  EXPECT_EQ(read_of(d, "26"), "<missing>");
  // Its own writes too.
  ASSERT_EQ(d.write("26", "0\n"), 0);
  EXPECT_EQ(read_of(d, "26"), "0\n");
  EXPECT_EQ(b.read("/sys/gpio/26"), "0\n");
}

TEST_P(DeviceDirTest, WritesReachTheFileThatIsThereNow) {
  TempBoard b;
  platform::DeviceDir d;
  ASSERT_TRUE(d.open("gpio", GetParam()));
  ASSERT_EQ(d.write("28", "1\n"), 0);  // made
  EXPECT_EQ(b.read("/sys/gpio/28"), "1\n");
  ASSERT_EQ(d.write("28", "0\n"), 0);  // in place
  EXPECT_EQ(b.read("/sys/gpio/28"), "0\n");
  // The board replaces the file (as it does at every boot); the next use
  // writes into the new file, not into the one renamed away.
  replace(b, "/sys/gpio/28", "0\n");
  ASSERT_TRUE(d.present());
  ASSERT_EQ(d.write("28", "1\n"), 0);
  EXPECT_EQ(b.read("/sys/gpio/28"), "1\n");
  b.remove("/sys/gpio/28");
  ASSERT_TRUE(d.present());
  ASSERT_EQ(d.write("28", "0\n"), 0);
  EXPECT_EQ(b.read("/sys/gpio/28"), "0\n");
  // A longer text someone left there does not survive behind a shorter one.
  b.write("/sys/gpio/28", "1 and more\n");
  ASSERT_TRUE(d.present());
  ASSERT_EQ(d.write("28", "0\n"), 0);
  EXPECT_EQ(b.read("/sys/gpio/28"), "0\n");
}

TEST_P(DeviceDirTest, KeepsItsDescriptorsAcrossReads) {
  TempBoard b;
  b.write("/sys/gpio/26", "1\n");
  platform::DeviceDir d;
  ASSERT_TRUE(d.open("gpio", GetParam()));
  EXPECT_EQ(read_of(d, "26"), "1\n");
  const int fds = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read_of(d, "26"), "1\n");
    if (i == 10) replace(b, "/sys/gpio/26", "1\n");
  }
  EXPECT_EQ(open_descriptors(), fds);
  d.close();
  EXPECT_LT(open_descriptors(), fds);
}

TEST_P(DeviceDirTest, GoesAwayWithItsDirectoryAndWithAnotherBoard) {
  {
    TempBoard b;
    b.write("/sys/reg/01c6941c", "0x777\n");
    platform::DeviceDir d;
    ASSERT_TRUE(d.open("reg", GetParam()));
    EXPECT_EQ(read_of(d, "01c6941c"), "0x777\n");
    b.remove("/sys/reg");
    EXPECT_EQ(read_of(d, "01c6941c"), "<gone>");
    b.mkdirs("/sys/reg");
    EXPECT_FALSE(d.present()) << "a new directory is another device: opened again";
    ASSERT_TRUE(d.open("reg", GetParam()));
    EXPECT_EQ(read_of(d, "01c6941c"), "<missing>");
  }
  TempBoard first;
  platform::DeviceDir d;
  ASSERT_TRUE(d.open("gpio", GetParam()));
  EXPECT_TRUE(d.present());
  TempBoard second;
  EXPECT_FALSE(d.present());
}

INSTANTIATE_TEST_SUITE_P(WatchedAndNot, DeviceDirTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Watched" : "Unwatched"; });

TEST(KeptGpio, OpenedOnceAndAgainAfterTheDeviceWentAway) {
  TempBoard b;
  b.write("/sys/gpio/26", "1\n");
  EXPECT_EQ(get_gio_status(26), 1);
  ASSERT_EQ(set_gio_status(63, 1), 0);
  const int fds = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get_gio_status(26), 1);
    ASSERT_EQ(set_gio_status(63, i % 2), 0);
    EXPECT_EQ(b.read("/sys/gpio/63"), i % 2 ? "1\n" : "0\n");
  }
  EXPECT_EQ(open_descriptors(), fds) << "the device and its pins stay open, nothing more";

  b.remove("/sys/gpio");
  EXPECT_EQ(get_gio_status(26), -1);
  EXPECT_NE(b.all_nand_logs().find("[get_gio_status:1]EOUT5-0\n"), std::string::npos);
  b.write("/sys/gpio/26", "0\n");
  EXPECT_EQ(get_gio_status(26), 0) << "opened again once it is back";
  ASSERT_EQ(set_gio_status(63, 0), 0);
  EXPECT_EQ(b.read("/sys/gpio/63"), "0\n");
}

TEST(KeptGpio, SeveralPinsReadTogether) {
  TempBoard b;
  b.write("/sys/gpio/26", "1\n");
  b.write("/sys/gpio/27", "0\n");
  const int pins[3] = {26, 27, 99};
  int levels[3] = {-7, -7, -7};
  get_gio_statuses(pins, levels, 3);
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(levels[1], 0);
  EXPECT_EQ(levels[2], 0) << "a pin never written reads 0";
  b.write("/sys/gpio/26", "0\n");
  get_gio_statuses(pins, levels, 2);
  EXPECT_EQ(levels[0], 0) << "a change is seen at the next look";
  b.remove("/sys/gpio");
  get_gio_statuses(pins, levels, 2);
  EXPECT_EQ(levels[0], -1);
  EXPECT_EQ(levels[1], -1);
  const std::string logs = b.all_nand_logs();
  const std::string line = "[get_gio_status:1]EOUT5-0\n";
  const std::size_t first = logs.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logs.find(line, first + 1), std::string::npos) << "one line for the look, not one a pin";
}

TEST(BoardCommands, OnlyAPlainKillallWithItsOutputThrownAwayIsCarriedOutWithoutAShell) {
  const struct {
    const char* cmd;
    bool simple;
    int sig;
    const char* name;
  } cases[] = {
      {"killall -9 telnetd > /dev/null 2>&1", true, 9, "telnetd"},
      {"killall -9 inetd > /dev/null 2>&1", true, 9, "inetd"},
      {"killall -15 inetd", true, 15, "inetd"},
      {"killall -9 telnetd >/dev/null 2>/dev/null", true, 9, "telnetd"},
      {"killall -9 telnetd > /tmp/elsewhere", false, 0, ""},
      {"killall -9 telnetd >", false, 0, ""},
      {"killall telnetd", false, 0, ""},
      {"killall -9 telnetd inetd", false, 0, ""},
      {"killall -9 -q telnetd", false, 0, ""},
      {"killall -x telnetd", false, 0, ""},
      {"killall -99 telnetd", false, 0, ""},
      {"killall -9 tel;netd", false, 0, ""},
      {"killall -9 $(reboot)", false, 0, ""},
      {"killall -9 telnetd &", false, 0, ""},
      {"amixer cset numid=1 50", false, 0, ""},
  };
  for (const auto& c : cases) {
    int sig = 0;
    std::string name;
    EXPECT_EQ(platform::parse_simple_killall(c.cmd, &sig, &name), c.simple) << c.cmd;
    if (!c.simple) continue;
    EXPECT_EQ(sig, c.sig) << c.cmd;
    EXPECT_EQ(name, c.name) << c.cmd;
  }
}

TEST(BoardCommands, CommandNameOfAProcessStatusLine) {
  EXPECT_EQ(platform::comm_of_stat("412 (telnetd) S 1 412 412 0 -1"), "telnetd");
  EXPECT_EQ(platform::comm_of_stat("77 (my (odd) name) R 1 2"), "my (odd) name");
  EXPECT_EQ(platform::comm_of_stat("77 no name"), "");
}

TEST(BoardCommands, KillallOnTheSimulatedBoardIsNotedWithoutAShell) {
  TempBoard b;
  // A shell there would refuse to run (it is not the board's) and say so.
  b.write("/bin/sh", "#!/bin/sh\n");
  std::filesystem::permissions(b.path("/bin/sh"), std::filesystem::perms::owner_all);
  EXPECT_EQ(platform::shell("killall -9 telnetd > /dev/null 2>&1"), 0);
  const auto trace = platform::trace_snapshot();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "sh: killall -9 telnetd > /dev/null 2>&1");
  EXPECT_NE(b.read("/run/board.log").find("killall -9 telnetd\n"), std::string::npos) << b.read("/run/board.log");
  // Anything else still goes to the shell, which is refused here.
  EXPECT_EQ(platform::shell("killall -9 telnetd > /tmp/elsewhere"), -1);
}

}  // namespace
