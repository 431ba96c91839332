// The board's card as a file system of its own: a card that turns read-only
// while the recorder records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// The card turns read-only 30 s into the run (the kernel lets it only once
// the recording's files are closed: at the end of the first one-minute file,
// or of the second); the recorder remounts it and the next recording is made
// on it.
TEST(Card, ReadOnlyCardIsRemountedAndRecordingGoesOn) {
  testing_support::KeptOnFailure tmp("card-ro");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  int status = 0;
  const std::string out = run_command(
      kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR "/sim/scenarios/storage_readonly_card.txt --board " +
          root,
      &status);
  if (status == 2 && out.find("dashcam-sim: card:") != std::string::npos) GTEST_SKIP() << out;
  ASSERT_EQ(0, status) << out;

  // The recorder remounted the card with the device it found, after the card
  // had turned read-only, and recorded on.
  const std::string board = read_file(root + "/run/board.log");
  const auto ro = board.find("sim: scenario: card readonly");
  const auto remount = board.find("recorder: remount /mnt/mmc from /dev/mmcblk0p1: ok");
  ASSERT_NE(std::string::npos, ro) << board;
  ASSERT_NE(std::string::npos, remount) << board;
  EXPECT_LT(ro, remount);
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto names = testing_support::check_recordings_play(record, false);
  ASSERT_GE(names.size(), 2u);
  EXPECT_NE(std::string::npos, board.find("sim: card read-only"));
  // The card is a plain folder again.
  EXPECT_FALSE(fs::exists(root + "/run/card.plain"));
}

TEST(Card, CardFilesStayAcrossRunsAndOversizedCardsAreRefused) {
  testing_support::KeptOnFailure tmp("card-keep");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  std::ofstream(tmp.dir() + "/layout.txt") << "language Eng\n";
  int status = 0;
  std::string out = run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + tmp.dir() +
                                    "/layout.txt --board " + root,
                                &status);
  ASSERT_EQ(0, status) << out;
  // What the card held before: a recording and a big file of the user's.
  const std::string rec = root + "/mnt/mmc/Torvanix/Record/20240101_000000_N.mp4";
  std::ofstream(rec) << "not really a recording";
  const auto stamp = fs::last_write_time(rec);
  std::ofstream(root + "/mnt/mmc/big.bin") << std::string(3 << 20, 'b');

  // It does not fit a 2 MB card: the run stops at once, the card untouched.
  std::ofstream(tmp.dir() + "/small.txt") << "card 2MB\nat 0s end\n";
  out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + tmp.dir() + "/small.txt --board " + root,
                    &status);
  if (status == 2 && out.find("mount rights") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(2, status) << out;
  EXPECT_NE(std::string::npos, out.find("dashcam-sim: card: the card's files do not fit")) << out;
  EXPECT_TRUE(fs::exists(root + "/mnt/mmc/big.bin"));
  EXPECT_TRUE(fs::exists(rec));

  // On an 8 MB card the files ride along and come back as they were.
  std::ofstream(tmp.dir() + "/card.txt") << "card 8MB\nat 0s end\n";
  out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + tmp.dir() + "/card.txt --board " + root, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ("not really a recording", read_file(rec));
  EXPECT_EQ(stamp, fs::last_write_time(rec));
  EXPECT_EQ(std::size_t{3} << 20, fs::file_size(root + "/mnt/mmc/big.bin"));
  EXPECT_FALSE(fs::exists(root + "/run/card.plain"));
}

}  // namespace
