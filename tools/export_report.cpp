/*
 * Builds one HTML page for a card's recordings, with style, script, SVG drawings and base64
 * pictures inline, so that just the videos are loaded from outside it. find_events has to run on a
 * recording first: it derives the events and the reason for the file, which render_report then
 * reads without changing its input. render_report groups the recordings by day and category, takes
 * one map scale for all tracks, and has recording_html join picture, facts, chart and track into
 * an article. The drawings carry data attributes that the page's script reads to move cursor and
 * dot, so markup, class names and script have to change together.
 */
#include "tools/export_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include "tools/duration_text.h"

namespace fs = std::filesystem;

namespace {

// Series colours; the browser check looks for them in its screenshot.
constexpr const char* kColourX = "#d62728";
constexpr const char* kColourY = "#2ca02c";
constexpr const char* kColourZ = "#1f77b4";
constexpr const char* kColourShock = "#ff7f0e";
constexpr const char* kColourSpeed = "#cf222e";
constexpr const char* kColourOther = "#bf8700";
constexpr const char* kColourTrack = "#7b3fb5";
// Shared by the chart's cursor line and the ring of the map's moving dot, so the two read as one
// moment of the video.
constexpr const char* kColourCursor = "#24292f";

// What the camera keeps before an event: its event files start this long
// before the moment that made them.
constexpr double kPreEventS = 5.0;

constexpr double kPi = 3.14159265358979323846;
// Metres per degree of latitude (and of longitude at the equator).
constexpr double kMetresPerDegree = 6371008.8 * kPi / 180.0;

// The track's box: the drawing area inside it, and room for the scale bar.
constexpr double kMapW = 260, kMapH = 190, kMapPad = 14, kMapBar = 30;
// 232 by 146 pixels: the side margins are taken twice from the width, while at the bottom the
// scale bar's strip stands in for the margin.
constexpr double kMapInnerW = kMapW - 2 * kMapPad, kMapInnerH = kMapH - kMapPad - kMapBar;

// Fixed decimals, so 3.14159 with two gives "3.14", and -0.04 with one gives "-0.0". The decimal
// sign follows the C numeric locale, and SVG coordinates need a dot, so the process has to keep a
// locale that writes one. Text beyond 47 characters is cut.
std::string num(double v, int decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The letter 'X', which the report uses for files without a parsed name, has no case of its own
// and ends at "Other".
const char* category_name(char c) {
  switch (c) {
    case 'N': return "Normal";
    case 'P': return "Parking";
    case 'M': return "Manual";
    case 'E': return "Event";
  }
  return "Other";
}

// These words are class names in the style sheet, for instance .tl-event.overspeed, so renaming
// one here means renaming it there too.
const char* event_class(EventKind k) {
  switch (k) {
    case EventKind::Shock: return "shock";
    case EventKind::OverSpeed: return "overspeed";
    case EventKind::Motion: return "motion";
    case EventKind::Button: return "button";
  }
  return "other";
}

// Motion and button share one colour. With no default label, a compiler that checks enum switches
// can point here when a kind is added.
const char* event_colour(EventKind k) {
  switch (k) {
    case EventKind::Shock: return kColourShock;
    case EventKind::OverSpeed: return kColourSpeed;
    case EventKind::Motion:
    case EventKind::Button: break;
  }
  return kColourOther;
}

// Binary units, picked before rounding: 1536 bytes give "1.5 KiB", and 1048575 bytes stay below
// the MiB limit and read "1024.0 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024ull * 1024) return num(static_cast<double>(bytes) / (1024.0 * 1024.0)) + " MiB";
  if (bytes >= 1024) return num(static_cast<double>(bytes) / 1024.0) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string day_heading(const RecordingFiles& r) {
  if (!r.named) return "Other files";
  std::tm tm{};
  tm.tm_year = r.year - 1900;
  tm.tm_mon = r.month - 1;
  tm.tm_mday = r.day;
  // The date goes to seconds and back just to learn the weekday. Both calls work in UTC, so the
  // computer's own time zone cannot move the day.
  const std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  // Day, month and year are printed from the name, not from the normalised date; only the weekday
  // comes from the round trip.
  return std::string(kDays[out.tm_wday % 7]) + " " + std::to_string(r.day) + " " + kMonths[(r.month - 1) % 12] + " " +
         std::to_string(r.year);
}

// A step of 1, 2 or 5 times a power of ten giving at most `most` ticks.
double nice_step(double span, int most) {
  // The span has to be above zero for the logarithm. A span of 3 with most 6 gives raw 0.5 and mag
  // 0.1, and 5 * 0.1 is the first candidate that reaches it, so 0.5. A span of 60 with most 8
  // gives raw 7.5 and the step 10. The limit counts steps, so an axis marked at both ends shows
  // one mark more.
  const double raw = span / most;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  // Reached only if rounding in the logarithm or the power leaves ten times mag just short of raw.
  return 10 * mag;
}

// Keeps a long series drawable: the lowest and highest value of each bucket,
// in their order, so spikes survive.
std::vector<std::size_t> decimate(const std::vector<Accel3gfRecord>& r, std::int16_t Accel3gfRecord::*axis,
                                  std::size_t buckets) {
  std::vector<std::size_t> idx;
  // A bucket yields up to two points, so a series of up to twice the bucket count is returned
  // whole; thinning could not shorten it. An empty series gives an empty list.
  if (r.size() <= buckets * 2) {
    for (std::size_t i = 0; i < r.size(); ++i) idx.push_back(i);
    return idx;
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    // Multiplying before dividing spreads the remainder: 1000 samples in 300 buckets give 0 to 3,
    // 3 to 6, 6 to 10 and so on, with no gap or overlap. The size check above means a bucket holds
    // at least two samples, so reading r[from] is in range.
    const std::size_t from = r.size() * b / buckets, to = r.size() * (b + 1) / buckets;
    std::size_t lo = from, hi = from;
    for (std::size_t i = from; i < to; ++i) {
      if (r[i].*axis < r[lo].*axis) lo = i;
      if (r[i].*axis > r[hi].*axis) hi = i;
    }
    // The earlier index goes first so that the drawn line runs forward in time. A flat bucket has
    // lo equal to hi and adds a single point.
    idx.push_back(std::min(lo, hi));
    if (lo != hi) idx.push_back(std::max(lo, hi));
  }
  return idx;
}

// A flat local projection around a track's middle: metres east and north.
struct Projection {
  // k is the cosine of the middle latitude, by which a degree of longitude shrinks away from the
  // equator. At 60 degrees north k is 0.5, so 0.001 degrees of longitude is about 55.6 m, against
  // 111.2 m for the same step in latitude.
  double lat0 = 0, lon0 = 0, k = 1;
  double east(double lon) const { return (lon - lon0) * k * kMetresPerDegree; }
  double north(double lat) const { return (lat - lat0) * kMetresPerDegree; }
};

// The fixes' bounds; false when there is none.
bool track_bounds(const GpsFile& f, double* min_lat, double* max_lat, double* min_lon, double* max_lon) {
  // With no usable block the four outputs stay untouched, so callers set them beforehand and check
  // the result.
  bool any = false;
  for (const GpsBlock& b : f.blocks) {
    // track_svg picks its points by this same test. If the two differed, points could fall outside
    // the bounds, or there might be no first point to draw although the bounds were found.
    if (!b.fix || !b.has_position) continue;
    if (!any) {
      *min_lat = *max_lat = b.latitude;
      *min_lon = *max_lon = b.longitude;
      any = true;
    }
    *min_lat = std::min(*min_lat, b.latitude);
    *max_lat = std::max(*max_lat, b.latitude);
    *min_lon = std::min(*min_lon, b.longitude);
    *max_lon = std::max(*max_lon, b.longitude);
  }
  return any;
}

// "200 m", "1 km", "2.5 km".
std::string distance_text(double m) {
  // 200 gives "200 m", 1000 gives "1 km" and 2500 gives "2.5 km". The small tolerance drops the
  // decimal even when a whole number of kilometres carries a rounding error.
  if (m < 1000) return num(m, 0) + " m";
  const double km = m / 1000;
  return num(km, std::fabs(km - std::round(km)) < 1e-9 ? 0 : 1) + " km";
}

// The events in the order they happened, each on one line: when on the
// camera's clock, why, where, and a link that plays the video from there.
std::string events_html(const ReportRecording& r) {
  // Prints the events in the order they are stored and relies on find_events having sorted them.
  std::string o = "<ul class=\"events\">";
  for (const ReportEvent& e : r.events) {
    o += "<li class=\"event " + std::string(event_class(e.kind)) + "\"><span class=\"dot\" style=\"background:" +
         event_colour(e.kind) + "\"></span><span class=\"clock\">" +
         (e.has_clock ? clock_text(e.local_ms) : std::string("--:--:--")) + "</span> <strong class=\"why\">" +
         html_escape(e.what) + "</strong><br><span class=\"where\">" +
         (e.has_position ? html_escape(position_text(e.latitude, e.longitude)) : std::string("no GPS position")) +
         "</span>";
    if (!r.video_href.empty()) {
      // A media fragment: without the page's script (or opened on its own)
      // the browser's player starts there.
      const std::string t = num(e.t_s, 1);
      // The time is written twice: in the fragment for a browser opening the link itself, and in
      // data-t for the script, which cancels the click and seeks the video already in the article.
      o += " &middot; <a class=\"seek\" href=\"" + html_escape(r.video_href) + "#t=" + t + "\" data-t=\"" + t +
           "\">play from " + duration_text(e.t_s) + "</a>";
    } else {
      o += " &middot; " + duration_text(e.t_s) + " into the recording";
    }
    o += "</li>";
  }
  o += "</ul>";
  return o;
}

// Where selectors are equally strong the later rule wins, so the narrow-window rules have to stay
// at the end to override the sizes above them. The class names, such as the category letters, cut,
// bad and the states, are the ones the functions below write into the markup.
const char* kStyle = R"CSS(
:root { color-scheme: light; }
body { font-family: "DejaVu Sans", Verdana, sans-serif; margin: 0; background: #f3f4f6; color: #1f2328; }
header { background: #24292f; color: #fff; padding: 16px 24px; }
header h1 { margin: 0 0 4px; font-size: 22px; }
header p { margin: 2px 0; color: #d0d7de; font-size: 13px; }
main { padding: 8px 24px 32px; }
table.summary { border-collapse: collapse; margin: 12px 0; background: #fff; font-size: 13px; }
table.summary th, table.summary td { border: 1px solid #d0d7de; padding: 4px 10px; text-align: right; }
table.summary th:first-child, table.summary td:first-child { text-align: left; }
.notes { background: #fff8c5; border: 1px solid #d4a72c; padding: 8px 12px; font-size: 13px; }
.notes ul { margin: 4px 0; padding-left: 20px; }
h2 { border-bottom: 2px solid #24292f; padding-bottom: 4px; margin-top: 28px; }
h3 { margin: 18px 0 8px; font-size: 16px; color: #57606a; }
article { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; margin: 10px 0; padding: 12px;
          display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
article.cut { border-left: 6px solid #d4a72c; }
article.bad { border-left: 6px solid #cf222e; }
article.E { box-shadow: inset 0 3px 0 #cf222e; }
.media { width: 320px; }
.media video, .media img { width: 320px; background: #000; display: block; }
.media .none { width: 320px; aspect-ratio: 16 / 9; background: #6e7781; color: #fff; display: flex;
               align-items: center; justify-content: center; text-align: center; font-size: 13px; }
.facts { min-width: 300px; flex: 1 1 360px; font-size: 13px; }
.facts h4 { margin: 0 0 6px; font-size: 16px; }
.figures { display: flex; flex-wrap: wrap; gap: 16px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; color: #fff; }
.badge.N { background: #1f6feb; } .badge.P { background: #8250df; } .badge.M { background: #bf8700; }
.badge.E { background: #cf222e; } .badge.X { background: #6e7781; }
.state.ok { color: #1a7f37; } .state.cut { color: #9a6700; } .state.bad { color: #cf222e; }
.state.repaired { color: #1a7f37; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 6px 0; }
dt { color: #57606a; } dd { margin: 0; }
ul.events { list-style: none; margin: 0; padding: 0; }
ul.events li { margin: 0 0 4px; line-height: 1.35; }
ul.events .dot { display: inline-block; width: 9px; height: 9px; border-radius: 50%; margin-right: 5px; }
ul.events .clock { font-variant-numeric: tabular-nums; font-weight: bold; }
ul.events .where { color: #57606a; margin-left: 14px; }
.problems { color: #cf222e; margin: 6px 0; padding-left: 18px; }
dd.seal.ok strong { color: #1a7f37; } dd.seal.bad strong { color: #cf222e; } dd.seal.unsealed strong { color: #9a6700; }
.seal-chain li.alarm { color: #cf222e; font-weight: bold; } .seal-chain li.info { color: #57606a; }
figure { margin: 0; }
figcaption { font-size: 12px; color: #57606a; margin-top: 2px; }
svg text { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 10px; fill: #57606a; }
code { background: #eaeef2; padding: 0 4px; border-radius: 3px; }
section.timeline { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; padding: 10px 12px 6px;
                   margin: 10px 0; }
.tl-track { position: relative; height: 40px; background: #f6f8fa; border-radius: 3px; overflow: hidden; }
.tl-gap { position: absolute; top: 0; bottom: 0; overflow: hidden; white-space: nowrap; font-size: 11px;
          display: flex; align-items: center; justify-content: center; color: #1f2328; }
.tl-gap span { padding: 0 3px; flex: none; }
.tl-gap.off { background: repeating-linear-gradient(135deg, #d0d7de 0 6px, #eaeef2 6px 12px); }
.tl-gap.cut { background: repeating-linear-gradient(135deg, #ffc1ba 0 6px, #ffebe9 6px 12px);
              box-shadow: inset 3px 0 0 #cf222e; }
.tl-gap.starting { background: #fff1c5; }
.tl-gap.stall { background: repeating-linear-gradient(45deg, #ffd8b5 0 6px, #fff1e5 6px 12px); }
.tl-gap.idle, .tl-gap.missing { background: #eaeef2; }
.tl-bar { position: absolute; top: 8px; height: 24px; min-width: 3px; border-radius: 2px; background: #1f6feb;
          box-sizing: border-box; }
.tl-bar.P { background: #8250df; } .tl-bar.M { background: #bf8700; } .tl-bar.E { background: #cf222e; }
.tl-bar.X { background: #6e7781; }
.tl-bar.ended-cut { border-right: 3px solid #82071e; }
.tl-event { position: absolute; top: 0; width: 0; height: 0; margin-left: -6px; border-left: 6px solid transparent;
            border-right: 6px solid transparent; border-top: 10px solid #ff7f0e; }
.tl-event.overspeed { border-top-color: #a40e26; } .tl-event.motion, .tl-event.button { border-top-color: #1f2328; }
.tl-axis { position: relative; height: 16px; font-size: 11px; color: #57606a; overflow: hidden; }
.tl-axis span { position: absolute; top: 2px; white-space: nowrap; }
ul.tl-gaps { list-style: none; margin: 6px 0 0; padding: 0; font-size: 12px; }
ul.tl-gaps li { margin: 2px 0; }
ul.tl-gaps .swatch { display: inline-block; width: 12px; height: 10px; margin-right: 5px; vertical-align: middle;
                     border: 1px solid #8c959f; }
ul.tl-gaps .when { font-variant-numeric: tabular-nums; }
ul.tl-gaps li.off .swatch { background: #d0d7de; } ul.tl-gaps li.cut .swatch { background: #ffc1ba; }
ul.tl-gaps li.starting .swatch { background: #fff1c5; } ul.tl-gaps li.stall .swatch { background: #ffd8b5; }
ul.tl-gaps li.idle .swatch, ul.tl-gaps li.missing .swatch { background: #eaeef2; }
.tl-chain { position: absolute; top: 0; bottom: 0; width: 0; margin-left: -1px; border-left: 3px dotted #57606a; }
.tl-chain.alarm { border-left: 3px solid #cf222e; }
ul.tl-gaps li.chain .swatch { background: #57606a; } ul.tl-gaps li.chain.alarm .swatch { background: #cf222e; }
ul.tl-gaps li.chain.alarm { color: #cf222e; font-weight: bold; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
/* A phone's window: everything within its width, nothing to scroll sideways. */
.media { max-width: 100%; }
.media video, .media img, .media .none { max-width: 100%; }
svg.accel-chart, svg.track-map { max-width: 100%; height: auto; }
.facts { min-width: min(300px, 100%); }
dd, .notes li, ul.tl-gaps li, header p { overflow-wrap: anywhere; }
dl { grid-template-columns: auto minmax(0, 1fr); }
table.summary { max-width: 100%; }
@media (max-width: 600px) {
  header { padding: 12px; }
  main { padding: 4px 8px 24px; }
  article { padding: 8px; }
  table.summary th, table.summary td { padding: 3px 5px; }
  section.timeline { padding: 8px 6px 4px; }
}
)CSS";

// While a video plays, its chart's cursor and its track's dot follow it; an
// event's link plays the video in the page from the event on. Loads nothing.
const char* kScript = R"JS(
(function () {
  'use strict';
  // A gap's name shows on it only where it fits (its list below says all).
  function fitLabels() {
    Array.prototype.forEach.call(document.querySelectorAll('.tl-gap span'), function (label) {
      label.style.visibility = label.offsetWidth > label.parentNode.clientWidth ? "hidden" : "visible";
    });
  }
  fitLabels();
  window.addEventListener('resize', fitLabels);
  function pathOf(map) {
    var text = map.getAttribute('data-path') || '';
    return text ? text.split(' ').map(function (p) { return p.split(',').map(Number); }) : [];
  }
  // Where the car was t seconds into the video: between two fixes at most
  // 3 s apart, else at a fix within 2 s; null when there was none.
  function placeAt(path, t) {
    var best = null, bestD = 2.001;
    for (var i = 0; i < path.length; i++) {
      var a = path[i], b = path[i + 1];
      if (b && a[0] <= t && t <= b[0] && b[0] - a[0] <= 3) {
        var k = b[0] > a[0] ? (t - a[0]) / (b[0] - a[0]) : 0;
        return [a[1] + (b[1] - a[1]) * k, a[2] + (b[2] - a[2]) * k];
      }
      var d = Math.abs(a[0] - t);
      if (d < bestD) { bestD = d; best = [a[1], a[2]]; }
    }
    return best;
  }
  Array.prototype.forEach.call(document.querySelectorAll('article'), function (article) {
    var video = article.querySelector('video');
    if (!video) return;
    var chart = article.querySelector('svg.accel-chart');
    var cursor = chart && chart.querySelector('.cursor');
    var map = article.querySelector('svg.track-map');
    var dot = map && map.querySelector('.now');
    var path = map ? pathOf(map) : [];
    function show() {
      var t = video.currentTime || 0;
      if (cursor) {
        var x0 = +chart.getAttribute('data-x0'), x1 = +chart.getAttribute('data-x1');
        var t1 = +chart.getAttribute('data-t1') || 1;
        var x = (x0 + (x1 - x0) * Math.min(Math.max(t / t1, 0), 1)).toFixed(1);
        cursor.setAttribute('x1', x);
        cursor.setAttribute('x2', x);
        cursor.style.visibility = 'visible';
      }
      if (dot) {
        var p = placeAt(path, t);
        if (p) {
          dot.setAttribute('cx', p[0].toFixed(1));
          dot.setAttribute('cy', p[1].toFixed(1));
        }
        dot.style.visibility = p ? 'visible' : 'hidden';
      }
    }
    var frame = 0;
    function follow() {
      show();
      frame = video.paused || video.ended ? 0 : requestAnimationFrame(follow);
    }
    video.addEventListener('play', function () { if (!frame) frame = requestAnimationFrame(follow); });
    ['timeupdate', 'seeked', 'pause', 'loadedmetadata'].forEach(function (e) { video.addEventListener(e, show); });
    // Its event links, and the marks on the day's timeline that lead to it.
    var links = Array.prototype.slice.call(article.querySelectorAll('a.seek'));
    Array.prototype.forEach.call(document.querySelectorAll('a.seek[data-article]'), function (link) {
      if (link.getAttribute('data-article') === article.id) links.push(link);
    });
    links.forEach(function (link) {
      link.addEventListener('click', function (ev) {
        ev.preventDefault();
        var t = +link.getAttribute('data-t');
        if (video.readyState >= 1) {
          video.currentTime = t;
        } else {
          video.addEventListener('loadedmetadata', function () { video.currentTime = t; }, {once: true});
        }
        var playing = video.play();
        if (playing && playing.catch) playing.catch(function () {});
        video.scrollIntoView({block: 'nearest'});
      });
    });
  });
})();
)JS";

// Three cases in falling order: a player with the picture as its poster, the picture alone when
// there is no video to link, and a grey box with the reason when there is neither.
std::string media_html(const ReportRecording& r) {
  std::string poster;
  // The picture is embedded because the page's content policy admits images from data: addresses
  // and nothing else.
  if (!r.thumbnail_jpeg.empty()) poster = "data:image/jpeg;base64," + base64(r.thumbnail_jpeg);
  std::string o = "<div class=\"media\">";
  if (!r.video_href.empty()) {
    // With preload off, a page with many recordings does not ask the browser to read them on
    // opening. The script's seek therefore has to wait for loadedmetadata when a video has not
    // been started yet.
    o += "<video controls preload=\"none\"";
    if (!poster.empty()) o += " poster=\"" + poster + "\"";
    o += " src=\"" + html_escape(r.video_href) + "\"></video>";
  } else if (!poster.empty()) {
    o += "<img alt=\"first key frame of " + html_escape(r.files.base) + "\" src=\"" + poster + "\">";
  } else {
    o += "<div class=\"none\">" + html_escape(r.thumbnail_note.empty() ? "no picture" : r.thumbnail_note) + "</div>";
  }
  o += "</div>";
  return o;
}

// The order of the tests matters: the scan's state means something only once a file exists and its
// scan succeeded. These are the same conditions by which recording_html marks an article as bad.
std::string state_html(const ReportRecording& r) {
  if (r.files.mp4.empty()) return "<span class=\"state bad\">no video file</span>";
  if (!r.scanned) return "<span class=\"state bad\">unreadable: " + html_escape(r.scan_error) + "</span>";
  switch (r.state) {
    case Mp4FileState::Complete:
      return "<span class=\"state ok\">complete</span>";
    case Mp4FileState::CutOff: {
      if (r.video_is_repaired) {
        // Said once, here: the file was cut off and the copy repairs it.
        return "<span class=\"state repaired\">repaired</span>: cut off (no index), the video shown is the "
               "repaired copy " +
               html_escape(r.files.base) + ".repaired.mp4";
      }
      // For a cut-off file the length and the frame count describe what a repair would bring back,
      // since the file has no index to take them from.
      std::string o = "<span class=\"state cut\">cut off (no index)</span>";
      o += "<br>a repair would recover " + duration_text(r.length_s) + ", " + std::to_string(r.video_frames) +
           " video frames";
      o += "<br>to play it: <code>dashcam-repair " + html_escape(r.files.base) + ".mp4</code>";
      return o;
    }
    case Mp4FileState::Unrecoverable:
      break;
  }
  // Reached for an unrecoverable file, with the reason the scan gave.
  return "<span class=\"state bad\">not playable: " + html_escape(r.problem) + "</span>";
}

std::string recording_html(const ReportRecording& r, double counts_per_g, double metres_per_px) {
  // Sets the coloured left edge of the article. A cut-off file shown through its repaired copy is
  // left unmarked, in line with state_html calling it repaired.
  const bool cut = r.scanned && r.state == Mp4FileState::CutOff && !r.video_is_repaired;
  const bool bad = r.files.mp4.empty() || !r.scanned || r.state == Mp4FileState::Unrecoverable;
  // 'X' stands for a file whose name did not parse. It picks the grey badge style and, through
  // category_name, the word "Other".
  const char cat = r.files.named ? r.files.category : 'X';
  // The script compares this id with the data-article of links outside the article, so marks on a
  // timeline that lead here need the same "rec-" prefix and base name.
  std::string o = "<article id=\"" + html_escape("rec-" + r.files.base) + "\" class=\"";
  o += std::string(1, cat);
  if (cut) o += " cut";
  if (bad) o += " bad";
  o += "\">";
  o += media_html(r);

  o += "<div class=\"facts\"><h4><span class=\"badge " + std::string(1, cat) + "\">" + category_name(cat) +
       "</span> " + html_escape(r.files.named ? r.files.time_text() : r.files.base) + "</h4><dl>";
  o += "<dt>file</dt><dd>";
  if (!r.mp4_href.empty()) {
    o += "<a href=\"" + html_escape(r.mp4_href) + "\">" + html_escape(r.files.base) + ".mp4</a>";
  } else {
    o += html_escape(r.files.base);
  }
  o += "</dd>";
  if (!r.recorded_for.empty()) o += "<dt>recorded for</dt><dd>" + html_escape(r.recorded_for) + "</dd>";
  // These figures come out of the scan, so they are left out when it failed or found nothing to
  // recover, rather than shown as zeros.
  if (r.scanned && r.state != Mp4FileState::Unrecoverable) {
    o += "<dt>length</dt><dd>" + duration_text(r.length_s) + "</dd>";
    o += "<dt>picture</dt><dd>" + std::to_string(r.width) + "&times;" + std::to_string(r.height) +
         (r.has_audio ? ", with sound" : ", no sound") + "</dd>";
    o += "<dt>size</dt><dd>" + size_text(r.file_size) + "</dd>";
  }
  o += "<dt>state</dt><dd>" + state_html(r) + "</dd>";
  if (!r.seal_verdict.empty()) {
    o += "<dt>seal</dt><dd class=\"seal " + html_escape(r.seal_class) + "\" data-verdict=\"" +
         html_escape(r.seal_verdict) + "\"><strong>" + html_escape(r.seal_verdict) + "</strong>" +
         (r.seal_detail.empty() ? std::string() : " &middot; " + html_escape(r.seal_detail)) + "</dd>";
  }
  // "none" is a finding, so it appears only when at least one side file could be read. Without
  // side files the row still shows if there are events, such as the motion or button event that
  // needs no side file.
  if (r.accel_read || r.gps_read || !r.events.empty()) {
    o += "<dt>events</dt><dd>";
    o += r.events.empty() ? std::string("none") : events_html(r);
    o += "</dd>";
  }
  if (r.gps_read) {
    const std::size_t fixes = fix_count(r.gps);
    // Both point into r.gps.blocks and are used only within this function. With a single usable
    // block they are the same one, and start and end show the same place.
    const GpsBlock* first = nullptr;
    const GpsBlock* last = nullptr;
    double top = 0;
    for (const GpsBlock& b : r.gps.blocks) {
      if (!b.fix || !b.has_position) continue;
      if (!first) first = &b;
      last = &b;
      // One knot is 1.852 km/h, so 50 knots count as 92.6. The figure is rounded when printed,
      // whereas the alert's speed is cut to a whole number, so 104.9 km/h reads 105 here and 104
      // in an over-speed event.
      if (b.has_speed) top = std::max(top, b.speed_knots * 1.852);
    }
    if (first) {
      o += "<dt>start</dt><dd>" + html_escape(position_text(first->latitude, first->longitude)) + "</dd>";
      o += "<dt>end</dt><dd>" + html_escape(position_text(last->latitude, last->longitude)) + "</dd>";
    }
    o += "<dt>GPS</dt><dd>";
    if (fixes > 0) {
      o += num(track_length_m(r.gps) / 1000.0, 2) + " km driven, top speed " + num(top, 0) + " km/h; ";
    }
    o += std::to_string(fixes) + " of " + std::to_string(r.gps.blocks.size()) + " seconds with a fix</dd>";
  }
  o += "</dl>";
  // The same problems also go into the list at the top of the page, where they are collected over
  // all recordings.
  if (!r.problems.empty()) {
    o += "<ul class=\"problems\">";
    for (const std::string& p : r.problems) o += "<li>" + html_escape(p) + "</li>";
    o += "</ul>";
  }
  o += "</div>";

  o += "<div class=\"figures\">";
  o += "<figure class=\"accel\">";
  if (r.accel_read) {
    // The length is passed on so that the time axis covers the whole video even when the samples
    // stop early; the cursor relies on that.
    o += accel_chart_svg(r.accel, r.events, counts_per_g, r.length_s);
    o += "<figcaption>Accelerometer (g): <span style=\"color:" + std::string(kColourX) + "\">x</span> <span style=\"color:" +
         kColourY + "\">y</span> <span style=\"color:" + kColourZ + "\">z</span>; shocks in <span style=\"color:" +
         kColourShock + "\">orange</span>, over-speeds in <span style=\"color:" + kColourSpeed +
         "\">red</span></figcaption>";
  } else {
    // Tells a file that was not there from one that was there but could not be read, whose error
    // is shown instead.
    o += "<figcaption>" + html_escape(r.files.accel.empty() ? "no accelerometer file" : r.accel_error) + "</figcaption>";
  }
  o += "</figure>";
  o += "<figure class=\"track\">";
  if (r.gps_read) {
    // The scale is the one shared by the whole report, so a short drive looks short next to a long
    // one.
    o += track_svg(r, metres_per_px);
    o += "<figcaption>GPS track, north up; start <span style=\"color:#1a7f37\">&#9679;</span>, end &#9632;</figcaption>";
  } else {
    o += "<figcaption>" + html_escape(r.files.gps.empty() ? "no GPS file" : r.gps_error) + "</figcaption>";
  }
  o += "</figure></div></article>\n";
  return o;
}

}  // namespace

// Makes the class words of the unnamed namespace callable from other units, so that their marks
// can match the same style rules.
const char* event_class_name(EventKind k) { return event_class(k); }

// Both kinds of quote are replaced, so the result fits in text and in quoted attributes alike.
// Apply it once per value: a second pass would turn "&amp;" into "&amp;amp;".
std::string html_escape(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default:
        // Drops control characters except newline and tab. The cast matters where char is signed:
        // the bytes of a UTF-8 character would be negative, fail the comparison and vanish from
        // names and from the degree sign.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') o += c;
    }
  }
  return o;
}

// Three bytes become four characters of six bits each: "Man" gives "TWFu". A remainder of one or
// two bytes is filled with zero bits and padded, so "M" gives "TQ==" and "Ma" gives "TWE=". Empty
// input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  o.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Reading bytes as unsigned keeps values from 0x80 up from turning negative, which would fill
  // the upper bits of v and spoil the neighbouring characters.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    o += kAlphabet[v >> 18];
    o += kAlphabet[(v >> 12) & 63];
    o += kAlphabet[(v >> 6) & 63];
    o += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    o += kAlphabet[v >> 18];
    o += kAlphabet[(v >> 12) & 63];
    o += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    o += kAlphabet[v >> 18];
    o += kAlphabet[(v >> 12) & 63];
    o += kAlphabet[(v >> 6) & 63];
    o += '=';
  }
  return o;
}

// Gives a percent-encoded link from a folder to a file: from /out/report to /card/a b.mp4 it is
// "../../card/a%20b.mp4".
std::string relative_href(const std::string& from_dir, const std::string& target) {
  std::error_code ec;
  // Both paths are made absolute and their links resolved as far as they exist, so that counting
  // ".." steps between them compares real folders.
  fs::path from = fs::weakly_canonical(fs::absolute(from_dir, ec), ec);
  fs::path to = fs::weakly_canonical(fs::absolute(target, ec), ec);
  fs::path rel = to.lexically_relative(from);
  // An empty result means that no relative path could be formed; the link then falls back to the
  // target's own path.
  if (rel.empty()) rel = to;
  std::string o;
  bool first = true;
  for (const fs::path& part : rel) {
    const std::string seg = part.string();
    if (seg.empty() || seg == "/") {
      if (first && rel.is_absolute()) o = "file://";
      continue;
    }
    if (!first || rel.is_absolute()) o += '/';
    first = false;
    for (unsigned char c : seg) {
      // Whatever is outside this set is encoded byte by byte. A '#' or '?' left in a name would
      // end the path there, and callers append "#t=" to the result. The unsigned char keeps bytes
      // from 0x80 up valid for isalnum and two digits long in hex.
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        o += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        o += buf;
      }
    }
  }
  return o;
}


// The value already holds the camera's wall clock, so it is split as if it were UTC and no zone is
// added: 45296789 gives "12:34:56". The date is dropped, and a negative time shows as "00:00:00".
std::string clock_text(std::int64_t local_ms) {
  const std::int64_t s = local_ms >= 0 ? local_ms / 1000 : 0;
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  // Casting back and comparing catches a time_t too narrow for the value; the dashes then take the
  // place of a wrong time.
  if (static_cast<std::int64_t>(t) != s || gmtime_r(&t, &tm) == nullptr) return "--:--:--";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Needs the name, start time, length and side files of the recording to be filled in before. It
// replaces events, shocks and recorded_for, so it may be run again, for example with other rules.
void find_events(ReportRecording* r, const CardRules& rules, double counts_per_g) {
  r->events.clear();
  r->shocks.clear();
  // Zero for an unnamed file matches no category below, so such a file gets neither a motion nor a
  // button event and its reason stays empty.
  const char cat = r->files.named ? r->files.category : 0;
  // Common end for all events: holds the time at zero or later, then adds the clock time and the
  // position where they can be known. A position needs the start time as well as GPS data, since
  // the blocks are looked up by clock time.
  const auto at = [&](ReportEvent e) {
    if (e.t_s < 0) e.t_s = 0;
    if (r->has_start) {
      e.has_clock = true;
      e.local_ms = r->start_local_ms + std::llround(e.t_s * 1000);
      if (r->gps_read) {
        // position_at takes an unsigned time, in which a negative value would turn into a huge
        // one.
        e.has_position = position_at(r->gps, static_cast<std::uint64_t>(std::max<std::int64_t>(e.local_ms, 0)),
                                     &e.latitude, &e.longitude);
      }
    }
    r->events.push_back(e);
  };

  // Over-speeds, where the camera's alert would have seen them.
  std::size_t over_speeds = 0;
  // GPS blocks are tagged with clock time, so without the recording's start an over-speed cannot
  // be placed within the video.
  if (r->gps_read && r->has_start) {
    for (const OverSpeed& s : find_over_speeds(r->gps, rules.speed)) {
      const GpsBlock& b = r->gps.blocks[s.first];
      ReportEvent e;
      e.kind = EventKind::OverSpeed;
      // Both sides become double before the subtraction, so a tag slightly before the start gives
      // a small negative number, which the lambda raises to 0. Millisecond clock values fit a
      // double exactly.
      e.t_s = (static_cast<double>(b.tag_ms) - static_cast<double>(r->start_local_ms)) / 1000.0;
      const char* unit = speed_unit_name(rules.speed.unit);
      e.what = "over-speed " + std::to_string(s.top) + " " + unit + ", limit " + std::to_string(rules.speed.limit) +
               " " + unit;
      // The first block is already over the limit, so the crossing itself is not on the recording;
      // the text says so instead of suggesting that it happened at this second.
      if (s.first == 0 && e.t_s <= 1.5) e.what += ", over the limit from the start";
      at(e);
      ++over_speeds;
    }
  }

  // Shocks by the thresholds of the mode the camera was in: parking for a
  // parking file; for an event file that shows neither a shock by the
  // normal thresholds nor an over-speed, the parking thresholds (a shock
  // while parked also makes an event file).
  if (r->accel_read) {
    // Records which thresholds produced the shocks, as that decides the wording of the events
    // further down.
    bool parked = cat == 'P';
    r->shocks = find_shocks(r->accel.records, parked ? rules.parking : rules.normal, counts_per_g);
    // The second try needs both signs to be missing, since an over-speed already explains an event
    // file. It also runs when the GPS data was unreadable, because over_speeds is then still 0.
    if (r->shocks.empty() && cat == 'E' && over_speeds == 0) {
      r->shocks = find_shocks(r->accel.records, rules.parking, counts_per_g);
      // The file counts as parked only if the parking thresholds really found something.
      parked = !r->shocks.empty();
    }
    for (const Shock& s : r->shocks) {
      if (s.index >= r->accel.records.size()) continue;
      ReportEvent e;
      e.kind = EventKind::Shock;
      e.t_s = r->accel.records[s.index].offset_ms / 1000.0;
      e.what = "shock " + num(s.peak_g) + " g on the " + std::string(1, s.axis) + " axis";
      if (parked) e.what += " while parked";
      at(e);
    }
  }

  // Motion and the button leave nothing in the side files: the file starts
  // the camera's pre-event time before them.
  if (cat == 'P' || cat == 'M') {
    ReportEvent e;
    e.kind = cat == 'P' ? EventKind::Motion : EventKind::Button;
    // Keeps the mark inside the video: a file of 3 s gets it at 3 s, not 5. A length of 0 is taken
    // as unknown and leaves the full 5 s.
    e.t_s = r->length_s > 0 ? std::min(kPreEventS, r->length_s) : kPreEventS;
    e.what = cat == 'P' ? "motion in front of the camera while parked" : "button pressed (a manual recording)";
    at(e);
  }
  // accel_chart_svg depends on this order for placing its labels. Events at the same time stay as
  // they were added: over-speed, then shock, then motion or button.
  std::stable_sort(r->events.begin(), r->events.end(),
                   [](const ReportEvent& a, const ReportEvent& b) { return a.t_s < b.t_s; });

  // Why the file exists.
  std::size_t shocks = 0, speeds = 0;
  // Counts over the finished list. The totals matter just for event files, whose name does not say
  // what set them off.
  for (const ReportEvent& e : r->events) {
    shocks += e.kind == EventKind::Shock;
    speeds += e.kind == EventKind::OverSpeed;
  }
  switch (cat) {
    case 'N':
      r->recorded_for = "continuous recording";
      break;
    case 'P':
      r->recorded_for = "motion while parked";
      break;
    case 'M':
      r->recorded_for = "the button";
      break;
    case 'E':
      if (shocks && speeds) {
        r->recorded_for = "a shock and an over-speed";
      } else if (shocks) {
        r->recorded_for = "a shock";
      } else if (speeds) {
        r->recorded_for = "an over-speed";
      } else {
        r->recorded_for = "an event; no shock or over-speed found in its side files";
      }
      break;
    default:
      r->recorded_for.clear();
  }
}

// Draws from back to front: grid, event marks, the three series, then the hidden cursor. The
// attributes data-x0, data-x1 and data-t1 hand the time axis to the script, which works out the
// cursor's place from them, so they have to follow any change to px.
std::string accel_chart_svg(const Accel3gfFile& f, const std::vector<ReportEvent>& events, double counts_per_g,
                            double duration_s) {
  // The upper margin of 30 holds two rows of labels and the flags; the plot itself spans x 36 to
  // 430 and y 30 to 178.
  constexpr double W = 440, H = 200, L = 36, R = 10, T = 30, B = 22;
  const auto& rec = f.records;
  // The longer of the video and the samples, so neither runs off the right edge. The last record
  // is taken as the latest one. With no length and no samples the axis becomes 1 s, which keeps px
  // from dividing by zero.
  double t_end = std::max(duration_s, rec.empty() ? 0.0 : rec.back().offset_ms / 1000.0);
  if (t_end <= 0) t_end = 1;
  // Starting from 1.5 g either way keeps the noise of a quiet recording from being stretched over
  // the full height; stronger samples widen the range.
  double lo = -1.5, hi = 1.5;
  for (const Accel3gfRecord& r : rec) {
    for (int v : {r.x, r.y, r.z}) {
      lo = std::min(lo, v / counts_per_g);
      hi = std::max(hi, v / counts_per_g);
    }
  }
  // The range is widened outwards to whole steps so that grid lines sit on both edges. Untouched
  // limits of -1.5 and 1.5 give the step 0.5 and seven lines; a peak of 2.3 gives the step 1 and a
  // range of -2 to 3.
  const double g_step = nice_step(hi - lo, 6);
  lo = std::floor(lo / g_step) * g_step;
  hi = std::ceil(hi / g_step) * g_step;
  const auto px = [&](double t) { return L + (W - L - R) * t / t_end; };
  // SVG counts y downwards, so the highest value lies at the top margin.
  const auto py = [&](double g) { return T + (H - T - B) * (hi - g) / (hi - lo); };

  std::string o = "<svg class=\"accel-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W, 0) +
                  "\" height=\"" + num(H, 0) + "\" viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) +
                  "\" role=\"img\" data-x0=\"" + num(px(0)) + "\" data-x1=\"" + num(px(t_end)) + "\" data-t1=\"" +
                  num(t_end, 3) + "\"><rect x=\"0\" y=\"0\" width=\"" + num(W, 0) + "\" height=\"" + num(H, 0) +
                  "\" fill=\"#ffffff\"/>";
  // The half step of slack keeps the top line when repeated adding overshoots hi by a rounding
  // error.
  for (double g = lo; g <= hi + g_step / 2; g += g_step) {
    const double y = py(g);
    // The line within half a step of zero is drawn darker; an exact comparison could miss it after
    // repeated adding.
    o += "<line x1=\"" + num(L) + "\" y1=\"" + num(y) + "\" x2=\"" + num(W - R) + "\" y2=\"" + num(y) +
         "\" stroke=\"" + (std::fabs(g) < g_step / 2 ? "#8c959f" : "#eaeef2") + "\"/>";
    // A remainder just below zero would otherwise be printed as "-0.0".
    o += "<text x=\"" + num(L - 4) + "\" y=\"" + num(y + 3) + "\" text-anchor=\"end\">" +
         num(std::fabs(g) < 1e-9 ? 0.0 : g, g_step < 1 ? 1 : 0) + "</text>";
  }
  const double t_step = nice_step(t_end, 8);
  for (double t = 0; t <= t_end + 1e-9; t += t_step) {
    o += "<text x=\"" + num(px(t)) + "\" y=\"" + num(H - 6) + "\" text-anchor=\"middle\">" + num(t, 0) + " s</text>";
  }
  // Event marks, behind the series so that a jolt's peak stays in sight: a
  // line and a flag with a short label above the plot; a label that would
  // run into the one before takes the second row.
  double row_end[2] = {-1e9, -1e9};
  for (const ReportEvent& e : events) {
    // An event later than the axis is drawn at its right end rather than outside the picture.
    const double x = px(std::min(e.t_s, t_end));
    const char* colour = event_colour(e.kind);
    std::string label;
    switch (e.kind) {
      // Shortens the wording made in find_events: "shock 1.4 g on the x axis" becomes "shock 1.4
      // g", and an over-speed loses its limit. If the marker text is not found, the whole string
      // stays, so a changed wording there shows up as long labels here.
      case EventKind::Shock: label = e.what.substr(0, e.what.find(" on the ")); break;
      case EventKind::OverSpeed: label = e.what.substr(0, e.what.find(',')); break;
      case EventKind::Motion: label = "motion"; break;
      case EventKind::Button: label = "button"; break;
    }
    // An estimate, as text cannot be measured while the SVG is written: the 11 characters of
    // "shock 1.4 g" count as 78.2 pixels.
    const double width = 6.2 * static_cast<double>(label.size()) + 10;
    // A label that would pass the right edge goes to the left of its mark; with a width of 78.2
    // that happens from x 353.8 on.
    const bool right = x + 8 + width < W;
    const double from = right ? x : x - width - 8, to = right ? x + width + 8 : x;
    // Remembering one end per row is enough because the events come sorted by time.
    const int row = from > row_end[0] ? 0 : 1;
    row_end[row] = to;
    o += std::string("<g class=\"") + (e.kind == EventKind::Shock ? "shock" : std::string("event ") + event_class(e.kind)) +
         "\"><line x1=\"" + num(x) + "\" y1=\"" + num(T - 8) + "\" x2=\"" + num(x) + "\" y2=\"" + num(H - B) +
         "\" stroke=\"" + colour + "\" stroke-width=\"3\"" +
         (e.kind == EventKind::Shock ? "" : " stroke-dasharray=\"6 3\"") + "/>";
    o += "<polygon points=\"" + num(x - 5) + "," + num(T - 10) + " " + num(x + 5) + "," + num(T - 10) + " " + num(x) +
         "," + num(T - 2) + "\" fill=\"" + colour + "\"/>";
    // The colour is set as a style because the page's "svg text" rule would override a plain fill
    // attribute.
    o += "<text x=\"" + num(right ? x + 8 : x - 8) + "\" y=\"" + num(row == 0 ? 10.0 : 20.0) + "\" text-anchor=\"" +
         (right ? "start" : "end") + "\" style=\"fill:" + colour + ";font-weight:bold\">" + html_escape(label) +
         "</text><title>" + html_escape(e.what) + "</title></g>";
  }
  // Pointers to members let one loop draw the three axes, each with its own colour and class.
  const struct {
    std::int16_t Accel3gfRecord::*axis;
    const char* colour;
    const char* name;
  } series[] = {{&Accel3gfRecord::x, kColourX, "x"}, {&Accel3gfRecord::y, kColourY, "y"}, {&Accel3gfRecord::z, kColourZ, "z"}};
  for (const auto& s : series) {
    if (rec.empty()) break;
    std::string pts;
    // Thinned per axis, because the peaks of x, y and z lie at different records. 300 buckets give
    // up to 600 points across 394 pixels.
    for (std::size_t i : decimate(rec, s.axis, 300)) {
      if (!pts.empty()) pts += ' ';
      pts += num(px(rec[i].offset_ms / 1000.0)) + "," + num(py(rec[i].*s.axis / counts_per_g));
    }
    o += "<polyline class=\"axis-" + std::string(s.name) + "\" fill=\"none\" stroke=\"" + s.colour +
         "\" stroke-width=\"2.5\" stroke-linejoin=\"round\" points=\"" + pts + "\"/>";
  }
  // Where the video is while it plays (moved by the page's script).
  o += "<line class=\"cursor\" x1=\"" + num(px(0)) + "\" y1=\"" + num(T - 2) + "\" x2=\"" + num(px(0)) + "\" y2=\"" +
       num(H - B) + "\" stroke=\"" + kColourCursor + "\" stroke-width=\"2\" style=\"visibility:hidden\"/>";
  if (rec.empty()) {
    o += "<text x=\"" + num(W / 2) + "\" y=\"" + num(H / 2) + "\" text-anchor=\"middle\">no samples</text>";
  }
  o += "</svg>";
  return o;
}

// Both sizes are 0 without a fix and also for a single point, so a caller cannot tell the two
// apart from them.
void track_extent_m(const GpsFile& f, double* width_m, double* height_m) {
  double min_lat = 0, max_lat = 0, min_lon = 0, max_lon = 0;
  *width_m = *height_m = 0;
  if (!track_bounds(f, &min_lat, &max_lat, &min_lon, &max_lon)) return;
  // The same middle latitude as in track_svg, so the width measured here is the width drawn there.
  const double k = std::cos((min_lat + max_lat) / 2 * kPi / 180.0);
  *width_m = (max_lon - min_lon) * k * kMetresPerDegree;
  *height_m = (max_lat - min_lat) * kMetresPerDegree;
}

// Metres per pixel at which the largest track still fits, in width as well as in height. A track
// 2320 m wide and not very high needs 10, and the other maps are then drawn at 10 too.
double map_scale(const std::vector<ReportRecording>& recordings) {
  // At least 100 m across the map, about 0.43 m per pixel, so the scatter of a standing car's
  // fixes is not blown up into a drive.
  double scale = 100.0 / kMapInnerW;
  for (const ReportRecording& r : recordings) {
    if (!r.gps_read) continue;
    double w = 0, h = 0;
    track_extent_m(r.gps, &w, &h);
    scale = std::max({scale, w / kMapInnerW, h / kMapInnerH});
  }
  return scale;
}

std::string track_svg(const ReportRecording& r, double metres_per_px) {
  const GpsFile& f = r.gps;
  const double W = kMapW, H = kMapH;
  // Written as a negation so that a NaN is replaced as well as zero and negative values.
  if (!(metres_per_px > 0)) metres_per_px = 100.0 / kMapInnerW;
  // The opening tag is left unfinished here, because the map with a track still adds its data
  // attributes to it.
  std::string o = "<svg class=\"track-map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W, 0) +
                  "\" height=\"" + num(H, 0) + "\" viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) + "\" role=\"img\"";
  double min_lat = 0, max_lat = 0, min_lon = 0, max_lon = 0;
  if (!track_bounds(f, &min_lat, &max_lat, &min_lon, &max_lon)) {
    o += "><rect x=\"0\" y=\"0\" width=\"" + num(W, 0) + "\" height=\"" + num(H, 0) +
         "\" fill=\"#f6f8fa\" stroke=\"#d0d7de\"/><text x=\"" + num(W / 2) + "\" y=\"" + num(H / 2) +
         "\" text-anchor=\"middle\">no GPS fix</text></svg>";
    return o;
  }
  Projection proj;
  proj.lat0 = (min_lat + max_lat) / 2;
  proj.lon0 = (min_lon + max_lon) / 2;
  proj.k = std::cos(proj.lat0 * kPi / 180.0);
  // The track is centred in the area above the scale bar, at y 87, not in the middle of the whole
  // box.
  const double cx = W / 2, cy = kMapPad + kMapInnerH / 2;
  const auto px = [&](double lon) { return cx + proj.east(lon) / metres_per_px; };
  // North is subtracted because SVG counts y downwards.
  const auto py = [&](double lat) { return cy - proj.north(lat) / metres_per_px; };

  // The points the page's dot moves along: seconds into the video, x, y.
  std::string path;
  // The script splits this at spaces and commas, so the form "t,x,y" has to stay; a block 1 s in
  // at the middle of the map is "1.00,130.0,87.0". Without a start time the path is empty and the
  // moving dot stays hidden.
  if (r.has_start) {
    for (const GpsBlock& b : f.blocks) {
      if (!b.fix || !b.has_position) continue;
      const double t = (static_cast<double>(b.tag_ms) - static_cast<double>(r.start_local_ms)) / 1000.0;
      if (!path.empty()) path += ' ';
      path += num(t, 2) + "," + num(px(b.longitude)) + "," + num(py(b.latitude));
    }
  }
  o += " data-path=\"" + path + "\" data-metres-per-px=\"" + num(metres_per_px, 4) + "\"><rect x=\"0\" y=\"0\" width=\"" +
       num(W, 0) + "\" height=\"" + num(H, 0) + "\" fill=\"#f6f8fa\" stroke=\"#d0d7de\"/>";

  std::string pts;
  const GpsBlock* first = nullptr;
  const GpsBlock* last = nullptr;
  // Closes the current piece of line. Called at a block without a position, it leaves a gap in the
  // track rather than a straight line across ground nobody measured.
  const auto flush = [&] {
    if (!pts.empty()) {
      o += "<polyline class=\"track-line\" fill=\"none\" stroke=\"" + std::string(kColourTrack) +
           "\" stroke-width=\"3\" stroke-linejoin=\"round\" stroke-linecap=\"round\" points=\"" + pts + "\"/>";
    }
    pts.clear();
  };
  for (const GpsBlock& b : f.blocks) {
    if (!b.fix || !b.has_position) {
      flush();
      continue;
    }
    if (!first) first = &b;
    last = &b;
    if (!pts.empty()) pts += ' ';
    pts += num(px(b.longitude)) + "," + num(py(b.latitude));
  }
  flush();
  // first and last are set at this point: track_bounds succeeded above, and it uses the same test
  // as the loop.
  o += "<circle cx=\"" + num(px(first->longitude)) + "\" cy=\"" + num(py(first->latitude)) +
       "\" r=\"5\" fill=\"#1a7f37\"><title>start</title></circle>";
  o += "<rect x=\"" + num(px(last->longitude) - 4) + "\" y=\"" + num(py(last->latitude) - 4) +
       "\" width=\"8\" height=\"8\" fill=\"#24292f\"><title>end</title></rect>";
  // Drawn after the line and the end marks, so an event at the start or end lies on top of them.
  for (const ReportEvent& e : r.events) {
    if (!e.has_position) continue;
    o += "<circle class=\"event-mark " + std::string(event_class(e.kind)) + "\" cx=\"" + num(px(e.longitude)) +
         "\" cy=\"" + num(py(e.latitude)) + "\" r=\"6\" fill=\"" + event_colour(e.kind) +
         "\" stroke=\"#ffffff\" stroke-width=\"2\"><title>" + html_escape(e.what) + "</title></circle>";
  }
  // Where the car is while the video plays (moved by the page's script).
  o += "<circle class=\"now\" cx=\"" + num(px(first->longitude)) + "\" cy=\"" + num(py(first->latitude)) +
       "\" r=\"6\" fill=\"#ffffff\" stroke=\"" + kColourCursor + "\" stroke-width=\"3\" style=\"visibility:hidden\"/>";

  // North up: an arrow in the corner; a scale bar of a round length.
  o += "<polygon points=\"" + num(W - 16) + ",8 " + num(W - 21) + ",22 " + num(W - 11) + ",22\" fill=\"#57606a\"/>";
  o += "<text x=\"" + num(W - 16) + "\" y=\"33\" text-anchor=\"middle\" style=\"font-weight:bold\">N</text>";
  // The largest of 1, 2 or 5 times a power of ten that fits in 110 pixels. At 0.431 m per pixel,
  // 50 m would need 116 pixels, so the bar is 20 m long and 46.4 pixels wide. If nothing fits, 1 m
  // stays.
  double bar_m = 1;
  for (double mag = 1; mag <= 1e7; mag *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      if (m * mag / metres_per_px <= 110) bar_m = m * mag;
    }
  }
  const double bar = bar_m / metres_per_px, x0 = 12, y0 = H - 12;
  o += "<g class=\"scale-bar\"><path d=\"M" + num(x0) + "," + num(y0 - 5) + " V" + num(y0) + " H" + num(x0 + bar) +
       " V" + num(y0 - 5) + "\" fill=\"none\" stroke=\"#24292f\" stroke-width=\"2\"/><text x=\"" + num(x0 + bar + 6) +
       "\" y=\"" + num(y0) + "\">" + distance_text(bar_m) + "</text></g>";
  o += "</svg>";
  return o;
}

// Returns the whole page as a string and writes no file. The groups hold pointers into
// in.recordings, which therefore must not change while this runs.
std::string render_report(const ReportInput& in) {
  // Days in time order, then categories in the order N, P, M, E.
  std::map<std::string, std::vector<const ReportRecording*>> days;
  // '~' comes after digits and letters in ASCII, so the map puts the unnamed files behind the
  // dated ones.
  for (const ReportRecording& r : in.recordings) days[r.files.named ? r.files.date_text() : "~other"].push_back(&r);
  for (auto& [day, recs] : days) {
    std::stable_sort(recs.begin(), recs.end(),
                     [](const ReportRecording* a, const ReportRecording* b) { return a->files.base < b->files.base; });
  }
  // Also decides which sections appear below: a recording whose letter is missing here would be
  // counted but get no article.
  const std::string cats = "NPMEX";
  const double metres_per_px = map_scale(in.recordings);

  // Nothing but the card's videos may load: no other media, no fetches, no
  // script but the page's own.
  std::string o = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
                  "media-src *; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>Dash camera card: " + html_escape(in.card) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  double total_s = 0;
  std::size_t cut = 0, repaired = 0, bad = 0, events = 0;
  for (const ReportRecording& r : in.recordings) {
    // Includes what a repair would recover from cut-off files, so the total can exceed what plays
    // as it is.
    if (r.scanned && r.state != Mp4FileState::Unrecoverable) total_s += r.length_s;
    // The conditional picks which of the two counters is raised, so a repaired file is not counted
    // as cut off as well.
    if (r.scanned && r.state == Mp4FileState::CutOff) (r.video_is_repaired ? repaired : cut) += 1;
    if (r.files.mp4.empty() || !r.scanned || r.state == Mp4FileState::Unrecoverable) ++bad;
    events += r.events.size();
  }
  o += "<header><h1>Dash camera card</h1><p>" + html_escape(in.card) + "</p><p>" +
       std::to_string(in.recordings.size()) + " recordings, " + duration_text(total_s) + " in all, " +
       std::to_string(events) + (events == 1 ? " event" : " events");
  if (cut) o += ", " + std::to_string(cut) + " cut off";
  if (repaired) o += ", " + std::to_string(repaired) + " repaired";
  if (bad) o += ", " + std::to_string(bad) + " not playable";
  o += " &middot; times are the camera's clock &middot; report made " + html_escape(in.made_at) +
       " by dashcam-export</p></header>\n<main>\n";

  // Summary table: recordings per day and category.
  o += "<table class=\"summary\"><tr><th>day</th>";
  // Unnamed files have no column of their own; their row shows zeros here, though their length
  // still counts in the last column.
  for (char c : std::string("NPME")) o += std::string("<th>") + category_name(c) + " (" + c + ")</th>";
  o += "<th>length</th></tr>";
  for (const auto& [day, recs] : days) {
    std::map<char, int> n;
    double s = 0;
    for (const ReportRecording* r : recs) {
      ++n[r->files.named ? r->files.category : 'X'];
      if (r->scanned && r->state != Mp4FileState::Unrecoverable) s += r->length_s;
    }
    // The link target has to match the id given to the day's section further down.
    o += "<tr><td><a href=\"#day-" + html_escape(day) + "\">" + html_escape(day_heading(recs.front()->files)) + "</a></td>";
    // Looking up an absent letter in the map creates a 0, which is the number to print.
    for (char c : std::string("NPME")) o += "<td>" + std::to_string(n[c]) + "</td>";
    o += "<td>" + duration_text(s) + "</td></tr>";
  }
  o += "</table>\n";

  // A copy, because the input is const and the recordings' own problems are added to it.
  std::vector<std::string> notes = in.notes;
  for (const ReportRecording& r : in.recordings) {
    // Each problem names its file already.
    for (const std::string& p : r.problems) notes.push_back(p);
  }
  if (!notes.empty()) {
    o += "<div class=\"notes\"><strong>Problems found</strong><ul>";
    for (const std::string& p : notes) o += "<li>" + html_escape(p) + "</li>";
    o += "</ul></div>\n";
  }

  // The section depends on the check having been made, since an empty chain says that the seals
  // follow one another only if somebody looked.
  if (in.seals_checked) {
    // The chain's events as data too, for a timeline to place them.
    o += "<section class=\"seal-chain\" id=\"seal-chain\"><h2>Seals</h2><ul>";
    if (in.seal_chain.empty()) o += "<li>Every recording's seal follows the one before it.</li>";
    for (const ReportInput::SealChainItem& e : in.seal_chain) {
      // An empty after marks an item that comes before the first recording.
      o += "<li class=\"" + std::string(e.alarm ? "alarm" : "info") + "\" data-after=\"" + html_escape(e.after) +
           "\">" + (e.after.empty() ? std::string("before the first: ") : "after " + html_escape(e.after) + ": ") +
           html_escape(e.text) + "</li>";
    }
    o += "</ul></section>\n";
  }

  std::vector<TimelineNote> chain_notes;
  for (const ReportInput::SealChainItem& e : in.seal_chain) chain_notes.push_back({e.after, e.text, e.alarm});
  bool first_timeline = true;
  for (const auto& [day, recs] : days) {
    o += "<section class=\"day\" id=\"day-" + html_escape(day) + "\"><h2>" + html_escape(day_heading(recs.front()->files)) +
         "</h2>\n";
    // Files without a parsed name have no day to be placed on, so their group gets no timeline. As
    // that group sorts last, it cannot take the first-timeline flag from a dated day either.
    if (day != "~other") {
      o += timeline_html(day_timeline(recs, in.logs), day_heading(recs.front()->files), chain_notes,
                         first_timeline);
      first_timeline = false;
    }
    // One pass over the day per category, which keeps the order by base name within each section.
    for (char c : cats) {
      std::vector<const ReportRecording*> in_cat;
      for (const ReportRecording* r : recs) {
        if ((r->files.named ? r->files.category : 'X') == c) in_cat.push_back(r);
      }
      if (in_cat.empty()) continue;
      o += "<section class=\"category\"><h3>" + std::string(category_name(c)) + " recordings" +
           (c == 'X' ? std::string() : std::string(" (") + c + ")") + " &middot; " + std::to_string(in_cat.size()) +
           "</h3>\n";
      for (const ReportRecording* r : in_cat) o += recording_html(*r, in.counts_per_g, metres_per_px);
      o += "</section>\n";
    }
    o += "</section>\n";
  }
  // The script comes last in the body because it looks up labels, articles and links as soon as it
  // runs, and they have to exist by then.
  o += "</main>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return o;
}
