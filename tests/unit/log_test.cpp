#include <gtest/gtest.h>

#include <thread>

#include "core/globals.h"
#include "core/log.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { closeapp_flag = 0; }
  void TearDown() override { closeapp_flag = 0; }
  TempBoard board;
};

TEST_F(LogTest, EntryIsPrefixMessageAndCrLf) {
  platform::ManualClock clock(local_epoch_ms(2024, 1, 31, 9, 5, 7));
  ClockScope scope(&clock);
  log_write(LogDest::SD, "Start_System\n");
  EXPECT_EQ(board.sd_log("20240131"), "[09:05:07]Start_System\n\r\n");
  log_write(LogDest::NAND, "[%s:%d]EOUT%d-%d\n", "f", 3, 0, 12);
  EXPECT_EQ(board.nand_log("20240131"), "[09:05:07][f:3]EOUT0-12\n\r\n");
}

TEST_F(LogTest, EntriesAroundMidnightLandInTwoDailyFiles) {
  platform::ManualClock clock(local_epoch_ms(2023, 12, 31, 23, 59, 59, 900));
  ClockScope scope(&clock);
  log_write(LogDest::SD, "before\n");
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
  ASSERT_EQ(log.size(), kEach * (ea.size() + eb.size()));
  int na = 0, nb = 0;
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

TEST_F(LogTest, MissingMediumReachesConsoleOnlyAndNeverCreatesFolders) {
  platform::ManualClock clock(local_epoch_ms(2024, 5, 1, 12, 0, 0));
  ClockScope scope(&clock);
  board.remove("/mnt/mmc/Torvanix/System");
  log_write(LogDest::SD, "lost\n");
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/System"));
}

TEST_F(LogTest, CardStateChoiceFollowsTheCloseReason) {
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
    EXPECT_NE(where.find("flag " + std::to_string(c.flag) + "\n"), std::string::npos) << c.flag;
  }
}

}  // namespace
