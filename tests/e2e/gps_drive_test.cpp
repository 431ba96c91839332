// A drive with the GPS receiver on the simulated board: the recordings'
// .gps side files hold one tagged block a second over the recording's time,
// driving faster than the speed alert makes an event recording, the speed
// in the picture follows the car, and the battery clock is put right.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/gps_feed.h"
#include "sim/recordings.h"
#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

struct Block {
  std::uint64_t tag;
  std::string text;
};

std::vector<Block> gps_blocks(const std::string& text) {
  std::vector<Block> out;
  std::size_t start = 0;
  while (start < text.size() && text[start] == '[') {
    const std::size_t close = text.find(']', start);
    if (close == std::string::npos) break;
    const std::string tag = text.substr(start, close + 1 - start);
    std::size_t next = text.find("]$GPRMC,", close + 1);
    next = next == std::string::npos ? text.size() : text.rfind('[', next);
    out.push_back({std::stoull(tag.substr(1)), text.substr(start, next - start)});
    start = next;
  }
  return out;
}

double duration_s(const std::string& path) {
  int status = 0;
  return std::atof(run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path, &status).c_str());
}

// The luma of a small rectangle of the frame at t seconds.
std::string crop(const std::string& path, double t, int x, int y, int w, int h) {
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -ss %.2f -i %s -frames:v 1 -vf format=gray,crop=%d:%d:%d:%d -f rawvideo -pix_fmt gray -",
                t, path.c_str(), w, h, x, y);
  int status = 0;
  return run_command(cmd, &status, false);
}

long distance(const std::string& a, const std::string& b) {
  long sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  }
  return sum;
}

std::string knots(int kmh) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ",%.3f,", sim::kmh_to_knots(kmh));
  return buf;
}

TEST(GpsDrive, SideFilesOverSpeedEventOverlayAndClock) {
  std::string templ = (fs::temp_directory_path() / "dashcam-gps-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  // Small pictures (720x480) keep the camera light. The battery and system
  // clocks start an hour behind GPS time.
  std::ofstream(dir + "/scenario.txt") << "config ImageSetting=4\n"
                                          "config NormalRecordTime=1\n"
                                          "config EventRecordTime=1\n"
                                          "config SpeedUnit=0\n"
                                          "config SpeedAlert=0\n"
                                          "config kmLimit=100\n"
                                          "language Eng\n"
                                          "gps on\n"
                                          "clock behind 1h\n"
                                          "at 0s power on\n"
                                          "at 0s drive 47\n"
                                          "at 50s drive 112\n"
                                          "at 85s cut\n"
                                          "at 86s end\n"
                                          "expect recordings N >= 1\n"
                                          "expect recordings E >= 1\n"
                                          "expect board recorder: rtc set to\n";
  int status = 0;
  const std::string out = run_command(
      kBin + "/sim/dashcam-sim --quiet --scenario " + dir + "/scenario.txt --board " + root, &status);
  ASSERT_EQ(status, 0) << out << "\nboard kept in " << root;

  // The clock was set from GPS time (the PC's clock), give or take the age
  // of the block it came from.
  const long long rtc = std::stoll(read_file(root + "/sys/rtc"));
  EXPECT_GE(rtc, -5) << "board kept in " << root;
  EXPECT_LE(rtc, 1);

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  std::string event_file;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    std::string path = record + "/" + r.name;
    const std::string base = path.substr(0, path.size() - 4);
    if (!r.complete) {
      // Cut off by the battery: it plays once repaired.
      const std::string rep = run_command(kBin + "/tools/dashcam-repair --quiet " + path, &status);
      ASSERT_EQ(status, 0) << rep;
      path = base + ".repaired.mp4";
    }
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + path + " -enc_time_base -1 -f null -", &status), "");
    const double dur = duration_s(path);
    ASSERT_GT(dur, 1.0);
    if (r.category == 'E') event_file = path;

    // One block a second over the recording's span. A block is stamped at
    // most 3 s before it arrived (after a gap), its tag mixes the stamp's
    // second with the arrival's milliseconds (1 s), and the block pending
    // when the file before closed opens this one (1 s); at the end the
    // recording thread takes a block with the frame it is writing.
    const std::string text = read_file(base + ".gps");
    const auto blocks = gps_blocks(text);
    ASSERT_FALSE(blocks.empty()) << "board kept in " << root;
    std::string joined;
    std::uint64_t last = 0;
    const auto start = static_cast<std::uint64_t>(testing_support::recording_name_ms(r.name));
    for (const auto& b : blocks) {
      EXPECT_GT(b.tag, last);
      last = b.tag;
      EXPECT_GE(b.tag + 5000, start) << b.text;
      EXPECT_LE(b.tag, start + static_cast<std::uint64_t>(dur * 1000) + 3000) << b.text;
      EXPECT_EQ(b.text.find("]$GPRMC,"), b.text.find(']')) << b.text;
      joined += b.text;
    }
    EXPECT_EQ(joined, text) << "nothing but blocks";
    if (r.category == 'E') {
      // GPS ran all through the event recording: a block for every second.
      EXPECT_GE(static_cast<double>(blocks.size()), dur - 3) << "board kept in " << root;
      EXPECT_LE(static_cast<double>(blocks.size()), dur + 3);
      EXPECT_NE(text.find(knots(47)), std::string::npos) << "the seconds before the event";
      EXPECT_NE(text.find(knots(112)), std::string::npos) << "the over-speed";
    }
  }
  ASSERT_FALSE(event_file.empty()) << "board kept in " << root;

  // The speed in the picture: bottom right of a 720x480 picture, font scale
  // 1, 4 pixels from the edges; "47 KM/H" and "112 KM/H" are right-aligned,
  // so their last two digits share the cells x 673..683, y 468..474 (with the
  // box's border: 12 x 9 from 672, 467). The event recording starts 5 s
  // before the over-speed was seen, at 47 km/h; from 15 s on it is at 112.
  const double dur = duration_s(event_file);
  ASSERT_GE(dur, 17.0);
  const std::vector<std::string> slow = {crop(event_file, 0.5, 672, 467, 12, 9), crop(event_file, 2.0, 672, 467, 12, 9)};
  const std::vector<std::string> fast = {crop(event_file, 15.0, 672, 467, 12, 9),
                                         crop(event_file, dur - 2, 672, 467, 12, 9)};
  for (const auto& c : slow) ASSERT_EQ(c.size(), 108u);
  for (const auto& c : fast) ASSERT_EQ(c.size(), 108u);
  const long within = std::max(distance(slow[0], slow[1]), distance(fast[0], fast[1]));
  long between = -1;
  for (const auto& a : slow) {
    for (const auto& b : fast) {
      const long d = distance(a, b);
      if (between < 0 || d < between) between = d;
    }
  }
  // Other digits light and darken whole pixels of the box: far more than
  // the coding of an unchanged box moves them.
  EXPECT_GT(between, 3 * within + 500) << "within " << within << ", between " << between << "; board kept in "
                                       << root;

  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
