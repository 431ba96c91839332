// The card's folders made again where a format, a PC or a new card left
// them out, and never on the folder beneath an unmounted card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/bb_ff.h"
#include "core/card_folders.h"
#include "core/globals.h"
#include "platform/platform.h"
#include "record/recording_file.h"
#include "storage/side_files.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

TEST(CardFolders, MadeWhereMissingNeverOnAnUnmountedCard) {
  TempBoard board;
  board.remove("/mnt/mmc/Torvanix");
  std::string made;
  EXPECT_EQ(4, card_folders_make(&made));
  EXPECT_EQ("Torvanix Torvanix/Record Torvanix/System Torvanix/Config", made);
  for (const char* f : {"/mnt/mmc/Torvanix/Record", "/mnt/mmc/Torvanix/System", "/mnt/mmc/Torvanix/Config"}) {
    EXPECT_TRUE(board.exists(f)) << f;
  }
  EXPECT_EQ(0, card_folders_make());

  // After the board's lazy unmount the card's folder leads nowhere: nothing
  // is made, neither there nor anywhere else.
  board.remove("/mnt/mmc/Torvanix");
  board.write("/run/unmounted", "/mnt/mmc\n");
  platform::set_board_root(board.root());
  EXPECT_EQ(-1, card_folders_make());
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix"));
  EXPECT_FALSE(board.exists("/.unmounted"));
  const int fd = card_open("/mnt/mmc/Torvanix/Record/x.mp4", O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix"));
}

// Record/ deleted on a PC, or gone with a format, before a recording or its
// side file opens: the open makes it again instead of failing (which ended
// the recording thread and rebooted the camera, over and over).
TEST(CardFolders, RecordingAndSideFileOpensMakeRecordAgain) {
  TempBoard board;
  board.remove("/mnt/mmc/Torvanix/Record");
  recording_type = NORMAL_RECORDING_FILE;
  bb_ff.curr_fp = -1;
  ASSERT_EQ(0, qnd_open(&bb_ff, "/mnt/mmc/Torvanix/Record/20240301_120000"));
  ASSERT_GE(bb_ff.curr_fp, 0);
  EXPECT_TRUE(board.exists("/mnt/mmc/Torvanix/Record/20240301_120000_N.mp4"));
  ::close(bb_ff.curr_fp);
  bb_ff.curr_fp = -1;

  board.remove("/mnt/mmc/Torvanix/Record");
  ASSERT_EQ(0, open_3g(&bb_ff));
  EXPECT_TRUE(board.exists("/mnt/mmc/Torvanix/Record/20240301_120000_N.3gf"));
  close_3g(&bb_ff);
  recording_type = 0;

  const std::string sd = board.all_sd_logs();
  EXPECT_NE(std::string::npos, sd.find("[card_open:1] card folders made again: Torvanix/Record")) << sd;
  EXPECT_EQ(std::string::npos, board.all_nand_logs().find("EOUT")) << board.all_nand_logs();
}

}  // namespace
