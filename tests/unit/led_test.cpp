#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/led.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

class LedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_default_config();
    is_quendTestMode = 0;
    led_all_init();
    led_task_reset_outputs();
    led_rec_index_set(LED_RECORD_ON);
    led_sec_index_set(LED_SECURITY_ON);
    st = LedThreadState{};
    // Start-up may have driven the pins already. Without their files they read as 0 until the test
    // itself drives them.
    for (int p : led_table) board.remove("/sys/gpio/" + std::to_string(p));
  }
  // Level of an LED's pin (0 when never driven).
  int pin(int lednum) const { return board.read("/sys/gpio/" + std::to_string(led_table[lednum])) == "1\n" ? 1 : 0; }
  // Levels of one LED over n passes of the LED thread.
  std::string passes(int lednum, int n) {
    std::string levels;
    for (int i = 0; i < n; ++i) {
      led_thread_pass(st);
      levels += pin(lednum) ? '1' : '0';
    }
    return levels;
  }

  TempBoard board;
  LedThreadState st;
};

TEST_F(LedTest, RecordPatterns) {
  // Twelve passes are enough to show the end of the longest phase, the ten lit ticks of normal
  // recording. With led_recording at 0 that selector stays dark.
  const struct {
    int selector;
    std::uint8_t led_recording;
    const char* levels;  // record LED over 12 passes
  } cases[] = {
      {LED_RECORD_OFF, 1, "000000000000"},
      {LED_RECORD_ON, 1, "111111111111"},
      {LED_SD_BLINK, 1, "110011001100"},
      {LED_NORMAL_REC, 1, "111111111100"},
      {LED_NORMAL_REC, 0, "000000000000"},
      {LED_EVENT_REC, 1, "111110000011"},
      {LED_MOTION_REC, 0, "000000000000"},
      {LED_POWER_EJECT_REC_RED, 1, "101010101010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    SetUp();
    main_bb.bb_config.led_recording = c.led_recording;
    led_rec_index_set(c.selector);
    EXPECT_EQ(passes(LED_RECORD, 12), c.levels);
  }
}

TEST_F(LedTest, PowerEjectBlinkThenOffAtTheNextTick) {
  led_rec_index_set(LED_POWER_EJECT_REC_RED);
  EXPECT_EQ(passes(LED_RECORD, 6), "101010");
  led_rec_index_set(LED_RECORD_OFF);
  EXPECT_EQ(passes(LED_RECORD, 1), "0");
  led_rec_index_set(LED_POWER_EJECT_REC_RED);
  EXPECT_EQ(passes(LED_RECORD, 1), "1");
  led_rec_index_set(LED_RECORD_OFF);
  EXPECT_EQ(passes(LED_RECORD, 3), "000");
}

TEST_F(LedTest, SameSelectorAgainKeepsThePhase) {
  led_rec_index_set(LED_NORMAL_REC);
  std::string with = passes(LED_RECORD, 7);
  led_rec_index_set(LED_NORMAL_REC);
  with += passes(LED_RECORD, 20);
  // The 27 passes are ten lit, ten dark and seven lit. A restart at the repeated request would
  // have made the first lit run 17 long.
  EXPECT_EQ(with, "111111111100000000001111111");
}

TEST_F(LedTest, EventRecordingShortensTheSecurityBlinkAtTheSameTick) {
  // A 10-tick blink that starts in its off phase (start-up leaves it "on").
  EXPECT_EQ(passes(LED_SECURITY, 3), "000");
  EXPECT_EQ(tled[LED_SECURITY].on_time.load(), 10);
  led_rec_index_set(LED_EVENT_REC);
  led_thread_pass(st);
  EXPECT_EQ(tled[LED_SECURITY].on_time.load(), 5);
  EXPECT_EQ(tled[LED_SECURITY].off_time.load(), 5);
  // The running phase was not restarted: its off phase has 7 ticks left,
  // then the new 5-tick on phase.
  EXPECT_EQ(tled[LED_SECURITY].timer.load(), 7);
  // Six more dark passes complete the old ten-tick phase (3 + 1 + 6). Five lit and two dark ones
  // follow at the new length, 13 in total.
  EXPECT_EQ(passes(LED_SECURITY, 13), "0000001111100");
  led_rec_index_set(LED_NORMAL_REC);
  led_thread_pass(st);
  EXPECT_EQ(tled[LED_SECURITY].on_time.load(), 10);
  led_sec_index_set(LED_SECURITY_OFF);
  EXPECT_EQ(passes(LED_SECURITY, 2), "00");
}

TEST_F(LedTest, InvalidSelectorsAreNamedOnceAndShowNothing) {
  for (int selector : {LED_POWER_EJECT, LED_MANUAL_REC}) {
    SCOPED_TRACE(selector);
    SetUp();
    // The LED is lit before the invalid selector arrives, so the dark passes show that it is
    // switched off.
    passes(LED_RECORD, 2);
    led_rec_index_set(selector);
    testing::internal::CaptureStdout();
    const std::string levels = passes(LED_RECORD, 5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(levels, "00000");
    const std::string line = "led_rec_index invalid status:" + std::to_string(selector) + "\n";
    EXPECT_EQ(out, line);
  }
  led_sec_index_set(3);
  testing::internal::CaptureStdout();
  passes(LED_SECURITY, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "led_sec_index invalid status:3\n");
}

TEST_F(LedTest, OneTimeBlinkIgnoresASecondRequestWhileItRuns) {
  std::string levels;
  led_OneTimeSet(LED_GPS);
  for (int i = 0; i < 14; ++i) {
    // The request falls into the dark part of the blink. Had it been accepted, a second run of
    // four lit ticks would appear in the string.
    if (i == 6) led_OneTimeSet(LED_GPS);  // ignored: the blink is still running
    led_task();
    levels += pin(LED_GPS) ? '1' : '0';
  }
  EXPECT_EQ(levels, "11110000000000");
  EXPECT_EQ(tled[LED_GPS].mode.load(), LEDMODE_OFF);
  EXPECT_EQ(tled[LED_GPS].busy.load(), 0);
  // Over: a new request blinks again.
  led_OneTimeSet(LED_GPS);
  led_task();
  EXPECT_EQ(pin(LED_GPS), 1);
}

TEST_F(LedTest, ControlRefusesAnIndexBeyondTheLeds) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(led_control(3, 1, 0), -1);
  testing::internal::GetCapturedStdout();
  for (int p : {61, 63, 64}) EXPECT_FALSE(board.exists("/sys/gpio/" + std::to_string(p)));
  // The level is masked to its lowest bit: 3 & 1 is 1, so the pin goes high.
  EXPECT_EQ(led_control(LED_GPS, 3, 0), 0);  // level & 1
  EXPECT_EQ(board.read("/sys/gpio/64"), "1\n");
}

TEST_F(LedTest, FactoryTestModeBlinksAllTogether) {
  led_test_mode_init();
  std::string all[3];
  for (int i = 0; i < 12; ++i) {
    led_task();
    for (int l = 0; l < 3; ++l) all[l] += pin(l) ? '1' : '0';
  }
  // The three strings are equal, so the LEDs share one phase: five ticks lit, five dark.
  for (const auto& levels : all) EXPECT_EQ(levels, "111110000011");
}

}  // namespace

// --- the LED thread's schedule ---------------------------------------------------

// Something another thread does at a time between two ticks.
struct LedEvent {
  std::uint64_t at_ms;
  std::function<void()> act;
};

class LedScheduleTest : public LedTest {
 protected:
  // Levels of all three LEDs after each tick ("SRG" per tick), with the
  // events done between the ticks.
  std::string levels() const {
    std::string s;
    for (int l = 0; l < BIT_LEDMAX_NUM; ++l) s += pin(l) ? '1' : '0';
    return s;
  }
  // A pass every tick, as the thread used to run.
  std::string every_tick(const std::vector<LedEvent>& events, int ticks) {
    std::string out;
    std::size_t e = 0;
    for (int k = 0; k < ticks; ++k) {
      const std::uint64_t t = static_cast<std::uint64_t>(k) * kLedTickMs;
      while (e < events.size() && events[e].at_ms < t) events[e++].act();
      if (st.test_mode) {
        led_task();
      } else {
        led_thread_pass(st);
      }
      out += levels() + " ";
    }
    return out;
  }
  // The thread asleep until the step says, or until an event's wake-up.
  std::string scheduled(const std::vector<LedEvent>& events, int ticks, int* wakes) {
    std::string out;
    std::size_t e = 0;
    std::uint64_t wake = 0;
    int recorded = 0;
    *wakes = 0;
    const std::uint64_t end = static_cast<std::uint64_t>(ticks) * kLedTickMs;
    while (recorded < ticks) {
      std::uint64_t now = wake;
      bool woken = false;
      if (e < events.size() && events[e].at_ms < wake) {
        now = events[e].at_ms;
        events[e++].act();
        woken = led_wakeup().take();
        EXPECT_TRUE(woken) << "the change wakes the thread";
      }
      const std::string before = levels();
      const std::uint64_t wait = led_thread_run_due(st, now, woken);
      ++*wakes;
      EXPECT_GT(wait, 0u);
      EXPECT_LE(wait, kLedHeartbeatMs);
      // The passes this step ran: all but the last were due while the
      // thread slept and must have left the levels as they were.
      const int done = static_cast<int>(st.next_tick_ms / kLedTickMs);
      for (; recorded < done - 1 && recorded < ticks; ++recorded) out += before + " ";
      if (recorded < done && recorded < ticks) {
        out += levels() + " ";
        ++recorded;
      }
      wake = now + wait;
      if (now >= end) break;
    }
    return out;
  }
  void fresh(bool test_mode) {
    SetUp();
    st.test_mode = test_mode;
    if (test_mode) led_test_mode_init();
    led_wakeup().take();
  }
};

TEST_F(LedScheduleTest, SleepingUntilTheNextChangeShowsWhatAPassEveryTickShows) {
  main_bb.bb_config.led_recording = 1;
  const struct {
    const char* name;
    bool test_mode;
    std::vector<LedEvent> events;
    int max_wakes;  // of 80 ticks
  } cases[] = {
      {"normal recording", false, {{50, [] { led_rec_index_set(LED_NORMAL_REC); }}}, 20},
      {"an event recording and back",
       false,
       {{50, [] { led_rec_index_set(LED_NORMAL_REC); }},
        {2350, [] { led_rec_index_set(LED_EVENT_REC); }},
        {4050, [] { led_rec_index_set(LED_NORMAL_REC); }}},
       30},
      {"power lost: fast blink, then off",
       false,
       {{50, [] { led_rec_index_set(LED_POWER_EJECT_REC_RED); }}, {3250, [] { led_rec_index_set(LED_RECORD_OFF); }}},
       45},
      {"GPS LED set directly",
       false,
       {{1550, [] { led_mode(LED_GPS, LEDMODE_ON); }},
        {3050, [] { led_mode(LED_GPS, LEDMODE_OFF); }},
        {3060, [] { led_mode(LED_GPS, LEDMODE_ON); }}},
       25},
      {"parking: security off, record steady", false, {{50, [] { led_sec_index_set(LED_SECURITY_OFF); }}}, 8},
      {"a one-time blink asked for in a sleep",
       false,
       {{50, [] { led_rec_index_set(LED_NORMAL_REC); }}, {2550, [] { led_OneTimeSet(LED_GPS); }}},
       25},
      {"factory test mode", true, {}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.test_mode);
    const std::string want = every_tick(c.events, 80);
    fresh(c.test_mode);
    int wakes = 0;
    EXPECT_EQ(scheduled(c.events, 80, &wakes), want);
    EXPECT_LE(wakes, c.max_wakes);
  }
}

TEST_F(LedScheduleTest, SteadyLedsSleepOnlyAsLongAsTheWatchdogAllows) {
  led_sec_index_set(LED_SECURITY_OFF);
  led_rec_index_set(LED_RECORD_ON);
  EXPECT_EQ(led_thread_run_due(st, 1000, false), kLedHeartbeatMs);
  EXPECT_EQ(pin(LED_RECORD), 1);
  EXPECT_EQ(led_ticks_until_change(st), kLedSteady);
  echo_thre_flag = 0;
  EXPECT_EQ(led_thread_run_due(st, 1000 + kLedHeartbeatMs, false), kLedHeartbeatMs);
  EXPECT_EQ(echo_thre_flag.load() & ECHO_LED, ECHO_LED);
  echo_thre_flag = 0;
}

TEST_F(LedScheduleTest, EverySetterWakesTheThreadButItsOwnPatternsDoNot) {
  const std::function<void()> setters[] = {
      [] { led_rec_index_set(LED_EVENT_REC); }, [] { led_sec_index_set(LED_SECURITY_OFF); },
      [] { led_mode(LED_GPS, LEDMODE_ON); },      [] { led_onoff(LED_GPS, 0); },
      [] { led_blink_timeset(LED_GPS, 3); },      [] { led_blink_reset(LED_GPS); },
      [] { led_OneTimeSet(LED_RECORD); },        [] { led_all_init(); },
  };
  for (const auto& set : setters) {
    led_wakeup().take();
    set();
    EXPECT_TRUE(led_wakeup().take());
  }
  led_rec_index_set(LED_NORMAL_REC);
  led_wakeup().take();
  led_thread_pass(st);
  EXPECT_FALSE(led_wakeup().take());
}
