// The simulated board's supply: dips that end by themselves, and the unit's
// reserve counted from the moment the supply went.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sim/board.h"
#include "sim/supply.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

TEST(SimSupply, ADipEndsByItselfAndResetsTheReserve) {
  TempBoard board;
  sim::Supply supply(board.root(), 20000);
  supply.set(true, 1000);
  EXPECT_EQ(sim::read_pin(board.root(), 26), 1);
  supply.dip(5000, 1500);
  EXPECT_EQ(sim::read_pin(board.root(), 26), 0);
  EXPECT_FALSE(supply.present());
  EXPECT_FALSE(supply.step(6499));
  EXPECT_EQ(sim::read_pin(board.root(), 26), 0);
  EXPECT_TRUE(supply.step(6500));
  EXPECT_EQ(sim::read_pin(board.root(), 26), 1);
  EXPECT_TRUE(supply.present());
  EXPECT_FALSE(supply.step(7000));  // once
  EXPECT_FALSE(supply.reserve_spent(100000));
}

TEST(SimSupply, TheReserveLastsTheHoldUpFromWhenTheSupplyWent) {
  TempBoard board;
  sim::Supply supply(board.root(), 20000);
  const struct {
    std::uint64_t at;
    bool spent;
  } cases[] = {{10000, false}, {29999, false}, {30000, true}, {90000, true}};
  supply.set(false, 10000);
  supply.set(false, 15000);  // still gone: the reserve keeps counting from 10 s
  for (const auto& c : cases) EXPECT_EQ(supply.reserve_spent(c.at), c.spent) << c.at;
  supply.set(true, 40000);
  EXPECT_FALSE(supply.reserve_spent(90000));
}

// The board's loop may hold a clock reading taken a few milliseconds before
// an event took the supply away: that moment has spent none of the reserve.
TEST(SimSupply, AReadingFromBeforeTheSupplyWentSpendsNothing) {
  TempBoard board;
  sim::Supply supply(board.root(), 20000);
  supply.set(false, 10004);
  EXPECT_FALSE(supply.reserve_spent(10000));
  EXPECT_FALSE(supply.reserve_spent(10003));
  EXPECT_FALSE(supply.reserve_spent(30003));
  EXPECT_TRUE(supply.reserve_spent(30004));
  supply.set(true, 40000);
  supply.dip(50004, 1000);  // the same for a dip
  EXPECT_FALSE(supply.reserve_spent(50000));
}

TEST(SimSupply, AStallIsWrittenToTheBoardsWord) {
  TempBoard board;
  EXPECT_FALSE(sim::stall_card(board.root(), 5000));  // a board without the word
  board.write("/sys/card_stall", std::string(4, '\0'));
  ASSERT_TRUE(sim::stall_card(board.root(), 0x100001234ull));
  const std::string w = board.read("/sys/card_stall");
  ASSERT_EQ(w.size(), 4u);
  std::uint32_t word = 0;
  std::memcpy(&word, w.data(), 4);
  EXPECT_EQ(word, 0x1234u);  // the low 32 bits of the end
}

}  // namespace
