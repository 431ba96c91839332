// The board's clock set ahead and back while the recorder records: files of
// the configured length, sound with its picture, side files that keep
// filling, names in recording order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/recordings.h"
#include "storage/side_file_reader.h"
#include "support/process.h"
#include "support/recording_checks.h"

using testing_support::all_logs;
using testing_support::read_file;
using testing_support::recording_name_ms;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;
constexpr double kAudioFrame = 1024.0 / 8000;  // s, the slower track's frame
constexpr double kVideoFrame = 1.0 / 30;
constexpr double kKeyFrameInterval = 1.0;  // a key frame a second
constexpr double kMs = 0.001;

struct Track {
  double start = 0, duration = 0;
};

Track probe(const std::string& path, const char* which) {
  int status = 0;
  const std::string out = run_command(std::string("ffprobe -v error -select_streams ") + which +
                                          " -show_entries stream=start_time,duration -of csv=p=0 '" + path + "'",
                                      &status, false);
  Track t;
  std::sscanf(out.c_str(), "%lf,%lf", &t.start, &t.duration);
  return t;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClockSteps, FilesKeepTheirLengthSoundItsPictureAndSideFilesTheirSamples) {
  testing_support::KeptOnFailure tmp("clock-steps");
  ASSERT_FALSE(tmp.dir().empty());
  const std::string root = tmp.dir() + "/board";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR
                                             "/sim/scenarios/recording_clock_steps.txt --board " + root,
                                      &status);
  ASSERT_EQ(0, status) << out;

  // Each step met once by each stream, and logged once each.
  const std::string sd = all_logs(root + "/mnt/mmc/Torvanix/System");
  EXPECT_EQ(count(sd, "[GetVideoInterface:1]EOUT0-2-4"), 1u) << sd;
  EXPECT_EQ(count(sd, "[GetAudioInterface:2]EOUT0-2-4"), 1u) << sd;
  EXPECT_EQ(count(sd, "[GetVideoInterface:4]EOUT0-2-2"), 1u) << sd;
  EXPECT_EQ(count(sd, "[GetAudioInterface:3]EOUT0-2-2"), 1u) << sd;
  EXPECT_EQ(count(sd, "EOUT0-2-1"), 0u) << sd;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  testing_support::check_recordings_play(record, true);
  const auto recs = sim::list_recordings(record);
  ASSERT_EQ(recs.size(), 4u);  // no fragments
  // The first file holds the step ahead, the second the step back, the
  // third none: the drive's own measure of how sound and picture end.
  std::vector<double> end_lag;
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    SCOPED_TRACE(r.name);
    const std::string path = record + "/" + r.name;
    const std::string base = path.substr(0, path.size() - 4);
    const Track v = probe(path, "v"), a = probe(path, "a");
    const bool last = i + 1 == recs.size();
    // The configured minute, within a key-frame interval (the file ends at
    // the first key frame after it).
    if (!last) {
      EXPECT_GE(v.duration, 60.0 - kMs);
      EXPECT_LE(v.duration, 60.0 + kKeyFrameInterval + kVideoFrame + kMs);
    }
    // Sound starts with its picture (the first audio frame at or after the
    // key frame that opens the file) and ends with it.
    EXPECT_GE(a.start, -kMs);
    EXPECT_LE(a.start, kAudioFrame + kMs);
    EXPECT_LE(a.start + a.duration, v.duration + kAudioFrame + kMs);
    end_lag.push_back(v.duration - (a.start + a.duration));
    // The names follow each other in recording order, a file apart.
    if (i > 0) {
      const std::int64_t gap = recording_name_ms(r.name) - recording_name_ms(recs[i - 1].name);
      EXPECT_GE(gap, static_cast<std::int64_t>((recs[i - 1].duration_s - 2) * 1000)) << recs[i - 1].name;
      EXPECT_LE(gap, static_cast<std::int64_t>((recs[i - 1].duration_s + 2) * 1000)) << recs[i - 1].name;
    }
    // The side files keep filling: ten accelerometer records a second over
    // the file, and one GPS block a second, each tagged within the file's
    // time as its name gives it.
    const std::string g3 = read_file(base + ".3gf");
    Accel3gfFile acc;
    EXPECT_EQ(read_3gf({reinterpret_cast<const std::uint8_t*>(g3.data()), g3.size()}, &acc), 0);
    EXPECT_GE(acc.records.size(), static_cast<size_t>((v.duration - 2) * 10));
    EXPECT_LE(acc.records.size(), static_cast<size_t>((v.duration + 2) * 10));
    if (!acc.records.empty()) {
      EXPECT_LE(acc.records.back().offset_ms, (v.duration + 1) * 1000);
    }
    GpsFile gps;
    read_gps(read_file(base + ".gps"), &gps);
    EXPECT_GE(gps.blocks.size(), static_cast<size_t>(v.duration - 3));
    for (const auto& b : gps.blocks) {
      const std::int64_t at = static_cast<std::int64_t>(b.tag_ms) - recording_name_ms(r.name);
      EXPECT_GE(at, -2000) << b.tag_ms;
      EXPECT_LE(at, static_cast<std::int64_t>((v.duration + 2) * 1000)) << b.tag_ms;
    }
  }
  // A step changes nothing in how sound and picture line up: the files
  // that held one end as the file without one does, within a sound frame.
  ASSERT_GE(end_lag.size(), 3u);
  EXPECT_NEAR(end_lag[0], end_lag[2], kAudioFrame + kMs);
  EXPECT_NEAR(end_lag[1], end_lag[2], kAudioFrame + kMs);
}

}  // namespace
