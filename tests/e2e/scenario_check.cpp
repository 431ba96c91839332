// Runs one scenario of sim/scenarios on a fresh simulated board and checks
// what it left on the card: the scenario's own expect lines pass, every
// recording with its index has H.264 video and AAC audio and decodes without
// an error line, and every cut-off recording repairs into one that does.
// The board is kept when anything fails, for a person to look at.
//
// usage: scenario_check SCENARIO_FILE
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// Empty when the file plays; otherwise what is wrong with it.
std::string check_playable(const std::string& path) {
  int status = 0;
  const std::string streams = run_command(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &status);
  if (status != 0) return "ffprobe cannot read it: " + streams;
  if (streams.find("h264") == std::string::npos) return "no H.264 video (" + streams + ")";
  if (streams.find("aac") == std::string::npos) return "no AAC audio (" + streams + ")";
  const std::string duration =
      run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &status);
  if (std::atof(duration.c_str()) <= 0) return "no duration (" + duration + ")";
  // On the file's own time base (see support/recording_checks.cpp).
  const std::string errors =
      run_command("ffmpeg -nostdin -v error -i '" + path + "' -enc_time_base -1 -f null -", &status);
  if (status != 0 || !errors.empty()) return "decoding: " + errors;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scenario_check SCENARIO_FILE\n");
    return 2;
  }
  const std::string scenario = argv[1];
  std::string templ = (fs::temp_directory_path() / "dashcam-scenario-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string dir = templ, root = dir + "/board";
  int status = 0;
  const std::string out =
      run_command(kBin + "/sim/dashcam-sim --quiet --scenario '" + scenario + "' --board " + root, &status);
  std::fputs(out.c_str(), stdout);
  int failures = status != 0 ? 1 : 0;
  if (status != 0) std::printf("FAILED: dashcam-sim exited with %d\n", status);

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  for (const auto& r : recs) {
    const std::string path = record + "/" + r.name;
    std::string problem;
    if (r.complete) {
      problem = check_playable(path);
    } else {
      const std::string repaired = dir + "/" + r.name + ".repaired.mp4";
      const std::string rep =
          run_command(kBin + "/tools/dashcam-repair --quiet -o '" + repaired + "' '" + path + "'", &status);
      problem = status != 0 ? "cut off and the repair failed: " + rep : check_playable(repaired);
      if (!problem.empty()) problem = "(repaired) " + problem;
    }
    std::printf("%-28s %s\n", r.name.c_str(), problem.empty() ? "plays" : ("FAILED: " + problem).c_str());
    if (!problem.empty()) ++failures;
  }
  std::printf("%zu recordings checked\n", recs.size());
  if (failures > 0) {
    std::printf("board kept for inspection: %s\n", root.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
