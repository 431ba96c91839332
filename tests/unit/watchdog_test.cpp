#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "device/watchdog.h"
#include "platform/platform.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : clock(local_epoch_ms(2024, 3, 1, 8, 0, 0)), scope(&clock) {}
  void SetUp() override {
    get_default_config();
    closeapp_flag = 0;
    power_status_flag = 0;
    is_quendTestMode = 0;
    echo_thre_flag = 0;
    platform::trace_clear();
    board.write("/dev/watchdog", "");
  }
  void TearDown() override {
    closeapp_flag = 0;
    power_status_flag = 0;
    echo_thre_flag = 0;
  }
  // Runs the supervisor on dev/watchdog (a plain file here). `alive(cycle)`
  // gives the health bits the loops set during the sleep after that cycle;
  // the close reason comes after `cycles` cycles.
  void run(int cycles, const std::function<std::uint32_t(int)>& alive) {
    clock.on_sleep([&, cycles](std::uint64_t slept) {
      const int cycle = static_cast<int>(slept / kWatchdogCycleMs);
      echo_thre_set(alive(cycle));
      if (cycle >= cycles) closeapp_flag = CLOSE_NORMAL;
    });
    const int fd = platform::open("/dev/watchdog", O_WRONLY);
    ASSERT_GE(fd, 0);
    watchdog_run(fd);
    clock.on_sleep(nullptr);
  }
  std::string device() const { return board.read("/dev/watchdog"); }
  std::string logs() const { return board.sd_log("20240301") + board.nand_log("20240301"); }

  TempBoard board;
  ScriptedClock clock;
  ClockScope scope;
};

TEST_F(WatchdogTest, AllLoopsAliveFeedEveryCycleAndNothingIsLogged) {
  run(5, [](int) { return ECHO_ALL; });
  // A feed at the start and after each 10 s cycle, then the magic close.
  EXPECT_EQ(device(), std::string(6, '\0') + "V");
  EXPECT_EQ(logs().find("EOUT1"), std::string::npos) << logs();
  EXPECT_NE(board.sd_log("20240301").find("OUT1-0\n"), std::string::npos);
  // The remote-login daemons are killed every cycle.
  const auto trace = platform::trace_snapshot();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sh: killall -9 telnetd > /dev/null 2>&1"), 6);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sh: killall -9 inetd > /dev/null 2>&1"), 6);
}

TEST_F(WatchdogTest, LateLoopIsNamedOnceThenFedWhenItCatchesUp) {
  run(4, [](int cycle) { return cycle == 1 ? ECHO_ALL & ~ECHO_GSENSOR : ECHO_ALL; });
  // Cycle 1 found the G-sensor bit missing: no feed then, a feed at cycle 2.
  EXPECT_EQ(device(), std::string(4, '\0') + "V");
  const std::string l = logs();
  size_t n = 0;
  for (size_t at = l.find("EOUT1-8"); at != std::string::npos; at = l.find("EOUT1-8", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << l;
}

TEST_F(WatchdogTest, MissingBitsAreNamedInOrderEveryCycle) {
  // A G-sensor that no longer answers and a stuck recording thread.
  run(3, [](int) { return ECHO_ALL & ~ECHO_GSENSOR & ~ECHO_RECORD; });
  EXPECT_EQ(device(), std::string(1, '\0') + "V");
  const std::string l = board.sd_log("20240301");
  const size_t first4 = l.find("EOUT1-4");
  const size_t first8 = l.find("EOUT1-8");
  EXPECT_LT(first4, first8);
  size_t n = 0;
  for (size_t at = first8; at != std::string::npos; at = l.find("EOUT1-8", at + 1)) ++n;
  EXPECT_EQ(n, 3u) << l;
  for (const char* code : {"EOUT1-3", "EOUT1-5", "EOUT1-6", "EOUT1-7", "EOUT1-9"}) {
    EXPECT_EQ(l.find(code), std::string::npos) << code;
  }
}

TEST_F(WatchdogTest, PowerLossOrFormatRequestDisarmsWithinACycle) {
  for (int which = 0; which < 2; ++which) {
    SetUp();
    const std::uint64_t start = clock.slept_ms();
    clock.on_sleep([which, start](std::uint64_t slept) {
      echo_thre_set(ECHO_ALL);
      if (slept - start >= 25000) {
        if (which == 0) power_status_flag = 1;
        if (which == 1) closeapp_flag = CLOSE_SDFORMAT;
      }
    });
    const int fd = platform::open("/dev/watchdog", O_WRONLY);
    watchdog_run(fd);
    clock.on_sleep(nullptr);
    EXPECT_EQ(device().back(), 'V');
    // Raised at 25 s: seen at the 30 s cycle, then one second before closing.
    EXPECT_EQ(clock.slept_ms() - start, 31000u);
    EXPECT_NE(board.sd_log("20240301").find("OUT1-0\n"), std::string::npos);
  }
}

TEST_F(WatchdogTest, FailedFeedEndsWithoutDisarming) {
  closeapp_flag = CLOSE_SDEIO;  // the card is failing: lines go to NAND
  const int fd = platform::open("/dev/watchdog", O_RDONLY);
  watchdog_run(fd);
  EXPECT_EQ(device(), "");
  EXPECT_NE(board.nand_log("20240301").find("EOUT1-2\n"), std::string::npos) << board.nand_log("20240301");
}

TEST_F(WatchdogTest, FactoryTestModeGivesTheRecordingBit) {
  is_quendTestMode = 1;
  run(3, [](int) { return ECHO_ALL & ~ECHO_RECORD; });
  EXPECT_EQ(device(), std::string(4, '\0') + "V");
  EXPECT_EQ(logs().find("EOUT1"), std::string::npos) << logs();
}

}  // namespace
