// scripts/drive as a new user runs it, twice: each drive keeps its own board
// folder, the newest is reachable as out/drive, and every command the
// summary suggests works after either drive, run again too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/recordings.h"
#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;
const std::string kSource = DASHCAM_SOURCE_DIR;

// A short drive: one recording, cut off by the battery five seconds in.
const char* const kScenario =
    "config ImageSetting=4\n"
    "config NormalRecordTime=1\n"
    "at 0s power on\n"
    "at rec+5s cut\n"
    "at rec+6s end\n";

// The camera's recordings in a Record folder: the repaired copies the
// suggested commands write beside them left out.
std::vector<sim::Recording> camera_recordings(const std::string& board) {
  std::vector<sim::Recording> out;
  for (const auto& r : sim::list_recordings(board + "/mnt/mmc/Torvanix/Record")) {
    if (r.name.find(".repaired.") == std::string::npos) out.push_back(r);
  }
  return out;
}

// The commands under "what to try next": the text after each line's label.
std::vector<std::string> suggested_commands(const std::string& out) {
  std::vector<std::string> commands;
  const size_t from = out.find("=== what to try next");
  if (from == std::string::npos) return commands;
  std::istringstream in(out.substr(from));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const size_t colon = line.find(":  ");
    if (colon == std::string::npos) continue;
    std::string command = line.substr(line.find_first_not_of(' ', colon + 1));
    command = command.substr(0, command.find("   #"));
    commands.push_back(command);
  }
  return commands;
}

TEST(DriveScript, TwoDrivesKeepTheirCardsAndTheSuggestedCommandsWorkEachTime) {
  testing_support::KeptOnFailure tmp("drive-script");
  const std::string outdir = tmp.dir() + "/out", scenario = tmp.dir() + "/scenario.txt";
  std::ofstream(scenario) << kScenario;
  std::vector<std::string> boards;
  for (int drive = 0; drive < 2; ++drive) {
    SCOPED_TRACE("drive " + std::to_string(drive + 1));
    int status = 0;
    const std::string out = run_command("cd " + kSource + " && scripts/drive --bin " + kBin + " --out " + outdir +
                                            " --scenario " + scenario + " 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << out;
    // The newest drive by its fixed name, a folder of its own.
    std::error_code ec;
    const fs::path newest = fs::canonical(outdir + "/drive", ec);
    ASSERT_FALSE(ec) << out;
    EXPECT_EQ(newest.parent_path(), fs::canonical(outdir + "/drives"));
    for (const auto& b : boards) EXPECT_NE(newest.string(), b);
    boards.push_back(newest.string());
    EXPECT_EQ(fs::canonical(outdir + "/board"), newest) << "the old fixed name leads there too";
    // Every drive's recordings are still there, and play.
    for (const auto& b : boards) {
      const auto recs = camera_recordings(b);
      ASSERT_EQ(recs.size(), 1u) << b;
      EXPECT_FALSE(recs[0].complete) << b;
    }
    // The console told what a driver would notice, not the developer's counts.
    EXPECT_NE(out.find("recording opened: "), std::string::npos) << out;
    EXPECT_NE(out.find("recording cut off: "), std::string::npos) << out;
    EXPECT_EQ(out.find("watchdog fed"), std::string::npos) << out;
    EXPECT_EQ(out.find("LEDs:"), std::string::npos) << out;
    EXPECT_EQ(out.find("peak memory"), std::string::npos) << out;
    const auto commands = suggested_commands(out);
    std::set<std::string> kinds;
    for (const auto& c : commands) {
      if (c.find("dashcam-repair") != std::string::npos) kinds.insert("repair");
      if (c.find("dashcam-export") != std::string::npos) kinds.insert(c.find("--html") != std::string::npos ? "report" : "export");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"repair", "export", "report"})) << out;
    for (const auto& c : commands) {
      if (c.find("dashcam-repair") == std::string::npos && c.find("dashcam-export") == std::string::npos) continue;
      for (int again = 0; again < 2; ++again) {
        const std::string result = run_command("cd " + kSource + " && " + c, &status);
        EXPECT_EQ(status, 0) << "run " << again + 1 << ": " << c << "\n" << result;
      }
    }
    EXPECT_TRUE(fs::exists(newest / "report" / "dashcam-report.html"));
    // The repaired copy the suggestions play lies beside the cut-off one and plays.
    const auto recs = camera_recordings(newest.string());
    ASSERT_FALSE(recs.empty());
    const std::string repaired =
        newest.string() + "/mnt/mmc/Torvanix/Record/" + recs[0].name.substr(0, recs[0].name.size() - 4) + ".repaired.mp4";
    EXPECT_NE(out.find("ffplay " + repaired), std::string::npos) << out;
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + repaired + " -enc_time_base -1 -f null -", &status), "");
  }
}

}  // namespace
