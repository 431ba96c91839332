/*
 * Drives the button state machine one reading at a time and checks what a press sets off: voice
 * recording on or off, a beep, or a request to format the card. Levels are passed in directly, so
 * the register is read in the last test alone. Effects are seen through recorded callbacks, the
 * queued prompts, the close flag, the printed text and the day's log. Most of these are globals,
 * so tests that loop over cases call SetUp again for each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/button.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

// The two levels differ in bit 0, which is clear while the button is down.
constexpr int kReleased = 0x777;
constexpr int kPressed = 0x776;

// The callbacks add to one list, so a test can check their order as well as their arguments.
std::vector<std::string> g_calls;
int mute(std::uint8_t v) {
  g_calls.push_back("mute " + std::to_string(v));
  return 0;
}
int osd(std::uint8_t v) {
  g_calls.push_back("osd " + std::to_string(v));
  return 0;
}

long count(const std::vector<unsigned long>& v, unsigned long x) { return std::count(v.begin(), v.end(), x); }

class ButtonTest : public ::testing::Test {
 protected:
  // The scope refers to the clock, so the clock has to be declared before it. The fixed local date
  // is what makes the day's log 20240301.
  ButtonTest() : clock(local_epoch_ms(2024, 3, 1, 8, 0, 0)), scope(&clock) {}
  void SetUp() override {
    get_default_config();
    closeapp_flag = 0;
    power_status_flag = 0;
    audio_play_requests_clear();
    g_calls.clear();
  }
  void TearDown() override {
    closeapp_flag = 0;
    power_status_flag = 0;
  }
  // Begins from a fresh state with the button up. Tests that need particular settings change the
  // configuration before calling this.
  void start() {
    st = ButtonState{};
    st.set_audio_in_mute = mute;
    st.set_osd_voice = osd;
    button_init(st, kReleased);
  }
  // Feeds n readings of one level; returns what was printed.
  std::string feed(int level, int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) button_step(st, level);
    return testing::internal::GetCapturedStdout();
  }

  TempBoard board;
  platform::ManualClock clock;
  ClockScope scope;
  ButtonState st;
};

TEST_F(ButtonTest, ShortPressTogglesVoiceRecording) {
  const struct {
    std::uint8_t audio_disable;
    unsigned long prompt;
    const char* calls;
    const char* word;
  } cases[] = {
      {0, VOICE_REC_STOP, "mute 1,osd 1", "off"},
      {1, VOICE_REC_START, "mute 0,osd 0", "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.audio_disable));
    SetUp();
    // Empties the log folder, so a line from the previous case can't satisfy the search below.
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    main_bb.bb_config.audio_disable = c.audio_disable;
    start();
    feed(kReleased, 3);
    feed(kPressed, 5);
    const std::string out = feed(kReleased, 3);
    // The first low reading marks the press and the next four count 100 ms each, so five readings
    // give 400 ms.
    EXPECT_NE(out.find("] releassed KEY0 low period :400ms\n"), std::string::npos) << out;
    const auto prompts = audio_play_requests();
    EXPECT_EQ(prompts, std::vector<unsigned long>{c.prompt});
    std::string calls;
    for (const auto& x : g_calls) calls += (calls.empty() ? "" : ",") + x;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(st.motion_tgl, c.audio_disable);
    const std::string word = std::string("\xC0\xBD\xBC\xBA : ") + c.word + "\n";
    EXPECT_NE(board.sd_log("20240301").find(word), std::string::npos) << board.sd_log("20240301");
  }
}

TEST_F(ButtonTest, LongPressBeepsAtTheLimitAndFormatsBeyondIt) {
  // A limit of 5 seconds is 50 ticks of 100 ms. Since the first low reading counts nothing, 51
  // readings reach the limit and beep, but the format needs one tick more: 52 readings, or 51
  // ticks.
  const struct {
    int low_readings;
    bool format;
  } cases[] = {{51, false}, {52, true}, {80, true}, {20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.low_readings);
    SetUp();
    main_bb.bb_config.longkey_sec = 5;
    start();
    feed(kPressed, 50);
    EXPECT_EQ(count(audio_play_requests(), EVENT_BEEP), 0);
    feed(kPressed, c.low_readings - 50 > 0 ? c.low_readings - 50 : 0);
    // The beep comes at the 51st reading: the press has reached 50 ticks.
    EXPECT_EQ(count(audio_play_requests(), EVENT_BEEP), c.low_readings >= 51 ? 1 : 0);
    // Taken just before the release, so the difference below covers only the 300 ms slept while
    // the format request is handled.
    const std::uint64_t slept = clock.slept_ms();
    const std::string out = feed(kReleased, 2);
    EXPECT_EQ(closeapp_flag.load(), c.format ? CLOSE_SDFORMAT : 0u);
    EXPECT_EQ(count(audio_play_requests(), FORMAT_SDCARD), c.format ? 1 : 0);
    EXPECT_EQ(out.find("low perioding :") != std::string::npos, c.format) << out;
    if (c.format) {
      // The printed time is the tick count with two zeros appended: 52 readings give 5100ms and 80
      // give 7900ms.
      EXPECT_NE(out.find(":" + std::to_string(c.low_readings - 1) + "00ms"), std::string::npos) << out;
      EXPECT_EQ(clock.slept_ms() - slept, 300u);
    }
    // A middle-length press does nothing at all.
    EXPECT_TRUE(g_calls.empty());
  }
}

TEST_F(ButtonTest, PressesAreIgnoredWhilePowerIsLost) {
  start();
  feed(kPressed, 3);  // press length 2
  power_status_flag = 1;
  feed(kPressed, 5);
  // The button goes up during the loss, yet no prompt may follow: readings are dropped in both
  // directions, not just the presses.
  feed(kReleased, 4);
  EXPECT_TRUE(audio_play_requests().empty());
  power_status_flag = 0;
  // The press length kept its value through the loss: 2, then one more.
  feed(kPressed, 1);
  const std::string out = feed(kReleased, 1);
  EXPECT_NE(out.find("period :300ms"), std::string::npos) << out;
  EXPECT_EQ(audio_play_requests(), std::vector<unsigned long>{VOICE_REC_STOP});
}

TEST_F(ButtonTest, AFailedReadIsSkipped) {
  const struct {
    const char* name;
    std::vector<int> readings;
    std::vector<unsigned long> prompts;
    const char* calls;
  } cases[] = {
      {"between two released readings", {kReleased, -1, kReleased, kReleased}, {}, ""},
      {"two between released readings", {kReleased, -1, -1, kReleased}, {}, ""},
      // The press goes on through the failed read: one short press of three
      // counted ticks at the release.
      {"in the middle of a short press", {kPressed, kPressed, -1, kPressed, kPressed, kReleased},
       {VOICE_REC_STOP}, "mute 1,osd 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start();
    testing::internal::CaptureStdout();
    for (int r : c.readings) button_step(st, r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(audio_play_requests(), c.prompts);
    std::string calls;
    for (const auto& x : g_calls) calls += (calls.empty() ? "" : ",") + x;
    EXPECT_EQ(calls, c.calls);
    if (!c.prompts.empty()) {
      // Four low readings make three ticks. Counting the failed read would give 400 ms, and taking
      // it for a release would split the press in two.
      EXPECT_NE(out.find("period :300ms"), std::string::npos) << out;
    }
  }
}

TEST_F(ButtonTest, ALongPressDoesNotReplaceACloseReasonRaisedMeanwhile) {
  for (const std::uint32_t reason : {CLOSE_CHECKSD, CLOSE_SDEIO, CLOSE_NORMAL}) {
    SCOPED_TRACE(reason);
    SetUp();
    main_bb.bb_config.longkey_sec = 5;
    start();
    // Sixty readings are past the limit, so this release would ask for a format if no close reason
    // had been set in between.
    feed(kPressed, 60);
    closeapp_flag = reason;
    feed(kReleased, 1);
    EXPECT_EQ(closeapp_flag.load(), reason);
    EXPECT_EQ(count(audio_play_requests(), FORMAT_SDCARD), 0) << "no format is announced";
  }
}

TEST_F(ButtonTest, RegisterReadsItsBitsOrFails) {
  board.write("/sys/reg/01c6941c", "0xFFFFF776\n");
  // Only the low bits come back: 0xFFFFF776 is read as 0x776, the pressed level used above.
  EXPECT_EQ(get_button_status(), 0x776);
  board.remove("/sys/reg/01c6941c");
  testing::internal::CaptureStdout();
  // With the register file gone the result is negative, the kind of reading that the state machine
  // skips.
  EXPECT_LT(get_button_status(), 0);
  testing::internal::GetCapturedStdout();
  // Without the whole register directory the failure comes earlier, and is told apart by the
  // message on stderr.
  board.remove("/sys/reg");
  testing::internal::CaptureStderr();
  EXPECT_LT(get_button_status(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CSL_sysInit()"), std::string::npos);
}

}  // namespace
