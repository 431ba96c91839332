// A small card fills while driving: the recorder keeps recording for more
// than ten minutes by deleting its oldest recordings; it never closes for
// lack of space, and every recording left plays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::all_logs;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

TEST(FullCard, OldestRecordingsMakeRoomForTenMinutesAndMore) {
  testing_support::KeptOnFailure tmp("full-card");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR
                                             "/sim/scenarios/storage_full_card.txt --board " + root,
                                      &status);
  if (status == 2 && out.find("dashcam-sim: card:") != std::string::npos) GTEST_SKIP() << out;
  ASSERT_EQ(0, status) << out;

  // Files opened during the drive: one a minute for more than ten minutes.
  const std::string console = read_file(root + "/run/recorder.log");
  std::vector<std::string> opened;
  const std::regex open_re("OPEN FILE (\\d{8}_\\d{6}_[NEPM])");
  for (std::sregex_iterator it(console.begin(), console.end(), open_re), end; it != end; ++it) {
    opened.push_back((*it)[1]);
  }
  ASSERT_GE(opened.size(), 11u) << console;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto left = testing_support::check_recordings_play(record, true);
  // The card filled: the first recordings made room for the later ones.
  EXPECT_LT(left.size(), opened.size());
  EXPECT_FALSE(fs::exists(record + "/" + opened.front() + ".mp4"));
  EXPECT_TRUE(fs::exists(record + "/" + opened.back() + ".mp4"));
  EXPECT_NE(std::string::npos, console.find("remove0 /mnt/mmc/Torvanix/Record/" + opened.front()));
  // Never out of space, never closed for the card, never unable to delete.
  const std::string logs = all_logs(root + "/mnt/mmc/Torvanix/System") + all_logs(root + "/mnt/nand/System");
  for (const char* code : {"EOUT0-3", "EOUT[EROFS]", "EOUT9-0", "EOUT5-2", "EOUT2-1-3", "EOUT2-2-3", "EOUT3-8"}) {
    EXPECT_EQ(std::string::npos, logs.find(code)) << code << "\n" << logs;
  }
}

}  // namespace
