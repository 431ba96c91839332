// Log retention and the parking reminder, run at every deletion of
// recordings; the clock check at start.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "gsensor/sen3g_ring.h"
#include "core/bb_ff.h"
#include "storage/clock_check.h"
#include "storage/log_retention.h"
#include "storage/rec_list.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"
#include "support/tmpfs_card.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

const std::string kSdLogs = "/mnt/mmc/Torvanix/System/";
const std::string kNandLogs = "/mnt/nand/System/";

// Every test builds a rig on a fresh board with the clock at noon on 20 March 2024. The member
// order matters: scope holds a pointer to clock, so clock must be built before it and destroyed
// after it.
struct HousekeepingRig {
  TempBoard board;
  platform::ManualClock clock{local_epoch_ms(2024, 3, 20, 12, 0, 0)};
  ClockScope scope{&clock};

  HousekeepingRig() {
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    get_default_config();
    // The pass and the reminder keep their times between calls. Each rig starts at the same noon,
    // so times left by an earlier test or table row would hold off the first pass here.
    remove_logfile_reset();
    audio_play_requests_clear();
  }
  ~HousekeepingRig() {
    // These flags are globals, so they are put back for whichever test runs next in the same
    // process.
    power_status_flag = 0;
    mod_mode_flag = 0;
  }
  // Daily logs for March days first..last; returns their names.
  std::vector<std::string> logs(const std::string& dir, const std::string& prefix, int first, int last) const {
    std::vector<std::string> names;
    for (int d = first; d <= last; ++d) {
      char name[40];
      // The day is padded to two digits so that the order by name is also the order by date: day 9
      // becomes 20240309 and sorts before 20240310.
      std::snprintf(name, sizeof name, "%s202403%02d.log", prefix.c_str(), d);
      board.write(dir + name, "x");
      names.push_back(name);
    }
    return names;
  }
  long reminders() const {
    long n = 0;
    // The comparison adds 1 for a match and 0 otherwise, so requests for other sounds do not
    // count.
    for (unsigned long id : audio_play_requests()) n += id == KEY_SET_MOTION_ON;
    return n;
  }
};

TEST(LogRetention, EachFolderKeepsItsNewestLogs) {
  // The SD folder keeps ten logs and the NAND folder five, each counted on its own. With 12 and 6
  // logs, 2 and 1 go; at exactly 10 and 5 nothing goes; with 3 and 9 only the NAND folder loses 4.
  const struct {
    int sd_logs, nand_logs;
    int sd_removed, nand_removed;
  } cases[] = {{12, 6, 2, 1}, {10, 5, 0, 0}, {3, 9, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sd_logs) + " SD logs, " + std::to_string(c.nand_logs) + " NAND logs");
    HousekeepingRig rig;
    const auto sd = rig.logs(kSdLogs, "", 1, c.sd_logs);
    const auto nand = rig.logs(kNandLogs, "nandlog_", 1, c.nand_logs);
    // Not logs by the first-dot rule: never touched.
    for (const char* other : {"notes.txt", "a.log.bak", "0.txt.log"}) {
      // "0.txt.log" sorts before every dated name in both folders. If it were counted as a log it
      // would be the first to be removed, so its survival shows that it is not.
      rig.board.write(kSdLogs + other, "keep");
      rig.board.write(kNandLogs + other, "keep");
    }
    EXPECT_EQ(0, remove_logfile());
    // The names were made in ascending date order, so the removed logs must be exactly the first
    // sd_removed entries, the oldest, and each later one must still exist.
    for (int i = 0; i < c.sd_logs; ++i) EXPECT_EQ(i >= c.sd_removed, rig.board.exists(kSdLogs + sd[i])) << sd[i];
    for (int i = 0; i < c.nand_logs; ++i) {
      EXPECT_EQ(i >= c.nand_removed, rig.board.exists(kNandLogs + nand[i])) << nand[i];
    }
    for (const char* other : {"notes.txt", "a.log.bak", "0.txt.log"}) {
      EXPECT_TRUE(rig.board.exists(kSdLogs + other)) << other;
      EXPECT_TRUE(rig.board.exists(kNandLogs + other)) << other;
    }
    if (c.sd_removed > 0) {
      EXPECT_NE(std::string::npos, rig.board.all_sd_logs().find("remove log file - " + kSdLogs + sd[0]));
    }
    // This entry is expected in every row, also in the one where both folders are at their limit
    // and nothing is removed.
    EXPECT_NE(std::string::npos, rig.board.all_nand_logs().find("OUT2-0"));
  }
}

TEST(LogRetention, CopiedNandLogsOnTheCardKeepTenAndAPassRunsTwiceADay) {
  HousekeepingRig rig;
  // Eleven copies are one more than the ten this subfolder keeps, so only the log of 1 March has
  // to go. The same names directly in the NAND folder would be held to five.
  const auto copied = rig.logs(kSdLogs + "nandlog/", "nandlog_", 1, 11);
  const std::uint64_t pass_at = rig.clock.now_ms();
  EXPECT_EQ(0, remove_logfile());
  EXPECT_FALSE(rig.board.exists(kSdLogs + "nandlog/" + copied[0]));
  EXPECT_TRUE(rig.board.exists(kSdLogs + "nandlog/" + copied[1]));
  // Within twelve hours nothing more is removed.
  rig.logs(kNandLogs, "nandlog_", 1, 6);
  // 43200000 ms is 12 * 3600 * 1000, twelve hours. The six NAND logs are already over their limit
  // of five, so only the interval can keep the oldest one alive at one millisecond short; at
  // exactly twelve hours the pass is due.
  rig.clock.set_ms(pass_at + 43200000 - 1);
  EXPECT_EQ(0, remove_logfile());
  EXPECT_TRUE(rig.board.exists(kNandLogs + "nandlog_20240301.log"));
  rig.clock.set_ms(pass_at + 43200000);
  EXPECT_EQ(0, remove_logfile());
  EXPECT_FALSE(rig.board.exists(kNandLogs + "nandlog_20240301.log"));
}

// A board clock whose wall clock can be set apart from its monotonic clock.
class SettableWallClock final : public platform::Clock {
 public:
  SettableWallClock(std::uint64_t wall_ms, std::uint64_t mono_ms) : wall_(wall_ms), mono_(mono_ms) {}
  std::uint64_t now_ms() override { return wall_; }
  std::uint64_t now_us() override { return wall_ * 1000; }
  std::uint64_t mono_ms() override { return mono_; }
  // Whole milliseconds only: a sleep of 2500 us moves both clocks by 2 ms, and one below 1000 us
  // moves neither.
  void sleep_us(std::uint64_t us) override { advance_ms(us / 1000); }
  void advance_ms(std::uint64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  // Only the wall clock moves, which opens a gap between the two clocks that later advances keep.
  void set_wall_back_ms(std::uint64_t ms) { wall_ -= ms; }
  // Moves both clocks on to a monotonic reading.
  void advance_to_mono_ms(std::uint64_t ms) { advance_ms(ms - mono_); }

 private:
  std::uint64_t wall_, mono_;
};

// The pass and the reminder measure their intervals on the monotonic clock:
// setting the wall clock back (a wrong battery clock corrected by GPS) does
// not hold them off. The first pass of a boot still runs at once, although
// the monotonic clock starts near 0.
TEST(LogRetention, IntervalsFollowTheMonotonicClockNotTheWallClock) {
  HousekeepingRig rig;
  // The monotonic clock starts at 1.5 seconds. Code that took 0 for the time of the last pass
  // would see far less than twelve hours gone and skip the first pass.
  SettableWallClock clock(local_epoch_ms(2024, 3, 20, 12, 0, 0), 1500);
  // This scope puts the settable clock in place of the rig's own. It is declared after both the
  // rig and the clock, so it ends before either of them.
  ClockScope scope(&clock);
  // Both settings must be 1 for the reminder in the last part of this test; with either one at 0
  // none is requested.
  main_bb.bb_config.alert_record_periodic = 1;
  main_bb.bb_config.no_auto_parking = 1;
  const auto sd = rig.logs(kSdLogs, "", 1, 11);
  const std::uint64_t pass_at = clock.mono_ms();
  EXPECT_EQ(0, remove_logfile());
  EXPECT_FALSE(rig.board.exists(kSdLogs + sd[0]));
  EXPECT_TRUE(rig.board.exists(kSdLogs + sd[1]));

  // The wall clock goes back a day; twelve hours later the next pass runs.
  clock.set_wall_back_ms(24ull * 3600000);
  // One newer log puts the folder over its limit of ten again, which makes the log of 2 March,
  // sd[1], the next to go.
  rig.logs(kSdLogs, "", 12, 12);
  // At this point the wall clock reads twelve hours before the first pass, not after it. An
  // interval taken from the wall clock would not be over here or at the next step.
  clock.advance_to_mono_ms(pass_at + 43200000 - 1);
  EXPECT_EQ(0, remove_logfile());
  EXPECT_TRUE(rig.board.exists(kSdLogs + sd[1]));
  clock.advance_to_mono_ms(pass_at + 43200000);
  EXPECT_EQ(0, remove_logfile());
  EXPECT_FALSE(rig.board.exists(kSdLogs + sd[1]));

  // Parked: the reminder comes ten minutes after the first deletion,
  // although the wall clock went back an hour meanwhile.
  mod_mode_flag = 1;
  const std::uint64_t parked_at = clock.mono_ms();
  // This call only starts the reminder's timer; the two later calls are measured from it.
  remove_logfile();
  clock.set_wall_back_ms(3600000);
  // Exactly 600000 ms after the start is still too early, as the interval has to be exceeded. The
  // wall clock now stands fifty minutes before the moment of parking, so the reminder one
  // millisecond later can only come from the monotonic clock.
  clock.advance_to_mono_ms(parked_at + 600000);
  remove_logfile();
  EXPECT_EQ(0, rig.reminders());
  clock.advance_ms(1);
  remove_logfile();
  EXPECT_EQ(1, rig.reminders());
}

TEST(LogRetention, AFolderThatCannotBeReadEndsThePass) {
  HousekeepingRig rig;
  // A plain file under the name of the subfolder makes reading that folder fail, while the SD
  // folder itself stays readable.
  rig.board.write(kSdLogs + "nandlog", "a file where the folder should be");
  rig.logs(kNandLogs, "nandlog_", 1, 7);
  EXPECT_EQ(-1, remove_logfile());
  EXPECT_NE(std::string::npos, rig.board.all_nand_logs().find("EOUT2-0-1"));
  // Seven logs are two over the NAND limit, yet the oldest is still there: the pass returned -1 at
  // the subfolder and did not reach the NAND folder.
  EXPECT_TRUE(rig.board.exists(kNandLogs + "nandlog_20240301.log"));
}

TEST(LogRetention, NothingHappensWhilePowerIsFailing) {
  HousekeepingRig rig;
  main_bb.bb_config.alert_record_periodic = 1;
  main_bb.bb_config.no_auto_parking = 1;
  mod_mode_flag = 1;
  const auto sd = rig.logs(kSdLogs, "", 1, 12);
  power_status_flag = 1;
  EXPECT_EQ(0, remove_logfile());
  // Eleven minutes is past the reminder's ten. Had the call before this one started the timer, a
  // reminder would show up here or once power is back.
  rig.clock.advance_ms(11 * 60000);
  EXPECT_EQ(0, remove_logfile());
  EXPECT_EQ(0, rig.reminders());
  for (const auto& n : sd) EXPECT_TRUE(rig.board.exists(kSdLogs + n)) << n;
  // With power back the pass runs; the reminder's timer starts only now.
  power_status_flag = 0;
  EXPECT_EQ(0, remove_logfile());
  // Twelve logs are two over the limit, so both sd[0] and sd[1] go in the first pass that is let
  // through.
  EXPECT_FALSE(rig.board.exists(kSdLogs + sd[1]));
  EXPECT_EQ(0, rig.reminders());
}

TEST(LogRetention, ParkingReminderEveryTenMinutesNotAtTheFirstDeletion) {
  // A reminder needs both settings. The count is the total after two full intervals, so the row
  // with both set expects 2 and the others 0.
  const struct {
    int periodic, no_auto;
    long reminders;
  } cases[] = {{1, 1, 2}, {1, 0, 0}, {0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.periodic) + std::to_string(c.no_auto));
    HousekeepingRig rig;
    main_bb.bb_config.alert_record_periodic = static_cast<std::uint8_t>(c.periodic);
    main_bb.bb_config.no_auto_parking = static_cast<std::uint8_t>(c.no_auto);
    mod_mode_flag = 1;
    remove_logfile();  // the first deletion in parking mode only starts the timer
    rig.clock.advance_ms(600000);
    remove_logfile();  // exactly ten minutes: not yet
    EXPECT_EQ(0, rig.reminders());
    rig.clock.advance_ms(1);
    remove_logfile();
    EXPECT_EQ(c.reminders > 0 ? 1 : 0, rig.reminders());
    // The second interval runs from the first reminder, so again one millisecond more than ten
    // minutes is needed.
    rig.clock.advance_ms(600001);
    remove_logfile();
    EXPECT_EQ(c.reminders, rig.reminders());
    // Leaving parking mode stops the timer; coming back starts it afresh.
    mod_mode_flag = 0;
    remove_logfile();
    mod_mode_flag = 1;
    // An hour goes by before the next deletion. A timer still running from the earlier stay would
    // be long overdue and would add a third reminder.
    rig.clock.advance_ms(3600000);
    remove_logfile();
    EXPECT_EQ(c.reminders, rig.reminders());
  }
}

TEST(LogRetention, AReadOnlyCardIsRemountedAndTheLogRemoved) {
  HousekeepingRig rig;
  testing_support::TmpfsCard card(rig.board, 1 << 20);
  // Where the file system cannot be mounted, the test is skipped with the reason and does not
  // fail.
  if (!card.mounted()) GTEST_SKIP() << card.why_not();
  rig.board.write("/dev/mmcblk0p1", "");
  // The logs have to be written before the card is made read-only. Eleven are one over the limit,
  // so the pass has one file to remove.
  const auto sd = rig.logs(kSdLogs, "", 1, 11);
  ASSERT_TRUE(card.set_readonly(true));
  EXPECT_EQ(0, remove_logfile());
  EXPECT_FALSE(card.readonly());
  EXPECT_FALSE(rig.board.exists(kSdLogs + sd[0]));
  EXPECT_TRUE(rig.board.exists(kSdLogs + sd[1]));
  const std::string nand = rig.board.all_nand_logs();
  EXPECT_NE(std::string::npos, nand.find("EOUT2-1"));
  EXPECT_NE(std::string::npos, nand.find("EOUT[EROFS]"));
  // The failed first attempt is recovered from within the pass, so it must not leave a reason for
  // closing the application.
  EXPECT_EQ(0u, closeapp_flag.load());
}

// --- clock check at start ---------------------------------------------------------

struct ClockCase {
  const char* what;
  std::uint64_t clock_ms;
  const char* newest;  // "" = empty card
  int normal_min, event_min;
  std::uint64_t set_to_ms;  // 0 = the clock is left alone
  const char* nand;         // expected NAND log text, "" = none
};

TEST(ClockCheck, ClockBehindTheNewestRecordingIsSetToItsEnd) {
  // The expected time is the start in the file name plus a length chosen by its letter. N takes
  // the normal length; E and P take the event length, so 14:22 plus 3 gives 14:25. M counts as one
  // minute even with both lengths set to 3. A clock equal to the start or later is left alone.
  const std::vector<ClockCase> cases = {
      {"reset clock, one-minute normal file", local_epoch_ms(2000, 1, 1, 0, 0, 0), "20130105_142200_N.mp4", 1, 1,
       local_epoch_ms(2013, 1, 5, 14, 23, 0), "lastfile is N...[gaptime 1]"},
      {"event file of three minutes", local_epoch_ms(2000, 1, 1, 0, 0, 0), "20130105_142200_E.mp4", 1, 3,
       local_epoch_ms(2013, 1, 5, 14, 25, 0), "lastfile is P/E...[gaptime 3]"},
      {"parking file", local_epoch_ms(2013, 1, 5, 14, 21, 59), "20130105_142200_P.gps", 2, 2,
       local_epoch_ms(2013, 1, 5, 14, 24, 0), "lastfile is P/E...[gaptime 2]"},
      {"manual file: one minute, kind unknown", local_epoch_ms(2000, 1, 1, 0, 0, 0), "20130105_142200_M.mp4", 3, 3,
       local_epoch_ms(2013, 1, 5, 14, 23, 0), "lastfile is unknown...[gaptime 1]"},
      {"clock equal to the file's start", local_epoch_ms(2013, 1, 5, 14, 22, 0), "20130105_142200_N.mp4", 1, 1, 0,
       ""},
      {"clock later", local_epoch_ms(2024, 1, 1, 0, 0, 0), "20130105_142200_N.mp4", 1, 1, 0, ""},
      {"empty card", local_epoch_ms(2000, 1, 1, 0, 0, 0), "", 1, 1, 0, ""},
      {"newest name carries no time", local_epoch_ms(2000, 1, 1, 0, 0, 0), "zz.mp4", 1, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard board;
    platform::ManualClock clock(c.clock_ms);
    ClockScope scope(&clock);
    closeapp_flag = 0;
    // bb_ff is a global object, so it is destroyed and built again in the same storage to give
    // each row a freshly constructed state.
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    bb_ff.overwrite = 1;
    bb_ff.normal_recording_filesize = c.normal_min;
    bb_ff.g3_event_recording_filesize = c.event_min;
    reclist_reset();
    // An older recording goes in first, so the check has to pick the newest of two names and not
    // just the only one. "zz.mp4" also sorts after it and so becomes the newest, although it
    // carries no time.
    insert_recfilelist(&bb_ff, "20000101_000000_N.mp4");
    if (c.newest[0] != '\0') {
      insert_recfilelist(&bb_ff, c.newest);
    } else {
      // The empty-card row drops the older recording again, leaving no entry at all.
      reclist_reset();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_RTC(&bb_ff));
    testing::internal::GetCapturedStdout();
    const std::string log = board.read("/run/board.log");
    if (c.set_to_ms != 0) {
      EXPECT_NE(std::string::npos, log.find("recorder: clock set to " + std::to_string(c.set_to_ms) + " ms")) << log;
      EXPECT_NE(std::string::npos, board.all_nand_logs().find(c.nand));
      // The SD entry holds the time in seconds, the board log above in milliseconds, hence the
      // division by 1000.
      EXPECT_NE(std::string::npos, board.all_sd_logs().find("<<< Lastfiletime[" + std::to_string(c.set_to_ms / 1000)));
    } else {
      EXPECT_EQ(std::string::npos, log.find("clock set")) << log;
      EXPECT_FALSE(board.exists("/sys/clock"));
    }
    // The recording list is global too; it is left empty for later tests.
    reclist_reset();
  }
}

}  // namespace
