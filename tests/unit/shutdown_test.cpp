#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "app/shutdown.h"
#include "device/led.h"
#include "device/power.h"
#include "device/voice.h"
#include "platform/platform.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

// Position of the first trace entry equal to text, or -1.
long find_entry(const std::vector<std::string>& trace, const std::string& text, long from = 0) {
  // The start must not be negative, since the index is cast to an unsigned type. A result of -1
  // therefore has to be ruled out before it is passed on as from.
  for (long i = from; i < static_cast<long>(trace.size()); ++i) {
    if (trace[static_cast<size_t>(i)] == text) return i;
  }
  return -1;
}

long count(const std::vector<unsigned long>& v, unsigned long x) { return std::count(v.begin(), v.end(), x); }

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() : clock(local_epoch_ms(2024, 3, 1, 8, 0, 0)), scope(&clock) {}
  void SetUp() override {
    // The power flag is the power monitor's, as these tests set it.
    power_monitor_started_set(true);
    get_default_config();
    closeapp_flag = 0;
    power_status_flag = 0;
    qnd_handoff_reset();
    audio_play_requests_clear();
    platform::trace_clear();
  }
  void TearDown() override {
    closeapp_flag = 0;
    power_status_flag = 0;
    qnd_handoff_reset();
    power_monitor_started_set(false);
  }
  // Cuts the supply once the shutdown has slept this long (the final loop
  // announces until then).
  void lose_power_after(std::uint64_t ms) {
    const std::uint64_t at = clock.slept_ms() + ms;
    clock.on_sleep([at](std::uint64_t slept) {
      if (slept >= at) power_status_flag = 1;
    });
  }
  std::string sd() const { return board.sd_log("20240301"); }
  std::string nand() const { return board.nand_log("20240301"); }

  // Declaration order matters: scope is handed the address of clock, so clock is built before it
  // and destroyed after it.
  TempBoard board;
  ScriptedClock clock;
  ClockScope scope;
};

// Pins for each reason where the closing lines go, whether the card is synced and what is
// announced. With a failing or missing card (CLOSE_SDEIO, CLOSE_CHECKSD) the lines go to NAND and
// no sync comes before the unmount; the other reasons write to the card and sync it first.
TEST_F(ShutdownTest, CloseReasonsTable) {
  const struct {
    std::uint32_t reason;
    std::uint64_t power_lost_after_ms;  // 0: power stays
    std::uint32_t final_flag;
    LogDest end_dest;
    const char* end_line;
    bool sync_before_unmount;
    unsigned long repeated_prompt;  // 0: none
  } cases[] = {
      {CLOSE_NORMAL, 0, CLOSE_NORMAL, LogDest::SD, "End System - 1\n", true, 0},
      {CLOSE_TOOFAST, 0, CLOSE_NORMAL, LogDest::SD, "End System - 4\n", true, 0},
      {CLOSE_NOSPACE, 0, CLOSE_NORMAL, LogDest::SD, "End System - 5\n", true, 0},
      {CLOSE_SDEIO, 30000, CLOSE_SDEIO, LogDest::NAND, "End System - 6\n", false, CHECK_SDCARD},
      {CLOSE_CHECKSD, 30000, CLOSE_CHECKSD, LogDest::NAND, "End System - 3\n", false, CHECK_SDCARD},
      {CLOSE_STORAGE, 30000, CLOSE_NORMAL, LogDest::SD, "End System - 2\n", true, EXECPTION_STORAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("close reason " + std::to_string(c.reason));
    SetUp();
    // Both log directories are emptied, since lines from the previous case would satisfy the
    // searches below or break the check that the other log has no "End System".
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    board.remove("/mnt/nand/System");
    board.mkdirs("/mnt/nand/System");
    // A hook left from an earlier case would already be past its time and cut the supply at the
    // first sleep of a case that sets none itself.
    clock.on_sleep(nullptr);
    if (c.power_lost_after_ms) lose_power_after(c.power_lost_after_ms);
    closeapp_flag = c.reason;

    end_of_main_loop();
    ASSERT_EQ(common_shutdown(), ShutdownEnd::PowerLoop);

    EXPECT_EQ(closeapp_flag.load(), c.final_flag);
    const std::string end_log = c.end_dest == LogDest::SD ? sd() : nand();
    const std::string other_log = c.end_dest == LogDest::SD ? nand() : sd();
    EXPECT_NE(end_log.find(c.end_line), std::string::npos) << end_log;
    EXPECT_NE(end_log.find("End System umount\n"), std::string::npos);
    EXPECT_EQ(other_log.find("End System"), std::string::npos) << other_log;
    EXPECT_NE(nand().find("End NAND System umount\n"), std::string::npos);

    const auto trace = platform::trace_snapshot();
    const long unmount = find_entry(trace, "sh: umount -l /mnt/mmc");
    ASSERT_GE(unmount, 0);
    const long first_sync = find_entry(trace, "sync");
    // Compares two truths: a sync exists and lies before the unmount, or the case expects none
    // there. A sync after the card is unmounted does not count.
    EXPECT_EQ(first_sync >= 0 && first_sync < unmount, c.sync_before_unmount);
    // The search starts at the card's unmount, so a hit proves the order: card first, NAND second.
    // A miss gives -1 and fails the check below as well.
    const long nand_unmount = find_entry(trace, "sh: umount -l /mnt/nand", unmount);
    EXPECT_GT(nand_unmount, unmount);
    EXPECT_EQ(find_entry(trace, "sh: reboot -f"), -1);  // not before the final loop

    const auto prompts = audio_play_requests();
    // Thirty seconds at one prompt every five leave room for about six; asking for five allows for
    // the time spent before the first one.
    if (c.repeated_prompt) {
      // Announced every 5 s until the supply went away after 30 s.
      EXPECT_GE(count(prompts, c.repeated_prompt), 5);
    } else {
      EXPECT_TRUE(prompts.empty());
    }
    EXPECT_EQ(led_rec_index_get(), LED_RECORD_OFF);
  }
}

TEST_F(ShutdownTest, FinalLoopRebootsOrReleasesThePowerHold) {
  closeapp_flag = CLOSE_NORMAL;
  // Supply present and a normal reason: this single pass has to reboot.
  final_power_loop_pass();
  auto trace = platform::trace_snapshot();
  EXPECT_GE(find_entry(trace, "sh: reboot -f"), 0);

  platform::trace_clear();
  // GPIO 28 starts at 1, so the 0 read back at the end must have been written by the pass that
  // runs without supply.
  board.write("/sys/gpio/28", "1\n");
  power_status_flag = 1;
  closeapp_flag = CLOSE_SDEIO;
  final_power_loop_pass();
  trace = platform::trace_snapshot();
  EXPECT_EQ(find_entry(trace, "sh: reboot -f"), -1);
  EXPECT_EQ(find_entry(trace, "sync"), -1);  // the card is failing: no sync
  EXPECT_EQ(board.read("/sys/gpio/28"), "0\n");
}

TEST_F(ShutdownTest, PowerLossPlaysThePowerOffPrompt) {
  power_status_flag = 1;
  closeapp_flag = CLOSE_NORMAL;
  ASSERT_EQ(common_shutdown(), ShutdownEnd::PowerLoop);
  EXPECT_EQ(count(audio_play_requests(), EXECPTION_POWER_OFF), 1);

  SetUp();
  // Set after SetUp, which loads the default configuration; the first half of the test shows that
  // the prompt is on by default.
  main_bb.bb_config.alert_power_off = 0;
  power_status_flag = 1;
  closeapp_flag = CLOSE_NORMAL;
  common_shutdown();
  EXPECT_EQ(count(audio_play_requests(), EXECPTION_POWER_OFF), 0);
}

// After a power loss main asks the recording thread to close and waits for
// its word that the file is closed and synced: not for a close reason (which
// another thread, or main itself, could raise before the index is written),
// and whether or not the supply comes back meanwhile.
TEST_F(ShutdownTest, PowerLossWaitsForTheRecordingThreadsWord) {
  const struct {
    const char* what;
    std::uint64_t supply_back_at_ms;   // 0: stays away
    std::uint64_t other_reason_at_ms;  // 0: none; else CLOSE_NOSPACE raised then
    std::uint64_t closed_at_ms;        // when the thread is done
    bool rebooted;                     // the final loop's "Power reboot ON"
  } cases[] = {
      {"supply stays away", 0, 0, 1500, false},
      {"a dip: the supply is back before the thread is done", 1200, 0, 4000, true},
      {"a reason raised meanwhile", 0, 1200, 2500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    board.write("/sys/gpio/28", "1\n");
    // Tells main that a recording thread exists. Without this mark end_of_main_loop has nobody to
    // wait for, as the next test shows.
    qnd_running_set();
    power_status_flag = 1;
    // The slept total keeps growing from case to case, so the times in the table are measured from
    // here.
    const std::uint64_t t0 = clock.slept_ms();
    std::atomic<bool> requested_before_closing{false};
    // Plays the other threads while main sleeps: the supply coming back, another reason being
    // raised, the recording thread finishing. It refers to the case and to a local flag, so it is
    // taken off the clock before they go out of scope.
    clock.on_sleep([&, t0](std::uint64_t slept) {
      const std::uint64_t t = slept - t0;
      if (c.supply_back_at_ms && t >= c.supply_back_at_ms) power_status_flag = 0;
      if (c.other_reason_at_ms && t >= c.other_reason_at_ms && closeapp_flag.load() == 0) closeapp_flag = CLOSE_NOSPACE;
      // Testing qnd_closed() makes the thread's part run once per case, at the first sleep that
      // reaches its time.
      if (t >= c.closed_at_ms && !qnd_closed()) {
        // The recording thread: it ends on the request alone.
        requested_before_closing = qnd_close_requested();
        // CLOSE_NORMAL is stored only if no reason is set yet, so the CLOSE_NOSPACE raised at 1200
        // ms in the third case is kept.
        std::uint32_t expected = 0;
        closeapp_flag.compare_exchange_strong(expected, CLOSE_NORMAL);
        qnd_closed_set();
      }
    });
    end_of_main_loop();
    EXPECT_TRUE(qnd_closed());
    EXPECT_TRUE(requested_before_closing.load());
    // Shows that main did wait: in the third case the reason is there at 1200 ms, yet the loop may
    // not end before 2500 ms. In the second the supply returns at 1200 ms and the wait still lasts
    // to 4000 ms.
    EXPECT_GE(clock.slept_ms() - t0, c.closed_at_ms);
    EXPECT_NE(closeapp_flag.load(), 0u);

    // The shutdown then goes through: a reboot when the supply is back, the
    // power hold released when it is not.
    clock.on_sleep(nullptr);
    // Clears what the wait left in the trace, so a reboot found below was ordered by the shutdown
    // itself.
    platform::trace_clear();
    ASSERT_EQ(common_shutdown(), ShutdownEnd::PowerLoop);
    final_power_loop_pass();
    const auto trace = platform::trace_snapshot();
    EXPECT_EQ(find_entry(trace, "sh: reboot -f") >= 0, c.rebooted);
    // A reboot leaves the power hold at 1; only a supply that stayed away lets it drop to 0.
    EXPECT_EQ(board.read("/sys/gpio/28"), c.rebooted ? "1\n" : "0\n");
  }
}

// No case calls qnd_running_set, and SetUp has reset the handshake. The format and time sync
// reasons move on to their second values, which common_shutdown works with, while CLOSE_CHECKSD
// stays as it is.
TEST_F(ShutdownTest, WithoutARecordingThreadNothingIsWaitedFor) {
  const struct {
    std::uint32_t reason;
    std::uint32_t power;
    std::uint32_t settled;
  } cases[] = {
      {0, 1, CLOSE_NORMAL},  // the factory test mode loses power
      {CLOSE_SDFORMAT, 0, CLOSE_SDFORMAT2},
      {CLOSE_TIMESYNC, 0, CLOSE_TIMESYNC2},
      {CLOSE_CHECKSD, 0, CLOSE_CHECKSD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reason " + std::to_string(c.reason));
    SetUp();
    closeapp_flag = c.reason;
    power_status_flag = c.power;
    const std::uint64_t t0 = clock.slept_ms();
    // A main that waited for a thread that does not exist would wait for
    // ever: an hour of waiting ends the test instead.
    clock.on_sleep([t0](std::uint64_t slept) {
      if (slept - t0 > 3600000) closeapp_flag = CLOSE_AVSERVER_ERR;
    });
    end_of_main_loop();
    EXPECT_EQ(closeapp_flag.load(), c.settled);
    // With no thread to answer, no request to close is left standing either.
    EXPECT_FALSE(qnd_close_requested());
    EXPECT_LE(clock.slept_ms() - t0, 1000u);  // the shutdown lines' own second only
  }
}

TEST_F(ShutdownTest, ARecordingThreadThatNeverClosesIsWaitedForOnlySoLong) {
  qnd_running_set();
  power_status_flag = 1;
  const std::uint64_t t0 = clock.slept_ms();
  clock.on_sleep([t0](std::uint64_t slept) {
    // The return of the supply after 3 s must not shorten the wait; only the limit may end it.
    if (slept - t0 >= 3000) power_status_flag = 0;  // the supply is back
    if (slept - t0 > 3600000) closeapp_flag = CLOSE_AVSERVER_ERR;  // a wait for ever ends the test
  });
  end_of_main_loop();
  EXPECT_FALSE(qnd_closed());
  EXPECT_GE(clock.slept_ms() - t0, kRecordingCloseLimitMs);
  // The margin of 2 s covers the sleeps around the wait, such as the second spent on the shutdown
  // lines.
  EXPECT_LE(clock.slept_ms() - t0, kRecordingCloseLimitMs + 2000);
  // CLOSE_NORMAL rather than CLOSE_AVSERVER_ERR shows that the limit ended the wait and not the
  // test's own one-hour stop.
  EXPECT_EQ(closeapp_flag.load(), CLOSE_NORMAL);
  EXPECT_NE(nand().find("recording thread still busy after"), std::string::npos) << nand();
}

TEST_F(ShutdownTest, CardFormatUsesTheFirstExistingDevice) {
  const struct {
    std::vector<const char*> devices;
    const char* mkfs;  // nullptr: none
  } cases[] = {
      {{"/dev/mmcblk0p5", "/dev/mmcblk0p1", "/dev/mmcblk0"}, "sh: mkfs.vfat /dev/mmcblk0p5 -n Torvanix -s 64"},
      {{"/dev/mmcblk0p1", "/dev/mmcblk0"}, "sh: mkfs.vfat /dev/mmcblk0p1 -n Torvanix -s 64"},
      {{"/dev/mmcblk0"}, "sh: mkfs.vfat /dev/mmcblk0 -n Torvanix -s 64"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mkfs ? c.mkfs : "no device");
    SetUp();
    // All three nodes go first, because SetUp leaves the board's files alone and a node from the
    // case before would be picked ahead of the ones meant here.
    for (const char* d : {"/dev/mmcblk0p5", "/dev/mmcblk0p1", "/dev/mmcblk0"}) board.remove(d);
    for (const char* d : c.devices) board.write(d, "");
    closeapp_flag = CLOSE_SDFORMAT2;

    const ShutdownEnd end = common_shutdown();
    const auto trace = platform::trace_snapshot();
    const auto prompts = audio_play_requests();
    EXPECT_NE(nand().find("Format SD card.\n"), std::string::npos);
    EXPECT_EQ(count(prompts, FORMAT_SDCARD), 1);
    EXPECT_EQ(count(prompts, SYS_REBOOT), 1);
    const long reboot = find_entry(trace, "sh: reboot -f");
    EXPECT_GE(reboot, 0);
    if (c.mkfs) {
      EXPECT_EQ(end, ShutdownEnd::PowerLoop);
      const long mkfs = find_entry(trace, c.mkfs);
      ASSERT_GE(mkfs, 0);
      // The script comes directly after mkfs and is given the whole device /dev/mmcblk0, also when
      // a partition such as p5 was formatted.
      EXPECT_EQ(find_entry(trace, "sh: /mnt/nand/System/fat32chid.sh /dev/mmcblk0"), mkfs + 1);
      EXPECT_GT(reboot, mkfs);
    } else {
      // With no device there is nothing to format and the result is Halt, but the prompts and the
      // reboot checked above still happen.
      EXPECT_EQ(end, ShutdownEnd::Halt);
      for (const auto& t : trace) EXPECT_EQ(t.find("mkfs"), std::string::npos) << t;
    }
  }
}

TEST_F(ShutdownTest, AvServerFailureRebootsAfterItsNandLine) {
  // The supply goes after 20 s of sleeping, which brings the flag to CLOSE_NORMAL by the end.
  lose_power_after(20000);
  closeapp_flag = CLOSE_AVSERVER_ERR2;
  common_shutdown();
  EXPECT_NE(nand().find("av_server.out error.\n"), std::string::npos);
  EXPECT_NE(nand().find("reboot set ....\n"), std::string::npos);
  EXPECT_GE(find_entry(platform::trace_snapshot(), "sh: reboot -f"), 0);
  EXPECT_EQ(closeapp_flag.load(), CLOSE_NORMAL);  // power lost in the final loop
}

// The camera went silent while recording (CLOSE_AVSERVER_ERR2): main waits
// for the recording thread's word that its file is closed with its index and
// synced before the card is unmounted and the board rebooted.
TEST_F(ShutdownTest, CameraErrorWaitsForTheRecordingThreadBeforeTheCardGoes) {
  qnd_running_set();
  closeapp_flag = CLOSE_AVSERVER_ERR2;
  const std::uint64_t t0 = clock.slept_ms();
  constexpr std::uint64_t kClosedAtMs = 2500;  // longer than the shutdown lines' own second
  // How much of the trace (commands, syncs) there was when it closed.
  long closed = -1;
  clock.on_sleep([t0, &closed](std::uint64_t slept) {
    if (slept - t0 >= kClosedAtMs && !qnd_closed()) {
      closed = static_cast<long>(platform::trace_snapshot().size());
      qnd_closed_set();
    }
  });
  end_of_main_loop();
  EXPECT_TRUE(qnd_closed());
  EXPECT_GE(clock.slept_ms() - t0, kClosedAtMs);
  clock.on_sleep(nullptr);
  lose_power_after(60000);  // ends the final loop's announcing, should it repeat
  common_shutdown();
  const auto trace = platform::trace_snapshot();
  const long unmount = find_entry(trace, "sh: umount -l /mnt/mmc");
  ASSERT_GE(closed, 0);
  EXPECT_GE(unmount, closed);
  EXPECT_GT(find_entry(trace, "sh: reboot -f"), unmount);
  EXPECT_NE(nand().find("av_server.out error.\n"), std::string::npos) << nand();
}

// A start that failed before the power monitor runs (the camera program
// never answered): the shutdown looks at the supply itself. Gone, the unit
// releases its power hold; present, or back while the unit waits for the
// power to go, it reboots.
TEST_F(ShutdownTest, AFailedStartLooksAtTheSupplyItself) {
  const struct {
    const char* what;
    const char* supply;        // pin 26 at the shutdown
    const char* supply_later;  // pin 26 before the second pass of the final loop
    bool prompt;               // the power-off prompt
    const char* hold_after_first;
    bool reboots;              // "reboot -f" in the final loop
  } cases[] = {
      {"supply present", "1\n", "1\n", false, "1\n", true},
      {"supply gone", "0\n", "0\n", true, "0\n", false},
      {"supply gone, then back", "0\n", "1\n", true, "0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    power_monitor_started_set(false);
    board.write("/sys/gpio/26", c.supply);
    board.write("/sys/gpio/28", "1\n");
    closeapp_flag = CLOSE_NORMAL;
    ASSERT_EQ(common_shutdown(), ShutdownEnd::PowerLoop);
    EXPECT_EQ(count(audio_play_requests(), EXECPTION_POWER_OFF), c.prompt ? 1 : 0);
    platform::trace_clear();
    final_power_loop_pass();
    EXPECT_EQ(board.read("/sys/gpio/28"), c.hold_after_first);
    board.write("/sys/gpio/26", c.supply_later);
    final_power_loop_pass();
    EXPECT_EQ(find_entry(platform::trace_snapshot(), "sh: reboot -f") >= 0, c.reboots);
  }
}

}  // namespace
