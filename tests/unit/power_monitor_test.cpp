#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "device/led.h"
#include "device/power.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

std::vector<int> g_display;
int record_display(std::uint8_t v) {
  g_display.push_back(v);
  return 0;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PowerMonitorTest : public ::testing::Test {
 protected:
  PowerMonitorTest() : clock(local_epoch_ms(2024, 3, 1, 8, 0, 0)), scope(&clock) {}
  void SetUp() override {
    get_default_config();
    closeapp_flag = 0;
    power_status_flag = 0;
    audio_play_requests_clear();
    platform::trace_clear();
    g_display.clear();
    monitor.set_display = record_display;
  }
  void TearDown() override {
    closeapp_flag = 0;
    power_status_flag = 0;
  }
  // Runs the monitor's passes as its thread does, with the supply given as a
  // function of the time since the start, until `until` ms have passed or
  // stop() holds. Returns the flag seen after every pass.
  std::vector<std::uint32_t> run(const std::function<bool(std::uint64_t)>& supplied, std::uint64_t until,
                                 const std::function<bool()>& stop = nullptr) {
    std::vector<std::uint32_t> flags;
    const std::uint64_t t0 = clock.now_ms();
    while (clock.now_ms() - t0 < until && !(stop && stop())) {
      const std::uint64_t pause = power_step(monitor, supplied(clock.now_ms() - t0) ? 1 : 0, 0, clock.now_ms());
      flags.push_back(power_status_flag.load());
      clock.sleep_us(pause);
    }
    return flags;
  }
  std::string sd() const { return board.sd_log("20240301"); }
  std::string nand() const { return board.nand_log("20240301"); }

  TempBoard board;
  platform::ManualClock clock;
  ClockScope scope;
  PowerMonitor monitor;
};

TEST_F(PowerMonitorTest, ShortOutagesAndOneDeclaration) {
  const struct {
    std::uint64_t absent_ms;
    size_t declarations;
  } cases[] = {{900, 0}, {1500, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absent_ms);
    SetUp();
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    monitor = PowerMonitor{};
    monitor.set_display = record_display;
    // Supply gone from 1 s to 1 s + absent, then back for 2 s.
    const auto flags = run([&](std::uint64_t t) { return t < 1000 || t >= 1000 + c.absent_ms; }, 1000 + c.absent_ms + 2000);
    EXPECT_EQ(count_of(sd(), "Power OFF\n"), c.declarations) << sd();
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1u) > 0, c.declarations > 0);
    // Back to normal once the supply returned.
    EXPECT_EQ(power_status_flag.load(), 0u);
    EXPECT_EQ(monitor.power_off_count, 0);
    EXPECT_FALSE(monitor.entry_flag);
    if (c.declarations) {
      EXPECT_EQ(led_rec_index_get(), LED_POWER_EJECT_REC_RED);
    }
  }
}

// The recording thread may be waiting for a frame when the supply goes: the
// declaration wakes it, so that it closes its file at once.
TEST_F(PowerMonitorTest, PowerOffWakesTheRecordingThread) {
  while (recording_wait_ms(0)) {
  }
  run([](std::uint64_t t) { return t < 1000; }, 1000 + 900);
  EXPECT_EQ(power_status_flag.load(), 0u);
  EXPECT_FALSE(recording_wait_ms(0));  // not woken before the declaration
  run([](std::uint64_t) { return false; }, 2000, [] { return power_status_flag.load() == 1; });
  ASSERT_EQ(power_status_flag.load(), 1u);
  EXPECT_TRUE(recording_wait_ms(0));
}

TEST_F(PowerMonitorTest, ContinuousOutageEndsInUnmountPromptAndReboot) {
  const auto flags = run([](std::uint64_t t) { return t < 1000; }, 40000, [] {
    const auto trace = platform::trace_snapshot();
    return std::find(trace.begin(), trace.end(), "sh: reboot -f") != trace.end();
  });
  // Each declaration restarts the one-second measurement at once.
  EXPECT_EQ(count_of(sd(), "Power OFF\n"), 16u) << sd();
  EXPECT_EQ(monitor.power_off_count, 16);
  EXPECT_EQ(count_of(sd(), "OUT2-0\n"), 1u);
  const std::uint64_t outage = clock.now_ms() - local_epoch_ms(2024, 3, 1, 8, 0, 1);
  // The final sequence starts 16 to 19.2 s after the supply went; its own
  // sleeps (1 s + 1 s, then reboot_set's 1 s + 1 s) come on top.
  EXPECT_GE(outage, 16000u + 4000u);
  EXPECT_LE(outage, 19200u + 4000u);
  EXPECT_EQ(power_status_flag.load(), 1u);
  EXPECT_EQ(flags.back(), 1u);

  const auto trace = platform::trace_snapshot();
  const auto unmount = std::find(trace.begin(), trace.end(), "umount: /mnt/mmc");
  const auto reboot = std::find(trace.begin(), trace.end(), "sh: reboot -f");
  ASSERT_NE(unmount, trace.end());
  EXPECT_LT(unmount, reboot);
  const auto prompts = audio_play_requests();
  EXPECT_EQ(std::count(prompts.begin(), prompts.end(), EXECPTION_POWER_OFF), 1);
  // reboot_set followed the command: its NAND line, and the reboot line low.
  EXPECT_NE(nand().find("reboot set ....\n"), std::string::npos);
  EXPECT_EQ(board.read("/sys/gpio/84"), "0\n");
}

// The board clock set back while a loss is measured: the power-off is
// declared after the same second of the monitor's own passes, not once the
// clock has caught up again.
TEST(PowerMonitorClock, AClockSetBackDoesNotHoldThePowerOffBack) {
  TempBoard board;
  // Wall time jumps back ten minutes at the second pass; monotonic time
  // moves only with the monitor's sleeps.
  class SetBack final : public platform::Clock {
   public:
    std::uint64_t now_ms() override { return mono_ms() + 1'700'000'000'000ull - (passes_ > 1 ? 600000 : 0); }
    std::uint64_t now_us() override { return now_ms() * 1000; }
    std::uint64_t mono_ms() override { return mono_us_ / 1000; }
    void sleep_us(std::uint64_t us) override { mono_us_ += us; }
    void pass() { ++passes_; }

   private:
    std::uint64_t mono_us_ = 5'000'000;
    int passes_ = 0;
  } clock;
  ClockScope scope(&clock);
  get_default_config();
  closeapp_flag = 0;
  power_status_flag = 0;
  board.write("/sys/gpio/26", "0\n");
  board.write("/sys/gpio/27", "0\n");
  PowerMonitor m;
  m.set_display = record_display;
  std::uint64_t slept_ms = 0;
  while (power_status_flag.load() == 0 && slept_ms < 5000) {
    clock.pass();
    const std::uint64_t pause = power_pass(m);
    clock.sleep_us(pause);
    slept_ms += pause / 1000;
  }
  EXPECT_EQ(power_status_flag.load(), 1u);
  EXPECT_LE(slept_ms, 1000 + kPowerPollUs / 1000) << "declared a second after the first absent reading";
  power_status_flag = 0;
}

TEST_F(PowerMonitorTest, FailingCardSendsTheLinesToNand) {
  for (const std::uint32_t reason : {CLOSE_SDEIO, CLOSE_CHECKSD}) {
    SCOPED_TRACE(reason);
    SetUp();
    board.remove("/mnt/nand/System");
    board.mkdirs("/mnt/nand/System");
    monitor = PowerMonitor{};
    closeapp_flag = reason;
    run([](std::uint64_t t) { return t < 1000; }, 40000, [&] { return monitor.power_off_count > 15; });
    EXPECT_EQ(count_of(nand(), "[power_main:1] Power OFF\n"), 16u);
    EXPECT_EQ(count_of(nand(), "OUT2-0\n"), 1u);
    EXPECT_EQ(sd().find("Power OFF"), std::string::npos) << sd();
    EXPECT_EQ(sd().find("OUT2-0"), std::string::npos);
  }
}

TEST_F(PowerMonitorTest, VideoOutputCableChoosesTheDisplay) {
  const struct {
    int avout_type;
    std::vector<int> pin27;
    std::vector<int> sent;
  } cases[] = {
      {0, {0, 1, 1, 0}, {1, 0}},
      {1, {0, 1, 1, 0}, {2, 0}},
      {0, {0, 0, 0}, {}},
      // No GPIO device: the pin reads -1, whose low byte reads as a cable.
      {0, {-1, -1}, {1}},
  };
  for (const auto& c : cases) {
    SetUp();
    monitor = PowerMonitor{};
    monitor.set_display = record_display;
    main_bb.bb_config.avout_type = c.avout_type;
    for (int level : c.pin27) clock.sleep_us(power_step(monitor, 1, level, clock.now_ms()));
    EXPECT_EQ(g_display, c.sent) << "avout_type " << c.avout_type;
  }
}

}  // namespace
