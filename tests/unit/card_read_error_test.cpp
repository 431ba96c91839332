// The simulated card's read errors: one read of a file on the card by the
// named thread fails with EIO, after the reads it lets through first; other
// threads, files elsewhere and every read after it are not touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/host_card_read_error.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

class CardReadError : public ::testing::Test {
 protected:
  void SetUp() override {
    board.write(platform::kCardReadErrorFile, std::string(platform::kCardReadErrorSize, '\0'));
    board.mkdirs("/mnt/mmc/Torvanix/Record");
    board.write("/mnt/mmc/Torvanix/Record/a.mp4", "recording");
    board.write("/mnt/nand/System/nandlog.log", "log");
    platform::card_read_error_attach();
    ASSERT_EQ(0, ::prctl(PR_GET_NAME, me));
    card_fd = ::open(board.path("/mnt/mmc/Torvanix/Record/a.mp4").c_str(), O_RDONLY);
    nand_fd = ::open(board.path("/mnt/nand/System/nandlog.log").c_str(), O_RDONLY);
    ASSERT_GE(card_fd, 0);
    ASSERT_GE(nand_fd, 0);
  }
  void TearDown() override {
    platform::card_read_error_detach();
    ::close(card_fd);
    ::close(nand_fd);
  }
  // errno of a one-byte read of fd, 0 when it succeeded.
  static int read_errno(int fd) {
    char c;
    errno = 0;
    return ::pread(fd, &c, 1, 0) == 1 ? 0 : errno;
  }

  TempBoard board;
  char me[16] = {};
  int card_fd = -1, nand_fd = -1;
};

TEST_F(CardReadError, OnlyTheNamedReadersReadOfACardFileFailsOnceAfterItsReadsLetThrough) {
  EXPECT_FALSE(platform::card_read_error_arm(board.root(), "a-name-too-long-for-a-thread", 0));
  ASSERT_TRUE(platform::card_read_error_arm(board.root(), me, 2));
  // Another thread, and a file off the card: untouched, nothing counted.
  int other = -1;
  std::thread([&] {
    ::prctl(PR_SET_NAME, "other-reader");
    other = read_errno(card_fd);
  }).join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(0, read_errno(nand_fd));
  EXPECT_EQ(0, read_errno(card_fd));
  EXPECT_EQ(0, read_errno(card_fd));
  EXPECT_TRUE(platform::card_read_error_waits(board.root()));
  EXPECT_EQ(EIO, read_errno(card_fd));
  EXPECT_FALSE(platform::card_read_error_waits(board.root()));
  EXPECT_EQ(0, read_errno(card_fd));
  char buf[4];
  EXPECT_EQ(4, ::read(card_fd, buf, sizeof buf));
}

}  // namespace
