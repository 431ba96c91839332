// A card that stops taking writes for longer than the frame buffer holds:
// the recording goes on once it takes them again, without a card verdict,
// a reset or a file that holds the gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "sim/recordings.h"
#include "support/process.h"
#include "support/recording_checks.h"

using testing_support::all_logs;
using testing_support::board_lines;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// The video frames' times of a recording (s), as ffprobe reads them.
std::vector<double> video_times(const std::string& path) {
  int status = 0;
  std::istringstream in(run_command(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "'", &status, false));
  std::vector<double> t;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) t.push_back(std::atof(line.c_str()));
  }
  std::sort(t.begin(), t.end());
  return t;
}

TEST(CardStallDrive, RecordingGoesOnWhenTheCardTakesWritesAgain) {
  testing_support::KeptOnFailure tmp("card-stall");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR
                                             "/sim/scenarios/storage_card_stall.txt --board " + root,
                                      &status);
  ASSERT_EQ(0, status) << out;

  const std::string board = read_file(root + "/run/board.log");
  const auto lines = board_lines(board);
  std::int64_t stall_end = -1;
  std::vector<std::int64_t> opened, fed;
  for (const auto& l : lines) {
    if (l.text.find("sim: scenario: card stall 45s") != std::string::npos) stall_end = l.ms + 45000;
    if (l.text.find("sim: recording opened: ") != std::string::npos) opened.push_back(l.ms);
    if (l.text.find("sim: watchdog fed") != std::string::npos) fed.push_back(l.ms);
  }
  ASSERT_GE(stall_end, 0) << board;
  ASSERT_EQ(opened.size(), 2u) << board;
  // Recording is back once the card takes writes: the recording thread
  // writes out what the buffer holds (at most 15 s of frames, paced 10 ms
  // every 6 frames: 15 x 38 / 6 x 10 ms, about 1 s, plus the writes), and
  // capture stores frames again from the next key frame (one a second).
  // Allowed twice that, for a loaded machine.
  const std::int64_t kKeyFrameInterval = 1000, kBacklog = 15 * 38 / 6 * 10 + 500;
  EXPECT_GT(opened[1], stall_end - 1000);
  EXPECT_LE(opened[1] - stall_end, 2 * (kKeyFrameInterval + kBacklog)) << board;
  // The watchdog went unfed only while the recording thread sat in the
  // card's write (a cycle of 10 s either side), and never long enough for
  // its 60 s: no reset, the unit booted once.
  std::int64_t longest = 0;
  for (size_t i = 1; i < fed.size(); ++i) longest = std::max(longest, fed[i] - fed[i - 1]);
  EXPECT_LE(longest, 45000 + 2 * 10000 + 1000);
  EXPECT_GT(longest, 30000) << "the recording thread sat in the card's write: its heartbeat stops";
  EXPECT_EQ(board.find("the board resets"), std::string::npos) << board;
  ASSERT_FALSE(fed.empty());
  EXPECT_GT(fed.back(), stall_end);

  // No card verdict: none of the lines and prompts of a failing card.
  const std::string sd = all_logs(root + "/mnt/mmc/Torvanix/System");
  const std::string logs = sd + all_logs(root + "/mnt/nand/System");
  for (const char* code : {"EOUT0-4", "EOUT0-5", "EOUT0-7", "EOUT0-8", "GetFreeNode NULL", "End System - 3", "End System - 4",
                           "End System - 6", "CHECKSD"}) {
    EXPECT_EQ(logs.find(code), std::string::npos) << code << "\n" << logs;
  }
  EXPECT_EQ(board.find("check_sd.wav"), std::string::npos);
  // The gap, once, in the SD log: from the first frame given back to the
  // key frame that ended it, the stall less what the buffer held.
  const size_t gap = sd.find("[video_get:8] frame buffer full for ");
  ASSERT_NE(gap, std::string::npos) << sd;
  EXPECT_EQ(sd.find("frame buffer full", gap + 40), std::string::npos) << sd;
  unsigned long long ms = 0;
  unsigned video = 0, audio = 0;
  ASSERT_EQ(std::sscanf(sd.c_str() + gap, "[video_get:8] frame buffer full for %llu ms: %u video and %u audio", &ms,
                        &video, &audio),
            3);
  EXPECT_GT(ms, 45000u - 16000u);
  EXPECT_LT(ms, 45000u + 2000u);
  EXPECT_NEAR(video, ms * 30 / 1000.0, ms * 30 / 1000.0 * 0.1);
  EXPECT_GT(audio, 0u);

  // Every file plays; none holds the gap (no picture more than a few frames
  // after the one before); the second starts at a key frame.
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  testing_support::check_recordings_play(record, false);
  const auto recs = sim::list_recordings(record);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    const auto t = video_times(record + "/" + r.name);
    ASSERT_GE(t.size(), 30u);
    double worst = 0;
    for (size_t i = 1; i < t.size(); ++i) worst = std::max(worst, t[i] - t[i - 1]);
    EXPECT_LT(worst, 0.5);
  }
  // The first file holds what came before the stall and what the buffer
  // took during it: 25 s and at most 15 s.
  EXPECT_GT(recs[0].duration_s, 25.0);
  EXPECT_LT(recs[0].duration_s, 25.0 + 15.0 + 1.0);
}

}  // namespace
