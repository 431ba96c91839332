// What the camera covered of a drive with a battery cut and a second boot,
// as the simulator's summary says it, checked against the recordings as a
// player reads them (ffprobe on each file's index, the start-time box read
// here) and the board's own moments; then the card report's timeline of
// that drive in headless Chromium at a phone's width: the start-ups and the
// cut shaded and named where they were, nothing wider than the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "cut_completion_checks.h"
#include "support/headless_browser.h"
#include "support/process.h"
#include "tools/duration_text.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// One-minute files; the cut 70 s into the first recording (the second file
// of the boot some seconds old), power again 5 s later, the ignition off 160 s
// after that (three files in the second boot, the last closed by the
// shutdown).
constexpr const char* kScenario =
    "config ImageSetting=4\n"
    "config NormalRecordTime=1\n"
    "language Eng\n"
    "gps off\n"
    "at 0s        power on\n"
    "at rec+70s   cut\n"
    "at rec+75s   power on\n"
    "at rec+235s  end\n"
    "expect boots == 2\n";

// What the recorder promises of every drive, the bounds of this test.
// From each power on to the first picture in a file.
constexpr std::int64_t kStartUpMs = 5000;
// Between two files of a boot: the next begins at the key frame that closed
// the one before, so no picture is missing (a gap under a frame, 33 ms), and
// every AAC frame is in one of them (a gap of at most one, 128 ms).
constexpr std::int64_t kFrameMs = 33;
constexpr std::int64_t kAacFrameMs = 128;
// At the cut: what the recorder had not yet written, less than a key-frame
// interval (1 s).
constexpr std::int64_t kCutMs = 1000;
// Of the powered time, the share with video on the card: with the bounds
// above, 2 start-ups, 3 boundaries and a cut cost at most 11.1 s, under 5 %
// of this drive's 3:50 or so.
constexpr double kCoveredShare = 0.95;

// A line's time in the board's log ("2024-01-31 12:00:00.250 sim: ..."): the
// PC's local time, epoch ms.
std::vector<std::int64_t> log_times(const std::string& log, const std::string& text) {
  std::vector<std::int64_t> out;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    out.push_back(static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms);
  }
  return out;
}

// The start-time box: the local time of the first picture in ms, as if UTC
// (offset 40 + C of the file, C the size of the text box at 32).
std::int64_t start_time_box(const std::string& path) {
  const std::string head = read_file(path).substr(0, 1024);
  const auto be = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  const std::size_t c = be(32, 4);
  if (head.size() < 48 + c || head.compare(36 + c, 4, "sttm") != 0) return -1;
  return static_cast<std::int64_t>(be(40 + c, 8));
}

// The same moment on the PC's clock (the board's clock is the PC's here).
std::int64_t local_to_epoch_ms(std::int64_t local_ms) {
  const std::time_t guess = static_cast<std::time_t>(local_ms / 1000);
  std::tm tm{};
  gmtime_r(&guess, &tm);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);  // the local broken-down time back to epoch
  return static_cast<std::int64_t>(t) * 1000 + local_ms % 1000;
}

// A track as the file's index gives it to a player: the first sample, the
// last, and where that ends by the index, in ms of the file.
struct Track {
  bool any = false;
  double first_ms = 0, last_ms = 0, end_ms = 0;
};
Track track_of(const std::string& path, const char* stream) {
  int status = 0;
  const std::string out = run_command(std::string("ffprobe -v error -select_streams ") + stream +
                                          " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + path + "'",
                                      &status, false);
  Track t;
  double first = 1e18, last = -1e18, end = -1e18;
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t nl = std::min(out.find('\n', from), out.size());
    double pts = 0, dur = 0;
    if (std::sscanf(out.c_str() + from, "%lf,%lf", &pts, &dur) == 2) {
      t.any = true;
      first = std::min(first, pts * 1000);
      last = std::max(last, pts * 1000);
      end = std::max(end, (pts + dur) * 1000);
    }
    from = nl + 1;
  }
  t.first_ms = first;
  t.last_ms = last;
  t.end_ms = end;
  return t;
}

struct File {
  std::string name;
  std::int64_t begin = 0;  // first picture, epoch ms
  std::int64_t video_end = 0, audio_begin = 0, audio_end = 0;
};

double seconds_of(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

constexpr const char* kTimeline = R"JS(
(() => {
  const t = document.querySelector('section.timeline');
  return {
    inner: innerWidth, scroll: document.documentElement.scrollWidth,
    gaps: t ? [...t.querySelectorAll('.tl-gap')].map(g => ({kind: g.classList[1], name: g.textContent, title: g.title,
                                                          w: g.getBoundingClientRect().width})) : [],
    bars: t ? [...t.querySelectorAll('a.tl-bar')].map(a => ({href: a.getAttribute('href'),
                                                           cut: a.classList.contains('ended-cut'),
                                                           w: a.getBoundingClientRect().width})) : [],
  };
})()
)JS";

TEST(CoverageDrive, TheSummarySaysWhatTheRecordingsCoverOfThePoweredDriveAndTheReportShowsTheGaps) {
  const cut_completion_checks::ScratchDir dir("dashcam-coverage");
  ASSERT_TRUE(dir.made());
  const std::string root = dir.path() + "/board";
  std::ofstream(dir.path() + "/scenario.txt") << kScenario;
  int status = 0;
  const std::string summary =
      run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + dir.path() + "/scenario.txt --board " + root, &status);
  ASSERT_EQ(0, status) << summary;

  // The line, once in the summary and the same in the board's log.
  static const std::regex kLine(
      R"(video on the card: (\d+:\d\d) of (\d+:\d\d) powered \((\d+\.\d) %; start-up (\d+\.\d{3}) s in 2 boots, )"
      R"(between files (\d+\.\d{3}) s, at the cut (\d+\.\d{3}) s(.*)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, kLine)) << summary;
  const std::string line = m[0];
  EXPECT_EQ(std::string::npos, summary.find("video on the card", m.position(0) + 1)) << summary;
  const std::string board_log = read_file(root + "/run/board.log");
  EXPECT_NE(std::string::npos, board_log.find(" sim: " + line + "\n")) << board_log;
  EXPECT_EQ("", m[7].str()) << "no other kind of gap in this drive: " << line;

  // The board's moments.
  const auto ons = log_times(board_log, " sim: scenario: power on\n");
  const auto cuts = log_times(board_log, " sim: scenario: cut\n");
  const auto ends = log_times(board_log, " sim: scenario: end");
  const auto opened = log_times(board_log, " sim: recording opened: ");
  ASSERT_EQ(2u, ons.size()) << board_log;
  ASSERT_EQ(1u, cuts.size());
  ASSERT_EQ(1u, ends.size());
  const std::int64_t powered = (cuts[0] - ons[0]) + (ends[0] - ons[1]);
  EXPECT_EQ(duration_text(powered / 1000.0), m[2].str()) << line;

  // The recordings as a player reads them: boot 1 made two (the second cut
  // off, completed at boot 2), boot 2 three.
  std::vector<File> files;
  for (const auto& e : fs::directory_iterator(root + "/mnt/mmc/Torvanix/Record")) {
    if (e.path().extension() != ".mp4") continue;
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ("", cut_completion_checks::playback_problem(e.path().string()));
    const std::int64_t sttm = start_time_box(e.path().string());
    ASSERT_GT(sttm, 0);
    const Track v = track_of(e.path().string(), "v"), a = track_of(e.path().string(), "a");
    ASSERT_TRUE(v.any && a.any);
    File f;
    f.name = e.path().filename().string();
    f.begin = local_to_epoch_ms(sttm) + std::llround(v.first_ms);
    f.video_end = local_to_epoch_ms(sttm) + std::llround(v.end_ms);
    f.audio_begin = local_to_epoch_ms(sttm) + std::llround(a.first_ms);
    // An AAC frame is 1024 samples, 128 ms at 8 kHz. (ffmpeg shortens the
    // last one of a file whose sound starts after its first picture by
    // that delay, reading the edit list's media segment as ending there.)
    f.audio_end = local_to_epoch_ms(sttm) + std::llround(a.last_ms) + kAacFrameMs;
    files.push_back(f);
  }
  std::sort(files.begin(), files.end(), [](const File& x, const File& y) { return x.begin < y.begin; });
  ASSERT_EQ(5u, files.size());
  ASSERT_LT(files[1].begin, cuts[0]);
  ASSERT_GT(files[2].begin, ons[1]);

  // Start-up: from each power on to the first picture after it, which the
  // board saw as a new file no later than its next look (every 500 ms) once
  // the recording thread had begun (it begins with the oldest key frame in
  // the frame buffer, once the start prompt has played).
  const std::int64_t startup = (files[0].begin - ons[0]) + (files[2].begin - ons[1]);
  EXPECT_NEAR(startup / 1000.0, seconds_of(m[4]), 0.003) << line;
  ASSERT_EQ(5u, opened.size()) << board_log;
  for (const auto& [on, f, seen] : {std::tuple{ons[0], files[0], opened[0]}, std::tuple{ons[1], files[2], opened[2]}}) {
    SCOPED_TRACE(f.name);
    EXPECT_GT(f.begin, on);
    EXPECT_LE(f.begin - on, kStartUpMs) << "the first picture of the boot came too late";
    EXPECT_LE(f.begin, seen + 600);
  }
  // Between the files of a boot: no picture and no AAC frame missing.
  std::int64_t between = 0;
  for (std::size_t i : {1u, 3u, 4u}) {
    SCOPED_TRACE(files[i].name);
    EXPECT_LT(files[i].begin - files[i - 1].video_end, kFrameMs);
    EXPECT_LE(files[i].audio_begin - files[i - 1].audio_end, kAacFrameMs);
    between += std::max<std::int64_t>(0, files[i].begin - files[i - 1].video_end);
  }
  EXPECT_NEAR(between / 1000.0, seconds_of(m[5]), 0.003) << line;
  EXPECT_LT(seconds_of(m[5]), 3 * kFrameMs / 1000.0) << line;
  // At the cut: the cut-off file counts for what its completion kept, the
  // frames written up to the cut.
  const std::int64_t at_cut = std::max<std::int64_t>(0, cuts[0] - files[1].video_end);
  EXPECT_NEAR(at_cut / 1000.0, seconds_of(m[6]), 0.003) << line;
  EXPECT_LT(at_cut, kCutMs) << line;
  // At the ignition off the last file takes the sound the camera hands
  // over late: it reaches the file's last picture (within an AAC frame).
  EXPECT_GE(files[4].audio_end, files[4].video_end - kAacFrameMs)
      << files[4].name << ": the sound ends " << files[4].video_end - files[4].audio_end << " ms before the video";
  // What is left is covered, and the share is what it says and meets the goal.
  const std::int64_t covered = powered - startup - between - at_cut;
  EXPECT_EQ(duration_text(covered / 1000.0), m[1].str()) << line;
  EXPECT_NEAR(100.0 * covered / powered, std::strtod(m[3].str().c_str(), nullptr), 0.11) << line;
  ASSERT_GE(powered, (2 * kStartUpMs + 3 * kFrameMs + kCutMs) / (1 - kCoveredShare)) << "the drive is too short for the goal";
  EXPECT_GE(std::strtod(m[3].str().c_str(), nullptr), 100 * kCoveredShare) << line;

  // The measuring tool: the same line last, a start-up per boot, and the
  // boundaries' gaps as the files' indexes give them.
  const std::string measured = run_command(kBin + "/sim/dashcam-measure --board " + root, &status);
  EXPECT_EQ(0, status) << measured;
  EXPECT_NE(std::string::npos, measured.find(line + "\n")) << measured;
  for (std::size_t i : {1u, 3u, 4u}) {
    std::smatch b;
    ASSERT_TRUE(std::regex_search(measured, b,
                                  std::regex("boundary: " + files[i - 1].name + " -> " + files[i].name +
                                             R"(: video gap (-?\d+\.\d{3}) s \(pictures 33 ms apart\), sound gap )"
                                             R"((-?\d+\.\d{3}) s \((\d+) AAC frames? of 128 ms missing\))")))
        << measured;
    EXPECT_NEAR((files[i].begin - files[i - 1].video_end) / 1000.0, seconds_of(b[1]), 0.003) << measured;
    EXPECT_NEAR((files[i].audio_begin - files[i - 1].audio_end) / 1000.0, seconds_of(b[2]), 0.003) << measured;
    EXPECT_EQ(0, std::atol(b[3].str().c_str())) << measured;
  }
  EXPECT_EQ(3u, count_of(measured, "boundary: ")) << measured;
  for (int boot : {1, 2}) {
    std::smatch su;
    ASSERT_TRUE(std::regex_search(measured, su, std::regex("start-up: boot " + std::to_string(boot) +
                                                           R"(: (\d+\.\d{3}) s from)")))
        << measured;
    EXPECT_LE(seconds_of(su[1]), kStartUpMs / 1000.0) << measured;
  }

  // The report's timeline of the drive, at a phone's width.
  if (testing_support::chromium_program().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  const std::string out = dir.path() + "/report";
  // (the cut may leave a side file damaged: status 2 then)
  const std::string exported =
      run_command(kBin + "/tools/dashcam-export --html --no-thumbnails -o " + out + " " + root + "/mnt/mmc", &status);
  EXPECT_TRUE(status == 0 || status == 2) << exported;
  const auto page = testing_support::load_page("file://" + out + "/dashcam-report.html", kTimeline, 412, dir.path());
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  EXPECT_TRUE(page.console_errors.empty()) << page.console_errors.front();
  const nlohmann::json& v = page.value;
  ASSERT_TRUE(v.is_object()) << v.dump();
  EXPECT_LE(v["scroll"].get<int>(), 412) << v.dump();
  // Starting from the first power on, the cut from the end of the cut file
  // until the unit came up again, starting again: in that order, each named
  // and as long as it was. The SD log gives seconds, so each may be up to a
  // second off; the page's widths are read as times by a whole file's bar.
  ASSERT_EQ(3u, v["gaps"].size()) << v.dump();
  ASSERT_EQ(5u, v["bars"].size()) << v.dump();
  const double ms_per_px = (files[3].video_end - files[3].begin) / v["bars"][3]["w"].get<double>();
  const char* kinds[] = {"starting", "cut", "starting"};
  const char* names[] = {"starting", "power cut", "starting"};
  const double lengths[] = {static_cast<double>(files[0].begin - ons[0]), static_cast<double>(ons[1] - files[1].video_end),
                            static_cast<double>(files[2].begin - ons[1])};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(v["gaps"][i].dump());
    EXPECT_EQ(kinds[i], v["gaps"][i]["kind"]);
    EXPECT_EQ(names[i], v["gaps"][i]["name"]);
    EXPECT_GT(v["gaps"][i]["w"].get<double>(), 0);
    EXPECT_NEAR(v["gaps"][i]["w"].get<double>() * ms_per_px, lengths[i], 1100);
  }
  EXPECT_EQ("#rec-" + files[1].name.substr(0, files[1].name.size() - 4), v["bars"][1]["href"]);
  EXPECT_TRUE(v["bars"][1]["cut"].get<bool>()) << "the completed file ended in the cut";
  EXPECT_FALSE(v["bars"][0]["cut"].get<bool>());
}

}  // namespace
