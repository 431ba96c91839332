// dashcam-export as a user runs it, on a card made with the recorder's own
// writers (MP4 writer, side-file writers): CSV and GPX for a whole card or
// one recording, clear errors for damaged files, and the HTML report checked
// in headless Chromium (no console errors, videos that play, charts that
// show).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "core/bb_ff.h"
#include "sim/recordings.h"
#include "storage/seal.h"
#include "support/headless_browser.h"
#include "support/process.h"
#include "support/side_file_fixtures.h"
#include "support/temp_board.h"
#include "support/test_media.h"
#include "tools/duration_text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::GpsSecond;
using testing_support::Reading;
using testing_support::run_command;

const std::string kTool = std::string(DASHCAM_BINARY_DIR) + "/tools/dashcam-export";

std::string q(const std::string& s) { return "'" + s + "'"; }

std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool on paths this test made.
ToolRun export_tool(const std::string& args, const std::string& dir) {
  ToolRun r;
  const std::string err_file = dir + "/stderr.txt";
  r.out = run_command(kTool + " " + args + " 2>" + q(err_file), &r.status, false);
  r.err = testing_support::read_file(err_file);
  return r;
}

// The card: two days, every category the camera makes, a complete and a
// cut-off video, a shock, GPS tracks, and the damage a power cut leaves.
class ExportTool : public ::testing::Test {
 protected:
  static constexpr const char* kNormal = "20240131_120000_N";
  static constexpr const char* kEvent = "20240131_120004_E";
  static constexpr const char* kCut = "20240131_120008_N";
  static constexpr const char* kParked = "20240201_080000_P";

  void SetUp() override {
    if (run_command("ffmpeg -version", nullptr).empty()) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(testing_support::Media::get().ok) << testing_support::Media::get().error;
    platform::set_clock(&clock_);
    board_.mkdirs("/mnt/mmc/Torvanix/Record");
    board_.mkdirs("/mnt/mmc/Torvanix/Config");
    board_.write("/mnt/mmc/Torvanix/Config/config.ini", "NormalRecordTime=1\nNORMALSENSOR1=20\n");
    card_ = board_.path("/mnt/mmc");
    record_ = card_ + "/Torvanix/Record";
    out_ = board_.path("/out");

    make(kNormal, true, 0, 0);
    make(kEvent, true, 320, 4);
    make(kCut, false, 0, 8);
    make(kParked, true, 0, -1);
    // A power cut: the GPS file ends inside a sentence; the parked file's
    // accelerometer data was overwritten.
    std::ofstream(record_ + "/" + kCut + ".gps", std::ios::app) << "[1706702412250]$GPRMC,120012.000,A,37";
    std::ofstream(record_ + "/" + kParked + ".3gf", std::ios::trunc) << "this is not what the camera wrote\n";
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    if (HasFailure()) {
      // Keep the card and the outputs for a look.
      const std::string keep = "/tmp/dashcam-export-failed-" + std::to_string(::getpid());
      std::error_code ec;
      fs::copy(board_.root(), keep, fs::copy_options::recursive, ec);
      std::printf("card and outputs kept in %s\n", keep.c_str());
    }
  }

  // One recording: the test video, 4 s of accelerometer samples (a jolt of
  // `jolt` counts on x at 2 s), and 4 s of GPS (gps_from seconds into the
  // drive; -1 for none).
  void make(const std::string& name, bool close, int jolt, int gps_from) {
    // The first picture at the time in the name, as the camera names it.
    std::tm tm{};
    ASSERT_EQ(6, std::sscanf(name.c_str(), "%4d%2d%2d_%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                             &tm.tm_min, &tm.tm_sec));
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    ASSERT_EQ("", testing_support::record_test_media(record_ + "/" + name + ".mp4", close,
                                                     static_cast<std::uint64_t>(timegm(&tm)) * 1000));
    BBFileFormat ff;
    std::snprintf(ff.file_date, sizeof ff.file_date, "/mnt/mmc/Torvanix/Record/%s", name.c_str());
    std::vector<Reading> r;
    for (int i = 0; i < 40; ++i) {
      const auto noise = static_cast<std::int16_t>(i * 7 % 11 - 5);
      r.push_back({noise, static_cast<std::int16_t>(-noise), static_cast<std::int16_t>(128 + noise / 2)});
    }
    r[20].x = static_cast<std::int16_t>(r[20].x + jolt);
    r[21].x = static_cast<std::int16_t>(r[21].x - jolt / 2);
    ASSERT_EQ("", testing_support::write_3gf_with_recorder(&ff, r, 1706702400000ULL, 100));
    if (gps_from < 0) return;
    std::vector<GpsSecond> g;
    for (int s = gps_from; s < gps_from + 4; ++s) {
      char utc[32];
      std::snprintf(utc, sizeof utc, "1200%02d.000", s);
      // North-east at about 36 km/h: 0.01 minutes of latitude a second.
      g.push_back({1706702400250ULL + s * 1000ULL, utc, "A", 3730.0 + 0.01 * s, 12700.0 + 0.008 * s * (s % 3 + 1),
                   19.4, "1", "0.9"});
    }
    ASSERT_EQ("", testing_support::write_gps_with_recorder(&ff, g));
  }

  std::string out(const std::string& name) const { return testing_support::read_file(out_ + "/" + name); }
  bool has(const std::string& name) const { return fs::exists(out_ + "/" + name); }

  testing_support::TempBoard board_;
  platform::ManualClock clock_{1706702400000ULL};
  std::string card_, record_, out_;
};

TEST_F(ExportTool, ExportsAWholeCardAndNamesTheDamage) {
  const ToolRun r = export_tool("-o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, r.status) << r.out << r.err;  // damaged files, everything else exported
  EXPECT_NE(std::string::npos, r.out.find("[1/4] 20240131_120000_N: 40 accelerometer samples")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("[4/4] 20240201_080000_P")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("4 recordings: 4 accelerometer files, 3 GPS files (3 tracks with a fix)"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 with problems")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("20240201_080000_P.3gf: not an accelerometer file")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("20240131_120008_N.gps: 1 unreadable sentences")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the last sentence is cut off")) << r.err;

  for (const char* name : {kNormal, kEvent, kCut}) {
    SCOPED_TRACE(name);
    const std::string base = name;
    EXPECT_EQ(41u, line_count(out(base + ".accel.csv")));
    EXPECT_EQ(5u, line_count(out(base + ".gps.csv")));
    ASSERT_TRUE(has(base + ".gpx"));
    int status = -1;
    const std::string lint = run_command("xmllint --noout " + q(out_ + "/" + base + ".gpx"), &status);
    EXPECT_EQ(0, status) << lint;
    const std::string gpx = out(base + ".gpx");
    std::size_t points = 0;
    for (std::size_t at = gpx.find("<trkpt "); at != std::string::npos; at = gpx.find("<trkpt ", at + 1)) ++points;
    EXPECT_EQ(4u, points);
  }
  // The jolt on the accelerometer's own scale: 320 counts are 2.5 g.
  EXPECT_NE(std::string::npos, out(std::string(kEvent) + ".accel.csv").find("2024-01-31T12:00:06.000,2.000,2.523,"));
  // The overwritten file gives its header only; no GPS at all for it.
  EXPECT_EQ(1u, line_count(out(std::string(kParked) + ".accel.csv")));
  EXPECT_FALSE(has(std::string(kParked) + ".gps.csv"));
  EXPECT_FALSE(has(std::string(kParked) + ".gpx"));

  // Nothing is overwritten without --force.
  const ToolRun again = export_tool("-o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(3, again.status);
  EXPECT_NE(std::string::npos, again.err.find("exists already (use --force to overwrite it)")) << again.err;
  EXPECT_EQ(2, export_tool("-f -o " + q(out_) + " " + q(card_), board_.root()).status);
}

TEST_F(ExportTool, OneRecordingAndClearErrors) {
  const ToolRun one = export_tool("--gpx -o " + q(out_) + " " + q(record_ + "/" + kEvent + ".3gf"), board_.root());
  EXPECT_EQ(0, one.status) << one.out << one.err;
  EXPECT_TRUE(has(std::string(kEvent) + ".gpx"));
  EXPECT_FALSE(has(std::string(kEvent) + ".accel.csv"));  // only what was asked for
  EXPECT_FALSE(has(std::string(kNormal) + ".gpx"));
  const std::string gpx = out(std::string(kEvent) + ".gpx");
  // 19.4 knots are 9.98 m/s.
  EXPECT_NE(std::string::npos, gpx.find("<speed>9.98</speed>")) << gpx;

  struct Bad {
    std::string args;
    int status;
    const char* says;
  };
  const Bad bad[] = {
      {q(record_ + "/20240131_130000_N.mp4"), 2, "no such recording"},
      {q(board_.path("/mnt/nand")), 2, "no recordings found"},
      {"", 1, "no recording, folder or card named"},
      {"--counts-per-g zero " + q(card_), 1, "--counts-per-g takes a number"},
      {"--bogus " + q(card_), 1, "Try 'dashcam-export --help'"},
  };
  board_.mkdirs("/mnt/nand");
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    const ToolRun r = export_tool("-o " + q(out_ + "/bad") + " " + b.args, board_.root());
    EXPECT_EQ(b.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(b.says)) << r.err;
  }
  const ToolRun help = export_tool("--help", board_.root());
  EXPECT_EQ(0, help.status);
  for (const char* option : {"--output", "--csv", "--gpx", "--html", "--report", "--counts-per-g", "--no-thumbnails",
                             "--force", "--quiet"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;
  }
}

// The text of the report's article for one recording.
std::string article_of(const std::string& html, const std::string& base) {
  const std::size_t at = html.find("<article id=\"rec-" + base + "\"");
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</article>", at) - at);
}

TEST_F(ExportTool, ARepairedRecordingIsShownRepairedOnce) {
  const std::string cut = std::string(kCut);
  // Before the repair: cut off, what a repair would recover, and how.
  const ToolRun before = export_tool("--html -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, before.status) << before.out << before.err;
  std::string html = out("dashcam-report.html");
  std::string article = article_of(html, cut);
  ASSERT_FALSE(article.empty()) << html;
  EXPECT_NE(std::string::npos, article.find("a repair would recover")) << article;
  EXPECT_NE(std::string::npos, article.find("<code>dashcam-repair " + cut + ".mp4</code>")) << article;
  EXPECT_NE(std::string::npos, before.err.find(cut + ".mp4 was cut off")) << before.err;
  EXPECT_NE(std::string::npos, before.out.find(cut + ": 0:0")) << before.out;

  // The user repairs it as the report says; the new report shows the
  // repaired copy and says so once: no problem, no repair to do.
  int status = -1;
  const std::string repair = run_command(std::string(DASHCAM_BINARY_DIR) + "/tools/dashcam-repair " +
                                             q(record_ + "/" + cut + ".mp4"),
                                         &status);
  ASSERT_EQ(0, status) << repair;
  ASSERT_TRUE(fs::exists(record_ + "/" + cut + ".repaired.mp4"));
  const ToolRun after = export_tool("--html -f -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, after.status) << after.out << after.err;  // the damaged side files are still damaged
  html = out("dashcam-report.html");
  article = article_of(html, cut);
  const auto times = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = article.find(what); at != std::string::npos; at = article.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1u, times("class=\"state repaired\"")) << article;
  EXPECT_EQ(1u, times("repaired copy")) << article;
  EXPECT_NE(std::string::npos, article.find("<span class=\"state repaired\">repaired</span>")) << article;
  EXPECT_NE(std::string::npos, article.find("<video ")) << article;
  EXPECT_NE(std::string::npos, article.find(cut + ".repaired.mp4\"></video>")) << article;
  for (const char* stale : {"would recover", "plays below", "dashcam-repair", "state cut"}) {
    EXPECT_EQ(std::string::npos, article.find(stale)) << stale << " in " << article;
  }
  EXPECT_EQ(std::string::npos, after.err.find(cut + ".mp4 was cut off")) << after.err;
  EXPECT_EQ(std::string::npos, html.find(cut + ".mp4 was cut off")) << html;
  EXPECT_NE(std::string::npos, html.find("1 repaired")) << html;
  EXPECT_EQ(std::string::npos, html.find("cut off,")) << html;
  EXPECT_NE(std::string::npos, after.out.find(cut + ": 0:0")) << after.out;
  EXPECT_NE(std::string::npos, after.out.find("video, cut off, repaired copy")) << after.out;
}

TEST_F(ExportTool, LengthsReadTheSameAsInTheSimulatorsSummary) {
  // The summary of dashcam-sim lists the card with the same words: the
  // page, the export's lines and the summary give each file one length.
  const ToolRun r = export_tool("--html -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, r.status) << r.out << r.err;
  const std::string html = out("dashcam-report.html");
  const auto listed = sim::list_recordings(record_);
  ASSERT_EQ(4u, listed.size());
  for (const sim::Recording& rec : listed) {
    SCOPED_TRACE(rec.name);
    const std::string base = rec.name.substr(0, rec.name.size() - 4);
    const std::string length = duration_text(rec.complete ? rec.duration_s : rec.recoverable_s);
    EXPECT_NE(std::string::npos, article_of(html, base).find("<dt>length</dt><dd>" + length + "</dd>"))
        << article_of(html, base);
    EXPECT_NE(std::string::npos, r.out.find(base + ": " + length + " video, ")) << r.out;
  }
}

// How many pixels of a rectangle (CSS pixels of the page) are close to a
// colour.
std::size_t pixels_like(const std::vector<unsigned char>& rgb, int width, int height, const nlohmann::json& rect,
                        unsigned colour) {
  const int x0 = std::max(0, static_cast<int>(rect.value("x", 0.0))),
            y0 = std::max(0, static_cast<int>(rect.value("y", 0.0)));
  const int x1 = std::min(width, x0 + static_cast<int>(rect.value("w", 0.0))),
            y1 = std::min(height, y0 + static_cast<int>(rect.value("h", 0.0)));
  const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  std::size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      if (std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) <= 24) ++n;
    }
  }
  return n;
}

// Run in the page once it has loaded: loads every video's metadata (as a
// viewer pressing play would) and measures the charts and pictures.
constexpr const char* kInspect = R"JS(
(async () => {
  const rect = e => { const b = e.getBoundingClientRect();
                      return {x: b.left + scrollX, y: b.top + scrollY, w: b.width, h: b.height}; };
  const videos = await Promise.all([...document.querySelectorAll('video')].map(v => new Promise(done => {
    const report = ok => done({id: v.closest('article').id, ok, duration: v.duration, width: v.videoWidth,
                               error: v.error ? v.error.code : 0});
    v.addEventListener('loadedmetadata', () => report(true), {once: true});
    v.addEventListener('error', () => report(false), {once: true});
    v.preload = 'metadata';
    v.load();
  })));
  const posters = await Promise.all([...document.querySelectorAll('video[poster]')].map(v => new Promise(done => {
    const i = new Image(); i.onload = () => done(i.naturalWidth); i.onerror = () => done(0); i.src = v.poster; })));
  return {
    videos, posters,
    images: [...document.images].map(i => ({id: i.closest('article').id, width: i.naturalWidth})),
    charts: [...document.querySelectorAll('svg.accel-chart')].map(s => ({id: s.closest('article').id, rect: rect(s),
             lines: s.querySelectorAll('polyline').length, shocks: s.querySelectorAll('g.shock').length})),
    tracks: [...document.querySelectorAll('svg.track-map')].map(s => ({id: s.closest('article').id, rect: rect(s),
             lines: s.querySelectorAll('polyline.track-line').length})),
    days: [...document.querySelectorAll('h2')].map(h => h.textContent),
  };
})()
)JS";

class ExportReportInBrowser : public ExportTool {
 protected:
  void SetUp() override {
    if (testing_support::chromium_program().empty()) {
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    }
    ExportTool::SetUp();
  }
};

TEST_F(ExportReportInBrowser, DetectsConsoleErrors) {
  // The check itself: a page with a script error, a console error and a
  // missing picture must not pass.
  board_.write("/bad.html",
               "<!DOCTYPE html><html><body><img src=\"missing.png\"><script>console.error('boom');"
               "undefined_function();</script></body></html>");
  const auto page = testing_support::load_page("file://" + board_.path("/bad.html"), "1", 800, board_.root());
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  std::string all;
  for (const std::string& e : page.console_errors) all += e + "\n";
  EXPECT_NE(std::string::npos, all.find("boom")) << all;
  EXPECT_NE(std::string::npos, all.find("undefined_function")) << all;
  EXPECT_NE(std::string::npos, all.find("missing.png")) << all;
}

TEST_F(ExportReportInBrowser, ReportLoadsCleanlyPlaysVideosAndShowsCharts) {
  const ToolRun r = export_tool("--html -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, r.status) << r.out << r.err;
  const std::string report = out_ + "/dashcam-report.html";
  ASSERT_TRUE(fs::exists(report)) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("report: " + report)) << r.out;
  EXPECT_FALSE(has(std::string(kNormal) + ".accel.csv"));  // --html alone makes only the report

  const auto page = testing_support::load_page("file://" + report, kInspect, 1280, board_.root());
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  std::string errors;
  for (const std::string& e : page.console_errors) errors += e + "\n";
  EXPECT_EQ("", errors);
  const nlohmann::json& v = page.value;
  ASSERT_TRUE(v.is_object()) << v.dump();

  EXPECT_EQ((nlohmann::json{"Wednesday 31 January 2024", "Thursday 1 February 2024"}), v["days"]);
  // The complete recordings play in the page, with the length the writer
  // gave them; the cut-off one shows its picture instead.
  std::map<std::string, nlohmann::json> videos;
  for (const auto& x : v["videos"]) videos[x["id"]] = x;
  ASSERT_EQ(3u, videos.size()) << v["videos"].dump();
  // (until its last AAC frame, 1024 samples at 8 kHz, ends)
  const double length = static_cast<double>(testing_support::Media::get().frames.back().ts -
                                            testing_support::Media::get().frames.front().ts) / 1000.0 +
                        1024.0 / 8000;
  for (const char* id : {"rec-20240131_120000_N", "rec-20240131_120004_E", "rec-20240201_080000_P"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(1u, videos.count(id));
    EXPECT_TRUE(videos[id]["ok"].get<bool>()) << videos[id].dump();
    EXPECT_NEAR(length, videos[id]["duration"].get<double>(), 0.1);
    EXPECT_EQ(320, videos[id]["width"].get<int>());
  }
  for (const auto& w : v["posters"]) EXPECT_EQ(320, w.get<int>());
  ASSERT_EQ(1u, v["images"].size());
  EXPECT_EQ("rec-20240131_120008_N", v["images"][0]["id"]);
  EXPECT_EQ(320, v["images"][0]["width"].get<int>());

  // Charts: three axes each, the shock marked on the event only; a track
  // wherever there was GPS.
  nlohmann::json event_chart, event_track;
  ASSERT_EQ(4u, v["charts"].size());
  for (const auto& c : v["charts"]) {
    SCOPED_TRACE(c.dump());
    const bool parked = c["id"] == "rec-20240201_080000_P";  // its samples were overwritten
    EXPECT_EQ(parked ? 0 : 3, c["lines"].get<int>());
    EXPECT_EQ(c["id"] == "rec-20240131_120004_E" ? 1 : 0, c["shocks"].get<int>());
    if (c["id"] == "rec-20240131_120004_E") event_chart = c;
  }
  ASSERT_EQ(3u, v["tracks"].size());
  for (const auto& t : v["tracks"]) {
    EXPECT_EQ(1, t["lines"].get<int>()) << t.dump();
    if (t["id"] == "rec-20240131_120004_E") event_track = t;
  }
  ASSERT_FALSE(event_chart.is_null());
  ASSERT_FALSE(event_track.is_null());

  // The screenshot shows them: the series colours inside the chart, the
  // track's colour inside the map.
  // Kept in the build tree for a person to look at.
  const std::string artefacts = std::string(DASHCAM_BINARY_DIR) + "/test-artefacts";
  fs::create_directories(artefacts);
  const std::string shot = artefacts + "/report_card.png";
  std::ofstream(shot, std::ios::binary) << page.png;
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(testing_support::png_pixels(page.png, board_.root(), &w, &h, &rgb)) << shot;
  EXPECT_EQ(1280, w);
  const struct {
    const char* what;
    const nlohmann::json& rect;
    unsigned colour;
  } seen[] = {{"x axis", event_chart["rect"], 0xd62728}, {"y axis", event_chart["rect"], 0x2ca02c},
              {"z axis", event_chart["rect"], 0x1f77b4}, {"shock mark", event_chart["rect"], 0xff7f0e},
              {"GPS track", event_track["rect"], 0x7b3fb5}};
  for (const auto& s : seen) {
    EXPECT_GE(pixels_like(rgb, w, h, s.rect, s.colour), 40u) << s.what << " not in the screenshot " << shot;
  }
  const nlohmann::json whole = {{"x", 0}, {"y", 0}, {"w", w}, {"h", h}};
  EXPECT_LT(pixels_like(rgb, w, h, whole, 0xffffff) + pixels_like(rgb, w, h, whole, 0xf3f4f6),
            static_cast<std::size_t>(w) * h * 9 / 10)
      << "the screenshot is nearly blank: " << shot;
}

// Run in the page at a phone's width: whatever makes the page wider than
// the window, and what the first day's timeline shows.
constexpr const char* kTimeline = R"JS(
(() => {
  const rect = e => { const b = e.getBoundingClientRect();
                      return {x: b.left + scrollX, y: b.top + scrollY, w: b.width, h: b.height}; };
  const wide = [];
  for (const e of document.querySelectorAll('body *')) {
    let clipped = false;
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      if (getComputedStyle(p).overflowX !== 'visible') { clipped = true; break; }
    }
    const b = e.getBoundingClientRect();
    if (!clipped && b.width > 0 && (b.right > innerWidth + 0.5 || b.left < -0.5)) {
      wide.push(e.tagName + (typeof e.className === 'string' ? '.' + e.className : '') + ' ' +
                Math.round(b.left) + '..' + Math.round(b.right));
    }
  }
  const t = document.querySelector('section.day section.timeline');
  return {
    inner: innerWidth, scroll: document.documentElement.scrollWidth, body: document.body.scrollWidth, wide,
    track: t ? rect(t.querySelector('.tl-track')) : null,
    gaps: t ? [...t.querySelectorAll('.tl-gap')].map(g => ({kind: g.classList[1], name: g.textContent,
                                                          title: g.title, rect: rect(g)})) : [],
    listed: t ? [...t.querySelectorAll('ul.tl-gaps li')].map(li => li.textContent) : [],
    bars: t ? [...t.querySelectorAll('a.tl-bar')].map(a => ({href: a.getAttribute('href'), cut: a.classList.contains('ended-cut'),
                                                           rect: rect(a)})) : [],
    events: t ? [...t.querySelectorAll('a.tl-event')].map(a => ({href: a.getAttribute('href'), article: a.dataset.article,
                                                               rect: rect(a)})) : [],
  };
})()
)JS";

TEST_F(ExportReportInBrowser, TheTimelineNamesTheCutAndTheStartUpAndThePageFitsAPhone) {
  // The day's drive as the camera's SD log tells it: the unit came up at
  // 11:59:40 and recorded from 12:00:00; the battery was cut in the third
  // recording (it ends about 12:00:12); the unit came up again at 12:00:30,
  // recorded from 12:00:50 and shut down in order.
  make("20240131_120050_N", true, 0, -1);
  board_.mkdirs("/mnt/mmc/Torvanix/System");
  board_.write("/mnt/mmc/Torvanix/System/20240131.log",
               "[11:59:40][main:8] power on\n\r\n[11:59:52]Start_System\n\r\n"
               "[12:00:30][main:8] power on\n\r\n[12:00:42]Start_System\n\r\n[12:00:56]End System - 1\n\r\n");
  const ToolRun r = export_tool("--html -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(2, r.status) << r.out << r.err;
  const auto page = testing_support::load_page("file://" + out_ + "/dashcam-report.html", kTimeline, 412, board_.root());
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  std::string errors;
  for (const std::string& e : page.console_errors) errors += e + "\n";
  EXPECT_EQ("", errors);
  const nlohmann::json& v = page.value;
  ASSERT_TRUE(v.is_object()) << v.dump();
  const std::string artefacts = std::string(DASHCAM_BINARY_DIR) + "/test-artefacts";
  fs::create_directories(artefacts);
  const std::string shot = artefacts + "/report_phone.png";
  std::ofstream(shot, std::ios::binary) << page.png;

  // Nothing sticks out of a 412 px window: no sideways scrolling.
  EXPECT_EQ(412, v["inner"].get<int>());
  EXPECT_LE(v["scroll"].get<int>(), 412) << v.dump();
  EXPECT_LE(v["body"].get<int>(), 412) << v.dump();
  EXPECT_TRUE(v["wide"].empty()) << v["wide"].dump();

  // The gaps in time order, each shaded where it is and named: starting
  // until the first recording, the cut from the end of the cut recording
  // until the unit came up again, starting again until the last recording.
  const nlohmann::json& gaps = v["gaps"];
  ASSERT_EQ(3u, gaps.size()) << gaps.dump();
  // The cut recording's last picture ends where the writer ends it: as long
  // as the picture before it.
  std::vector<std::uint64_t> pictures;
  for (const auto& f : testing_support::Media::get().frames) {
    if (f.video) pictures.push_back(f.ts - testing_support::Media::get().frames.front().ts);
  }
  ASSERT_GE(pictures.size(), 2u);
  const std::uint64_t end_ms = 8000 + 2 * pictures.back() - pictures[pictures.size() - 2];
  char cut_end[16];
  std::snprintf(cut_end, sizeof cut_end, "12:00:%02u", static_cast<unsigned>(end_ms / 1000));
  const std::string cut_when = std::string(cut_end) + "\xe2\x80\x93" "12:00:30";
  const struct {
    const char* kind;
    const char* name;
    const char* when;
  } expected[] = {{"starting", "starting", "11:59:40\xe2\x80\x93" "12:00:00"},
                  {"cut", "power cut", cut_when.c_str()},
                  {"starting", "starting", "12:00:30\xe2\x80\x93" "12:00:50"}};
  double right = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(gaps[i].dump());
    EXPECT_EQ(expected[i].kind, gaps[i]["kind"]);
    EXPECT_EQ(expected[i].name, gaps[i]["name"]);
    EXPECT_EQ(0u, gaps[i]["title"].get<std::string>().find(expected[i].when));
    EXPECT_NE(std::string::npos, v["listed"][i].get<std::string>().find(expected[i].when)) << v["listed"].dump();
    EXPECT_GT(gaps[i]["rect"]["x"].get<double>(), right - 0.5) << "gaps in time order";
    right = gaps[i]["rect"]["x"].get<double>() + gaps[i]["rect"]["w"].get<double>();
  }
  EXPECT_NE(std::string::npos, v["listed"][1].get<std::string>().find("lost its power in the middle of 20240131_120008_N"))
      << v["listed"].dump();
  // Drawn to scale: 20 s, about 18 s and 20 s of an axis that spans the
  // day's drive (70 s and a little), within the track.
  const double track_w = v["track"]["w"].get<double>();
  EXPECT_GT(track_w, 300);
  EXPECT_LE(v["track"]["x"].get<double>() + track_w, 412);
  EXPECT_NEAR(gaps[1]["rect"]["w"].get<double>() / gaps[0]["rect"]["w"].get<double>(),
              (30000.0 - static_cast<double>(end_ms)) / 20000.0, 0.05);

  // The recordings' bars link to their entries; the cut one ends in a mark.
  ASSERT_EQ(4u, v["bars"].size()) << v["bars"].dump();
  EXPECT_EQ("#rec-20240131_120008_N", v["bars"][2]["href"]);
  EXPECT_TRUE(v["bars"][2]["cut"].get<bool>());
  EXPECT_FALSE(v["bars"][3]["cut"].get<bool>());
  // The shock: a mark on the timeline that plays its video from there.
  ASSERT_EQ(1u, v["events"].size()) << v["events"].dump();
  const std::string href = v["events"][0]["href"];
  EXPECT_NE(std::string::npos, href.find("/Torvanix/Record/20240131_120004_E.mp4#t=2.0")) << href;
  EXPECT_EQ("rec-20240131_120004_E", v["events"][0]["article"]);

  // And the screenshot shows the shading: the cut's red and the start-up's
  // yellow inside their gaps.
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(testing_support::png_pixels(page.png, board_.root(), &w, &h, &rgb)) << shot;
  EXPECT_EQ(412, w) << shot;
  EXPECT_GE(pixels_like(rgb, w, h, gaps[1]["rect"], 0xffc1ba), 40u) << "no cut shading in " << shot;
  EXPECT_GE(pixels_like(rgb, w, h, gaps[0]["rect"], 0xfff1c5), 40u) << "no start-up shading in " << shot;
}

}  // namespace

// The report of a sealed card (dashcam-export --verify): beside each
// recording its seal's verdict, and what the chain of seals shows, here a
// recording removed from between two that are kept.
TEST_F(ExportReportInBrowser, TheReportShowsEachSealsVerdictAndTheChainsRemoval) {
  // Sealed as the camera seals a recording it closes, from the files as they
  // are (the streams are told they lost track, so the seal reads them back).
  seal_reset_for_tests();
  ASSERT_TRUE(seal_start(true));
  for (const char* name : {kNormal, kEvent, kParked}) {
    BBFileFormat ff;
    std::snprintf(ff.file_date, sizeof ff.file_date, "/mnt/mmc/Torvanix/Record/%s", name);
    seal_recording_opened(&ff);
    ASSERT_NE(ff.seal_mp4, nullptr);
    ff.seal_mp4->lose();
    ff.seal_3g->lose();
    ff.seal_gps->lose();
    const std::string base = record_ + "/" + name;
    ff.curr_fp = ::open((base + ".mp4").c_str(), O_RDONLY);
    ff.fp_3g = ::open((base + ".3gf").c_str(), O_RDONLY);
    ff.fp_gps = ::open((base + ".gps").c_str(), O_RDONLY);
    seal_recording_closed(&ff);
    for (int fd : {ff.curr_fp, ff.fp_3g, ff.fp_gps}) {
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(fs::exists(base + ".seal")) << name;
  }
  seal_reset_for_tests();
  for (const char* ext : {".mp4", ".3gf", ".gps", ".seal"}) fs::remove(record_ + "/" + kEvent + ext);

  const ToolRun r = export_tool("--html --verify --no-thumbnails -o " + q(out_) + " " + q(card_), board_.root());
  EXPECT_EQ(4, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("REMOVED: 1 event recording")) << r.out;
  const std::string report = out_ + "/dashcam-report.html";
  ASSERT_TRUE(fs::exists(report)) << r.out << r.err;

  constexpr const char* kSeals = R"JS(
    (() => ({
      verdicts: Object.fromEntries([...document.querySelectorAll('dd.seal')].map(
          d => [d.closest('[id^=rec-]') ? d.closest('[id^=rec-]').id : '?', d.dataset.verdict])),
      alarms: [...document.querySelectorAll('#seal-chain li.alarm')].map(li => li.textContent),
      marks: [...document.querySelectorAll('.timeline .tl-chain.alarm')].map(m => m.title),
      listed: [...document.querySelectorAll('.timeline li.chain.alarm')].map(li => li.textContent),
      shown: [...document.querySelectorAll('dd.seal, #seal-chain li, .timeline .tl-chain')].every(
          e => e.getClientRects().length > 0),
    }))()
  )JS";
  const auto page = testing_support::load_page("file://" + report, kSeals, 1280, board_.root());
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  std::string errors;
  for (const std::string& e : page.console_errors) errors += e + "\n";
  EXPECT_EQ("", errors);
  const nlohmann::json& v = page.value;
  EXPECT_EQ(v["verdicts"], (nlohmann::json{{std::string("rec-") + kNormal, "unaltered"},
                                           {std::string("rec-") + kCut, "unsealed"},
                                           {std::string("rec-") + kParked, "unaltered"}}))
      << v.dump();
  ASSERT_EQ(1u, v["alarms"].size()) << v.dump();
  EXPECT_NE(std::string::npos, v["alarms"][0].get<std::string>().find("REMOVED: 1 event recording"));
  // On the day's timeline too, where the recording went.
  ASSERT_EQ(1u, v["marks"].size()) << v.dump();
  EXPECT_NE(std::string::npos, v["marks"][0].get<std::string>().find("REMOVED: 1 event recording"));
  ASSERT_EQ(1u, v["listed"].size()) << v.dump();
  EXPECT_NE(std::string::npos, v["listed"][0].get<std::string>().find("REMOVED: 1 event recording"));
  EXPECT_TRUE(v["shown"].get<bool>());
  fs::create_directories(DASHCAM_BINARY_DIR "/test-artefacts");
  std::ofstream(DASHCAM_BINARY_DIR "/test-artefacts/report_seals.png", std::ios::binary) << page.png;
}
