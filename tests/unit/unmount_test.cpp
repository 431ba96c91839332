// A lazily unmounted card or NAND is out of the recorder's reach until the
// board boots again, as on the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/log.h"
#include "platform/platform.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

TEST(Unmount, PathsUnderAnUnmountedPointFailWithENOENT) {
  TempBoard board;
  board.write("/mnt/mmc/Torvanix/Config/config.ini", "VOLUME=50\n");
  board.write("/mnt/nand/System/system_language", "Eng\n");
  ASSERT_TRUE(platform::exists("/mnt/mmc/Torvanix/Config/config.ini"));

  // The board's umount notes the mount point; the recorder reads the note.
  board.write("/run/unmounted", "/mnt/mmc\n");
  platform::set_board_root(board.root());
  errno = 0;
  EXPECT_EQ(platform::open("/mnt/mmc/Torvanix/Config/config.ini", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::open("/mnt/mmc/Torvanix/new.mp4", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::mkdir("/mnt/mmc/Torvanix/Record2", 0755), -1);
  EXPECT_FALSE(platform::exists("/mnt/mmc"));
  // A log line for the card reaches the console only.
  log_write(LogDest::SD, "after the unmount\n");
  EXPECT_EQ(board.all_sd_logs().find("after the unmount"), std::string::npos);
  // Neighbours that only share the prefix, and the other mount, stay.
  board.write("/mnt/mmcx", "x");
  EXPECT_TRUE(platform::exists("/mnt/mmcx"));
  EXPECT_TRUE(platform::exists("/mnt/nand/System/system_language"));

  // The recorder's own unmount of NAND.
  EXPECT_EQ(platform::umount("/mnt/nand"), 0);
  EXPECT_FALSE(platform::exists("/mnt/nand/System/system_language"));
  EXPECT_EQ(platform::umount("/mnt/other"), -1);

  // The next boot: everything is back, the files untouched.
  board.write("/run/unmounted", "");
  platform::set_board_root(board.root());
  EXPECT_TRUE(platform::exists("/mnt/mmc/Torvanix/Config/config.ini"));
  EXPECT_TRUE(platform::exists("/mnt/nand/System/system_language"));
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/new.mp4"));
}

}  // namespace
