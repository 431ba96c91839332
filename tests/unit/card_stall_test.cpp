// The simulated card's stall gate: a write to a file on the card waits
// while the board's stall word says so; nothing else ever waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/host_card_stall.h"
#include "platform/platform.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

std::uint64_t mono_ms() { return platform::RealClock().mono_ms(); }

class CardStall : public ::testing::Test {
 protected:
  void SetUp() override {
    board.write("/sys/card_stall", std::string(4, '\0'));
    board.mkdirs("/mnt/mmc/Torvanix/Record");
    board.write("/mnt/mmc/Torvanix/Record/a.mp4", "");
    board.write("/mnt/nand/System/nandlog.log", "");
    // The board's side of the word, as the simulator writes it.
    const int fd = ::open(board.path("/sys/card_stall").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    word = static_cast<std::uint32_t*>(map);
    platform::card_stall_attach();
    card_fd = ::open(board.path("/mnt/mmc/Torvanix/Record/a.mp4").c_str(), O_WRONLY);
    nand_fd = ::open(board.path("/mnt/nand/System/nandlog.log").c_str(), O_WRONLY);
    ASSERT_GE(card_fd, 0);
    ASSERT_GE(nand_fd, 0);
  }
  void TearDown() override {
    platform::card_stall_detach();
    ::close(card_fd);
    ::close(nand_fd);
    if (word != nullptr) ::munmap(word, 4);
  }
  void stall_until(std::uint64_t mono_end_ms) {
    __atomic_store_n(word, platform::card_stall_word(mono_end_ms), __ATOMIC_RELAXED);
  }
  // How long the gate held a write to fd (ms).
  std::uint64_t held_ms(int fd) {
    const std::uint64_t t0 = mono_ms();
    platform::card_stall_gate(fd);
    return mono_ms() - t0;
  }

  TempBoard board;
  std::uint32_t* word = nullptr;
  int card_fd = -1;
  int nand_fd = -1;
};

TEST_F(CardStall, AWriteToTheCardWaitsUntilTheStallEnds) {
  constexpr std::uint64_t kStallMs = 300;
  const std::uint64_t start = mono_ms();
  stall_until(start + kStallMs);
  platform::card_stall_gate(card_fd);
  // The end is in whole milliseconds: the write may go 1 ms early at most.
  EXPECT_GE(mono_ms() - start + 1, kStallMs);
}

TEST_F(CardStall, TheBoardMayMoveTheEndOnMeanwhile) {
  const std::uint64_t start = mono_ms();
  stall_until(start + 100);
  std::thread board_side([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stall_until(start + 400);
  });
  platform::card_stall_gate(card_fd);
  board_side.join();
  EXPECT_GE(mono_ms() - start + 1, 400u);
}

TEST_F(CardStall, NothingWaitsOutsideAStallOrOffTheCard) {
  // A long stall: a write that waited for it would take a minute.
  constexpr std::uint64_t kLongStallMs = 60000;
  const struct {
    const char* what;
    std::int64_t stall_end_from_now_ms;  // 0: no stall
    bool card;
  } cases[] = {
      {"no stall, card", 0, true},
      {"stall over, card", -5000, true},
      {"stall on, NAND", static_cast<std::int64_t>(kLongStallMs), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stall_end_from_now_ms == 0) {
      __atomic_store_n(word, 0u, __ATOMIC_RELAXED);
    } else {
      stall_until(static_cast<std::uint64_t>(static_cast<std::int64_t>(mono_ms()) + c.stall_end_from_now_ms));
    }
    EXPECT_LT(held_ms(c.card ? card_fd : nand_fd), kLongStallMs / 2);
  }
  __atomic_store_n(word, 0u, __ATOMIC_RELAXED);
}

TEST_F(CardStall, ABoardWithoutTheWordNeverStalls) {
  platform::card_stall_detach();
  board.remove("/sys/card_stall");
  platform::card_stall_attach();
  stall_until(mono_ms() + 60000);  // the old file's word, no longer looked at
  EXPECT_LT(held_ms(card_fd), 30000u);
}

}  // namespace
