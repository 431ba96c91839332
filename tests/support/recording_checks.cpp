#include "support/recording_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace testing_support {

std::vector<std::string> check_recordings_play(const std::string& record_dir, bool with_gps) {
  const std::string bin = DASHCAM_BINARY_DIR;
  const auto recs = sim::list_recordings(record_dir);
  std::vector<std::string> names;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    names.push_back(r.name);
    const std::string path = record_dir + "/" + r.name;
    int status = 0;
    std::string playable = path;
    if (!r.complete) {
      EXPECT_EQ(&r, &recs.back()) << "only the newest recording may lack its index";
      const std::string rep = run_command(bin + "/tools/dashcam-repair --quiet " + path, &status);
      EXPECT_EQ(0, status) << rep;
      playable = path.substr(0, path.size() - 4) + ".repaired.mp4";
    }
    const std::string streams = run_command(
        "ffprobe -v error -show_entries stream=codec_name -of compact=p=0:nk=1 " + playable, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("h264\naac\n", streams);
    // Decoded on the file's own millisecond time base: on ffmpeg's default
    // 1/30 s grid, frames after a picture the camera skipped land half a tick
    // off and collide, which the null muxer reports as an error of the file.
    EXPECT_EQ("", run_command("ffmpeg -nostdin -v error -i " + playable + " -enc_time_base -1 -f null -", &status));
    EXPECT_EQ(0, status);
    if (playable != path) fs::remove(playable);
  }
  // Deletion goes by base name: a recording leaves whole or not at all.
  std::set<std::string> bases, media;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(record_dir, ec)) {
    const std::string stem = e.path().stem().string(), ext = e.path().extension().string();
    if (ext == ".mp4") media.insert(stem);
    if (ext == ".mp4" || ext == ".3gf" || ext == ".gps") bases.insert(stem);
  }
  EXPECT_EQ(bases, media) << "side files left without their recording";
  for (const auto& b : media) {
    EXPECT_TRUE(fs::exists(record_dir + "/" + b + ".3gf")) << b;
    if (with_gps) {
      EXPECT_TRUE(fs::exists(record_dir + "/" + b + ".gps")) << b;
    }
  }
  return names;
}

KeptOnFailure::KeptOnFailure(const std::string& tag) {
  std::string templ = (fs::temp_directory_path() / ("dashcam-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

KeptOnFailure::~KeptOnFailure() {
  if (dir_.empty()) return;
  if (testing::Test::HasFailure()) {
    std::printf("board kept for study: %s/board\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace testing_support
