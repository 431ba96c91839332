// The card report of a real drive on the simulated board, as a driver uses
// it: a short drive with GPS, a jolt and a stretch over the speed alert,
// exported with dashcam-export --html and opened in headless Chromium. Each
// event line gives its reason, the camera's clock time and the position;
// the event's link plays the video from that moment; while the video plays
// a cursor follows it on the chart and a dot on the track; the page logs no
// error. The screenshot is kept in the build tree (test-artefacts/).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "storage/side_file_reader.h"
#include "support/headless_browser.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// The drive: 60 km/h, a 2.5 g jolt 8 s into the first recording (an event
// recording starts 5 s before it), then 115 km/h past the 100 km/h alert
// while that event recording runs; ignition off 26 s in.
constexpr const char* kScenario =
    "config ImageSetting=4\n"
    "config NormalRecordTime=1\n"
    "config EventRecordTime=1\n"
    "config SpeedUnit=0\n"
    "config SpeedAlert=0\n"
    "config kmLimit=100\n"
    "language Eng\n"
    "gps on\n"
    "at 0s       power on\n"
    "at 0s       drive 60\n"
    "at rec+8s   shock 2.5\n"
    "at rec+16s  drive 115\n"
    "at rec+26s  end\n"
    "expect recordings E == 1\n";

// Seconds of the day of a board-log line ("2024-01-31 12:00:00.250 sim: ..."):
// the host's local time, which is the camera's clock here.
double log_time_of(const std::string& log, const std::string& what) {
  const std::size_t at = log.find(what);
  if (at == std::string::npos) return -1;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(log.c_str() + line + 11, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// b - a in seconds for two times of day, across midnight too.
double after(double a, double b) { return std::remainder(b - a, 86400.0); }

double clock_seconds(const std::string& hhmmss) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(hhmmss.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// "37.56845° N, 126.98317° E"
bool parse_position(const std::string& text, double* lat, double* lon) {
  static const std::regex re(R"(([0-9.]+)\xc2\xb0 ([NS]), ([0-9.]+)\xc2\xb0 ([EW]))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return false;
  *lat = std::stod(m[1]) * (m[2] == "S" ? -1 : 1);
  *lon = std::stod(m[3]) * (m[4] == "W" ? -1 : 1);
  return true;
}

// Metres between two positions a few hundred metres apart.
double metres(double lat1, double lon1, double lat2, double lon2) {
  const double k = std::cos((lat1 + lat2) / 2 * M_PI / 180);
  return std::hypot((lat2 - lat1) * 111195.0, (lon2 - lon1) * 111195.0 * k);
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

// First step: what the page says, and every event's link opened on its own
// (a video element given the link: the browser's player starts where the
// link's #t= says).
constexpr const char* kReadEvents = R"JS(
(async () => {
  const events = [...document.querySelectorAll('li.event')].map(li => {
    const a = li.querySelector('a.seek');
    const video = li.closest('article').querySelector('video');
    return {id: li.closest('article').id, kind: li.classList[1], clock: li.querySelector('.clock').textContent,
            why: li.querySelector('.why').textContent, where: li.querySelector('.where').textContent,
            href: a ? a.getAttribute('href') : '', url: a ? a.href : '', t: a ? +a.dataset.t : -1,
            src: video ? video.getAttribute('src') : ''};
  });
  const opened = await Promise.all(events.filter(e => e.url).map(e => new Promise(done => {
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    const timer = setTimeout(() => done({t: e.t, at: -1, error: 'no metadata within 30 s'}), 30000);
    const report = () => { clearTimeout(timer); done({t: e.t, at: v.currentTime}); };
    v.addEventListener('loadedmetadata', () => { if (v.seeking) v.addEventListener('seeked', report, {once: true});
                                                 else report(); }, {once: true});
    v.addEventListener('error', () => { clearTimeout(timer); done({t: e.t, at: -1, error: v.error && v.error.code}); },
                       {once: true});
    v.src = e.url;
  })));
  const recorded = {};
  for (const a of document.querySelectorAll('article')) {
    const dl = a.querySelector('dl');
    const facts = {};
    const dts = [...dl.querySelectorAll('dt')];
    for (const dt of dts) facts[dt.textContent] = dt.nextElementSibling.textContent;
    recorded[a.id] = facts;
  }
  return {events, opened, recorded, header: document.querySelector('header').textContent};
})()
)JS";

// Second step: the shock's link clicked in the page plays the event
// recording from there; the chart's cursor and the track's dot follow it;
// paused, both stand where the video stands.
constexpr const char* kPlayFromShock = R"JS(
(async () => {
  const wait = (pred, ms) => new Promise(done => {
    const t0 = performance.now();
    (function poll() {
      if (pred()) done(true);
      else if (performance.now() - t0 > ms) done(false);
      else setTimeout(poll, 20);
    })();
  });
  const link = document.querySelector('article.E li.event.shock a.seek');
  const article = link.closest('article');
  const video = article.querySelector('video');
  const chart = article.querySelector('svg.accel-chart');
  const cursor = chart.querySelector('.cursor');
  const dot = article.querySelector('svg.track-map .now');
  const state = () => ({time: video.currentTime, paused: video.paused, x: +cursor.getAttribute('x1'),
                        cursor: cursor.style.visibility, cx: +dot.getAttribute('cx'), cy: +dot.getAttribute('cy'),
                        dot: dot.style.visibility});
  const t = +link.dataset.t;
  const before = state();
  link.click();
  const playing = await wait(() => !video.paused && !video.seeking && video.readyState >= 2 &&
                                   video.currentTime >= t - 0.05, 30000);
  const start = state();
  const moved = await wait(() => video.currentTime >= start.time + 1.5, 30000);
  const during = state();
  video.pause();
  await wait(() => video.paused, 5000);
  await new Promise(r => setTimeout(r, 200));
  const end = state();
  const box = e => { const b = e.getBoundingClientRect();
                     return {x: b.left + scrollX, y: b.top + scrollY, w: b.width, h: b.height}; };
  return {t, playing, moved, before, start, during, end, chart: box(chart), x0: +chart.getAttribute('data-x0'),
          x1: +chart.getAttribute('data-x1'), t1: +chart.getAttribute('data-t1'),
          error: video.error ? video.error.code : 0};
})()
)JS";

TEST(ReportDrive, EventsSayWhenAndWhereAndTheVideoFollows) {
  if (testing_support::chromium_program().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  std::string templ = (fs::temp_directory_path() / "dashcam-report-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board", out = dir + "/report";
  std::ofstream(dir + "/scenario.txt") << kScenario;
  int status = 0;
  const std::string sim = run_command(
      kBin + "/sim/dashcam-sim --quiet --scenario " + dir + "/scenario.txt --board " + root, &status);
  ASSERT_EQ(status, 0) << sim << "\nboard kept in " << root;

  const std::string exported = run_command(kBin + "/tools/dashcam-export --html -o " + out + " " + root + "/mnt/mmc",
                                           &status);
  EXPECT_EQ(status, 0) << exported;
  // The console names the events too.
  EXPECT_NE(exported.find(" shock 2."), std::string::npos) << exported;
  EXPECT_NE(exported.find("over-speed 115 km/h, limit 100 km/h"), std::string::npos) << exported;

  auto page = testing_support::load_page_steps("file://" + out + "/dashcam-report.html", {kReadEvents, kPlayFromShock},
                                               1280, dir, 150);
  ASSERT_TRUE(page.ok) << page.error << " (browser output in " << page.log_file << ")";
  std::string errors;
  for (const std::string& e : page.console_errors) errors += e + "\n";
  EXPECT_EQ("", errors);
  ASSERT_EQ(2u, page.values.size());
  const nlohmann::json& read = page.values[0];
  const nlohmann::json& play = page.values[1];
  ASSERT_TRUE(read.is_object()) << read.dump();
  ASSERT_TRUE(play.is_object()) << play.dump();

  // The screenshot, kept for a person to look at.
  const std::string artefacts = kBin + "/test-artefacts";
  fs::create_directories(artefacts);
  const std::string shot = artefacts + "/report_drive.png";
  std::ofstream(shot, std::ios::binary) << page.png;

  // The moments the board made: the jolt and the speed past the alert, on
  // the host's clock, which is the camera's here.
  const std::string board_log = read_file(root + "/run/board.log");
  const double jolt = log_time_of(board_log, "sim: scenario: shock 2.5");
  const double fast = log_time_of(board_log, "sim: scenario: drive 115");
  ASSERT_GT(jolt, 0) << board_log;
  ASSERT_GT(fast, 0) << board_log;

  // One length for each recording, in one form: the simulator's summary,
  // the export's line and the page.
  ASSERT_EQ(2u, read["recorded"].size()) << read.dump();
  for (const auto& [id, facts] : read["recorded"].items()) {
    SCOPED_TRACE(id);
    const std::string base = id.substr(4), length = facts.value("length", "?");
    EXPECT_TRUE(std::regex_match(length, std::regex(R"(0:[0-5][0-9])"))) << length;
    EXPECT_NE(exported.find(base + ": " + length + " video, complete"), std::string::npos) << exported;
    EXPECT_TRUE(std::regex_search(sim, std::regex("\\n  " + base + "\\.mp4 +[NE] +" + length + "  complete\\n")))
        << sim;
  }

  // The event recording's own GPS fixes, where its events must lie.
  std::string event_id;
  std::map<std::string, nlohmann::json> by_kind;
  for (const auto& e : read["events"]) {
    SCOPED_TRACE(e.dump());
    const std::string id = e["id"];
    if (id.size() > 2 && id.compare(id.size() - 2, 2, "_E") == 0) {
      event_id = id;
      by_kind[e["kind"]] = e;
    }
  }
  ASSERT_FALSE(event_id.empty()) << read["events"].dump();
  const std::string base = root + "/mnt/mmc/Torvanix/Record/" + event_id.substr(4);
  GpsFile gps;
  read_gps(read_file(base + ".gps"), &gps);
  ASSERT_FALSE(gps.blocks.empty());

  // Why it was recorded, said once for the file and on each event's line.
  EXPECT_EQ("a shock and an over-speed", read["recorded"][event_id].value("recorded for", "")) << read.dump();
  ASSERT_EQ(1u, by_kind.count("shock")) << read["events"].dump();
  ASSERT_EQ(1u, by_kind.count("overspeed")) << read["events"].dump();
  const nlohmann::json& shock = by_kind["shock"];
  const nlohmann::json& speed = by_kind["overspeed"];
  EXPECT_TRUE(std::regex_match(shock["why"].get<std::string>(), std::regex(R"(shock 2\.[3-7] g on the x axis)")))
      << shock.dump();
  EXPECT_EQ("over-speed 115 km/h, limit 100 km/h", speed["why"]) << speed.dump();

  // Clock times: the jolt lasts 200 ms and is sampled every 100 ms; the file's
  // samples start within a sample of its first picture; the line gives the
  // second. The speed arrives with the next second's sentences, and a block
  // is cut at the sentence after it and stamped with the seconds of its
  // start (2 s), its tag carrying the arrival's milliseconds (1 s).
  const double shock_clock = clock_seconds(shock["clock"]), speed_clock = clock_seconds(speed["clock"]);
  EXPECT_GE(after(std::floor(jolt), shock_clock), -1) << shock.dump() << " jolt at " << jolt;
  EXPECT_LE(after(jolt, shock_clock), 1) << shock.dump() << " jolt at " << jolt;
  EXPECT_GE(after(std::floor(fast), speed_clock), -1) << speed.dump() << " 115 km/h from " << fast;
  EXPECT_LE(after(fast, speed_clock), 4) << speed.dump() << " 115 km/h from " << fast;
  // The link's moment is the clock time within the file.
  const double start = clock_seconds(event_id.substr(event_id.size() - 8, 2) + ":" +
                                     event_id.substr(event_id.size() - 6, 2) + ":" +
                                     event_id.substr(event_id.size() - 4, 2));
  for (const nlohmann::json* e : {&shock, &speed}) {
    EXPECT_NEAR(0, after(start + (*e)["t"].get<double>(), clock_seconds((*e)["clock"])), 1.1) << e->dump();
  }

  // Positions: each on the recording's own track, the shock before the
  // over-speed along the way.
  double shock_lat = 0, shock_lon = 0, speed_lat = 0, speed_lon = 0;
  ASSERT_TRUE(parse_position(shock["where"], &shock_lat, &shock_lon)) << shock.dump();
  ASSERT_TRUE(parse_position(speed["where"], &speed_lat, &speed_lon)) << speed.dump();
  const GpsBlock* first = nullptr;
  double near_shock = 1e9, near_speed = 1e9;
  for (const GpsBlock& b : gps.blocks) {
    if (!b.fix) continue;
    if (!first) first = &b;
    // 115 km/h is 32 m a second: a position between two fixes is within 16 m
    // of one of them (and the line rounds to about a metre).
    near_shock = std::min(near_shock, metres(shock_lat, shock_lon, b.latitude, b.longitude));
    near_speed = std::min(near_speed, metres(speed_lat, speed_lon, b.latitude, b.longitude));
  }
  ASSERT_NE(first, nullptr);
  EXPECT_LE(near_shock, 20) << shock.dump();
  EXPECT_LE(near_speed, 20) << speed.dump();
  EXPECT_LT(metres(first->latitude, first->longitude, shock_lat, shock_lon),
            metres(first->latitude, first->longitude, speed_lat, speed_lon));

  // The links: the recording's video at the event's moment, and opened on
  // their own they start there.
  for (const nlohmann::json* e : {&shock, &speed}) {
    const std::string href = (*e)["href"];
    char fragment[32];
    std::snprintf(fragment, sizeof fragment, "#t=%.1f", (*e)["t"].get<double>());
    EXPECT_EQ((*e)["src"].get<std::string>() + fragment, href);
  }
  ASSERT_EQ(2u, read["opened"].size()) << read.dump();
  for (const auto& o : read["opened"]) {
    EXPECT_NEAR(o["t"].get<double>(), o["at"].get<double>(), 0.1) << o.dump();
  }

  // Clicked in the page: the video plays from the shock, the cursor and the
  // dot move with it, and paused they stand where the video stands.
  EXPECT_EQ(0, play["error"].get<int>()) << play.dump();
  EXPECT_TRUE(play["playing"].get<bool>()) << play.dump();
  EXPECT_TRUE(play["moved"].get<bool>()) << play.dump();
  EXPECT_EQ("hidden", play["before"]["cursor"]) << play.dump();
  const double t = play["t"];
  EXPECT_GE(play["start"]["time"].get<double>(), t - 0.05) << play.dump();
  const double x0 = play["x0"], x1 = play["x1"], t1 = play["t1"];
  const double px_per_s = (x1 - x0) / t1;
  EXPECT_EQ("visible", play["during"]["cursor"]) << play.dump();
  EXPECT_GT(play["during"]["x"].get<double>(), play["start"]["x"].get<double>() + px_per_s) << play.dump();
  EXPECT_EQ("visible", play["during"]["dot"]) << play.dump();
  EXPECT_GT(std::hypot(play["during"]["cx"].get<double>() - play["start"]["cx"].get<double>(),
                       play["during"]["cy"].get<double>() - play["start"]["cy"].get<double>()),
            0.5)
      << play.dump();
  EXPECT_TRUE(play["end"]["paused"].get<bool>()) << play.dump();
  EXPECT_NEAR(x0 + px_per_s * play["end"]["time"].get<double>(), play["end"]["x"].get<double>(), 0.15)
      << play.dump();

  // The screenshot shows the cursor on the event recording's chart.
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(testing_support::png_pixels(page.png, dir, &w, &h, &rgb)) << shot;
  EXPECT_GE(pixels_like(rgb, w, h, play["chart"], 0x24292f), 40u) << "no cursor in the screenshot " << shot;

  if (!HasFailure()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("board and report kept in %s\n", dir.c_str());
  }
}

}  // namespace
