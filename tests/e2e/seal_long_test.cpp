// A sealed drive on a small card (an event, a power cut in the middle of it
// and a second boot, the oldest recording deleted to make room) checks out
// clean with dashcam-verify; then a PC edits one file and removes one
// recording from the middle, and dashcam-verify finds and names both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cut_completion_checks.h"
#include "sim/recordings.h"
#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

TEST(SealedDrive, VerifiesCleanThenAnEditAndARemovalOnAPcAreFoundAndNamed) {
  testing_support::KeptOnFailure tmp("sealed-drive");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR
                                             "/sim/scenarios/seal_drive.txt --board " + root,
                                      &status);
  if (status == 2 && out.find("dashcam-sim: card:") != std::string::npos) GTEST_SKIP() << out;
  ASSERT_EQ(0, status) << out;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  ASSERT_EQ(recs.size(), 3u) << out;
  for (const auto& r : recs) {
    EXPECT_EQ(cut_completion_checks::playback_problem(record + "/" + r.name), "") << r.name;
  }
  const std::string card = root + "/mnt/mmc";
  const std::string verify = kBin + "/tools/dashcam-verify -q " + card;
  const std::string clean = run_command(verify, &status);
  EXPECT_EQ(status, 0) << clean;
  for (const char* says : {"completed after a power cut", "camera started (boot 2)", "deleted oldest first",
                           "3 recordings: 3 unaltered"}) {
    EXPECT_NE(clean.find(says), std::string::npos) << says << " in\n" << clean;
  }
  EXPECT_EQ(clean.find("REMOVED"), std::string::npos) << clean;

  // Oldest first: normal, the event, the normal recording of the second boot.
  ASSERT_EQ(recs[1].category, 'E');
  const std::string edited = recs[2].name;  // NAME.mp4
  const std::string event = recs[1].name.substr(0, 17);
  {
    const int fd = ::open((record + "/" + edited).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 100000), 1);
    b ^= 0x80;
    ASSERT_EQ(::pwrite(fd, &b, 1, 100000), 1);
    ::close(fd);
  }
  for (const char* ext : {".mp4", ".3gf", ".gps", ".seal"}) fs::remove(record + "/" + event + ext);
  const std::string found = run_command(verify, &status);
  EXPECT_EQ(status, 2) << found;
  EXPECT_NE(found.find(edited + " changed"), std::string::npos) << found;
  EXPECT_NE(found.find("REMOVED: 1 event recording (seal 3) between " + recs[0].name.substr(0, 17) + " and " +
                       recs[2].name.substr(0, 17)),
            std::string::npos)
      << found;
}

}  // namespace
