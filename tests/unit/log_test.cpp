#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/globals.h"
#include "core/log.h"
#include "platform/platform.h"
#include "support/scoped_tz.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

class LogTest : public ::testing::Test {
 protected:
  // closeapp_flag decides where log_card writes, so a reason left by another test would send
  // entries to the wrong medium.
  void SetUp() override { closeapp_flag = 0; }
  void TearDown() override { closeapp_flag = 0; }
  TempBoard board;
};

TEST_F(LogTest, EntryIsPrefixMessageAndCrLf) {
  platform::ManualClock clock(local_epoch_ms(2024, 1, 31, 9, 5, 7));
  ClockScope scope(&clock);
  log_write(LogDest::SD, "Start_System\n");
  // The message keeps its own newline and the writer adds CR LF after it, so an entry ends in
  // "\n\r\n".
  EXPECT_EQ(board.sd_log("20240131"), "[09:05:07]Start_System\n\r\n");
  log_write(LogDest::NAND, "[%s:%d]EOUT%d-%d\n", "f", 3, 0, 12);
  EXPECT_EQ(board.nand_log("20240131"), "[09:05:07][f:3]EOUT0-12\n\r\n");
}

// The fault handler's entries take no time-zone lock: they are stamped from
// the offsets the latest ordinary entry saw, and must read the same.
TEST_F(LogTest, FaultEntriesAreStampedLikeOrdinaryOnes) {
  const struct {
    const char* tz;
    int y, mo, d, h, mi, s;
    const char* day;
    const char* stamp;
  } cases[] = {
      {"UTC0", 2024, 1, 31, 9, 5, 7, "20240131", "[09:05:07]"},
      {"KST-9", 2024, 2, 29, 23, 59, 58, "20240229", "[23:59:58]"},  // leap day, ahead of UTC
      {"EST5EDT,M3.2.0,M11.1.0", 2023, 12, 31, 21, 30, 0, "20231231", "[21:30:00]"},  // behind UTC, across its midnight
      {"EST5EDT,M3.2.0,M11.1.0", 2024, 7, 4, 0, 0, 1, "20240704", "[00:00:01]"},     // summer time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.day);
    // The zone must be set before local_epoch_ms is called below, because the same local time is a
    // different instant in each zone.
    testing_support::ScopedTz tz(c.tz);
    board.remove("/mnt/nand/System");
    // The folder is made again after it is cleared, since the log writer does not create missing
    // folders.
    board.mkdirs("/mnt/nand/System");
    platform::ManualClock clock(local_epoch_ms(c.y, c.mo, c.d, c.h, c.mi, c.s));
    ClockScope scope(&clock);
    // The order matters: this entry refreshes the offsets for the new zone. If the fault entry
    // came first, it would be stamped with those of the previous row.
    log_write(LogDest::NAND, "ordinary\n");
    log_write_from_fault(LogDest::NAND, "caught %s\n", "SIGSEGV");
    EXPECT_EQ(board.nand_log(c.day), std::string(c.stamp) + "ordinary\n\r\n" + c.stamp + "caught SIGSEGV\n\r\n");
  }
}

// A fault in the middle of an entry leaves the log lock with the faulting
// thread: the handler gives it back, so that the others still log; a lock
// held by another thread is left alone.
TEST_F(LogTest, OnlyTheHoldersLockIsGivenBack) {
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  // Taking the mutex directly puts this thread in the state of one that faulted in the middle of
  // an entry.
  ASSERT_EQ(pthread_mutex_lock(&log_write_flag_mutex), 0);
  std::thread([] { log_release_if_held(); }).join();
  EXPECT_EQ(pthread_mutex_trylock(&log_write_flag_mutex), EBUSY);  // still ours
  log_release_if_held();
  // The write comes from another thread, which would block forever, and the join with it, if the
  // lock were still held.
  std::thread([] { log_write(LogDest::SD, "after\n"); }).join();
  EXPECT_EQ(board.sd_log("20240501"), "[12:00:00]after\n\r\n");
}

TEST_F(LogTest, EntriesAroundMidnightLandInTwoDailyFiles) {
  platform::ManualClock clock(local_epoch_ms(2023, 12, 31, 23, 59, 59, 900));
  ClockScope scope(&clock);
  log_write(LogDest::SD, "before\n");
  // The file is chosen anew for each entry, so 200 ms between two writes are enough to change it.
  clock.advance_ms(200);  // 00:00:00.1
  log_write(LogDest::SD, "after\n");
  EXPECT_EQ(board.sd_log("20231231"), "[23:59:59]before\n\r\n");
  EXPECT_EQ(board.sd_log("20240101"), "[00:00:00]after\n\r\n");
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  const std::string text(3000, 'x');
  log_write(LogDest::NAND, "%s\n", text.c_str());
  EXPECT_EQ(board.nand_log("20240501"), "[12:00:00]" + text + "\n\r\n");
}

TEST_F(LogTest, ConcurrentWritersLeaveWholeEntries) {
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  const std::string a(700, 'a'), b(700, 'b');
  constexpr int kEach = 100;
  std::thread t1([&] {
    for (int i = 0; i < kEach; ++i) log_write(LogDest::SD, "%s\n", a.c_str());
  });
  std::thread t2([&] {
    for (int i = 0; i < kEach; ++i) log_write(LogDest::SD, "%s\n", b.c_str());
  });
  t1.join();
  t2.join();
  const std::string log = board.sd_log("20240501");
  const std::string ea = "[12:00:00]" + a + "\n\r\n", eb = "[12:00:00]" + b + "\n\r\n";
  // Checking the total size first shows that no byte was lost or added. An entry is 10 + 700 + 3 =
  // 713 bytes, so 200 of them make 142600.
  ASSERT_EQ(log.size(), kEach * (ea.size() + eb.size()));
  int na = 0, nb = 0;
  // The two writers may alternate in any order, but a whole entry of one of them must begin at
  // each position reached. An entry broken by the other writer matches neither text.
  for (size_t pos = 0; pos < log.size();) {
    if (log.compare(pos, ea.size(), ea) == 0) {
      ++na;
      pos += ea.size();
    } else if (log.compare(pos, eb.size(), eb) == 0) {
      ++nb;
      pos += eb.size();
    } else {
      FAIL() << "torn entry at offset " << pos;
    }
  }
  EXPECT_EQ(na, kEach);
  EXPECT_EQ(nb, kEach);
}

// An unmounted card: the entry reaches the console only, and nothing is
// made on the folder beneath the mount point. A mounted card whose System
// folder is gone (formatted, emptied on a PC) gets it back with the entry.
TEST_F(LogTest, UnmountedCardReachesConsoleOnlyAMissingSystemFolderIsMadeAgain) {
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  board.remove("/mnt/mmc/Torvanix/System");
  board.write("/run/unmounted", "/mnt/mmc\n");
  platform::set_board_root(board.root());  // the recorder reads the note after the board's umount
  log_write(LogDest::SD, "lost\n");
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/System"));
  EXPECT_FALSE(board.exists("/.unmounted"));

  board.write("/run/unmounted", "");
  platform::set_board_root(board.root());
  log_write(LogDest::SD, "Start_System\n");
  EXPECT_EQ(board.sd_log("20240501"),
            "[12:00:00]Start_System\n\r\n[12:00:00][log_write:1] card folders made again: Torvanix/System\n\r\n");
}

TEST_F(LogTest, CardStateChoiceFollowsTheCloseReason) {
  // Only the two reasons CLOSE_CHECKSD and CLOSE_SDEIO move the entries to NAND; a normal close
  // and a full card still log to SD.
  const struct {
    std::uint32_t flag;
    LogDest dest;
  } cases[] = {{0, LogDest::SD},
               {CLOSE_NORMAL, LogDest::SD},
               {CLOSE_NOSPACE, LogDest::SD},
               {CLOSE_CHECKSD, LogDest::NAND},
               {CLOSE_SDEIO, LogDest::NAND}};
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  for (const auto& c : cases) {
    closeapp_flag = c.flag;
    EXPECT_EQ(card_log_dest(), c.dest) << c.flag;
    log_card("flag %u\n", c.flag);
    const std::string& where = c.dest == LogDest::SD ? board.sd_log("20240501") : board.nand_log("20240501");
    // All rows add to the same daily files, so the newline is part of the search: without it "flag
    // 1" would also be found in "flag 16".
    EXPECT_NE(where.find("flag " + std::to_string(c.flag) + "\n"), std::string::npos) << c.flag;
  }
}

}  // namespace
