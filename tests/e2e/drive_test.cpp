// A drive on the simulated board: the recorder boots, captures from the
// simulated camera and records one-minute files that play.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

std::string all_logs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".log") all += read_file(e.path().string());
  }
  return all;
}

TEST(Drive, NormalFilesOfTheConfiguredLengthPlay) {
  std::string templ = (fs::temp_directory_path() / "dashcam-drive-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  std::ofstream(dir + "/scenario.txt") << "config ImageSetting=4\n"
                                          "config NormalRecordTime=1\n"
                                          "language Eng\n"
                                          "gps off\n"
                                          "at 0s power on\n"
                                          "at 155s cut\n"
                                          "at 156s end\n"
                                          "expect boots == 1\n"
                                          "expect recordings N >= 3\n";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + dir + "/scenario.txt --board " +
                                          root,
                                      &status);
  ASSERT_EQ(status, 0) << out;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  int complete = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    const std::string path = record + "/" + r.name;
    EXPECT_EQ(r.category, 'N');
    if (!r.complete) {
      // The file the battery cut: it must repair into a playable one.
      EXPECT_EQ(&r, &recs.back());
      const std::string rep = run_command(kBin + "/tools/dashcam-repair --quiet " + path, &status);
      EXPECT_EQ(status, 0) << rep;
      const std::string repaired = path.substr(0, path.size() - 4) + ".repaired.mp4";
      EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + repaired + " -f null -", &status), "");
      continue;
    }
    ++complete;
    const std::string streams = run_command(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0:nk=1 " + path,
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams, "h264\naac|8000|1\n");
    const std::string dur = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path, &status);
    const double d = std::atof(dur.c_str());
    // A file ends at the first key frame after its minute: one key-frame
    // interval (a second) at most, within a frame interval.
    EXPECT_GE(d, 60.0 - 1.0 / 30);
    EXPECT_LE(d, 61.0 + 1.0 / 30);
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + path + " -f null -", &status), "");
    EXPECT_EQ(status, 0);
  }
  EXPECT_GE(complete, 2);

  // Capture kept up all the way: no starvation, no frame gaps reported.
  const std::string logs = all_logs(root + "/mnt/mmc/Torvanix/System") + all_logs(root + "/mnt/nand/System");
  for (const char* code : {"EOUT0-3", "EOUT0-6", "EOUT0-12", "EOUT3-1", "EOUT3-2", "BB_BUFFER_GetFreeNode NULL"}) {
    EXPECT_EQ(logs.find(code), std::string::npos) << code << "\n" << logs;
  }
  EXPECT_NE(logs.find("Start_System"), std::string::npos);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
