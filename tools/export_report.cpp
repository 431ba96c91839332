#include "tools/export_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// Series colours; the browser check looks for them in its screenshot.
constexpr const char* kColourX = "#d62728";
constexpr const char* kColourY = "#2ca02c";
constexpr const char* kColourZ = "#1f77b4";
constexpr const char* kColourShock = "#ff7f0e";
constexpr const char* kColourTrack = "#7b3fb5";

std::string num(double v, int decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char* category_name(char c) {
  switch (c) {
    case 'N': return "Normal";
    case 'P': return "Parking";
    case 'M': return "Manual";
    case 'E': return "Event";
  }
  return "Other";
}

std::string duration_text(double s) {
  const long total = std::lround(s);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  }
  return buf;
}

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
  const std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  return std::string(kDays[out.tm_wday % 7]) + " " + std::to_string(r.day) + " " + kMonths[(r.month - 1) % 12] + " " +
         std::to_string(r.year);
}

// A step of 1, 2 or 5 times a power of ten giving at most `most` ticks.
double nice_step(double span, int most) {
  const double raw = span / most;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10 * mag;
}

// Keeps a long series drawable: the lowest and highest value of each bucket,
// in their order, so spikes survive.
std::vector<std::size_t> decimate(const std::vector<Accel3gfRecord>& r, std::int16_t Accel3gfRecord::*axis,
                                  std::size_t buckets) {
  std::vector<std::size_t> idx;
  if (r.size() <= buckets * 2) {
    for (std::size_t i = 0; i < r.size(); ++i) idx.push_back(i);
    return idx;
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t from = r.size() * b / buckets, to = r.size() * (b + 1) / buckets;
    std::size_t lo = from, hi = from;
    for (std::size_t i = from; i < to; ++i) {
      if (r[i].*axis < r[lo].*axis) lo = i;
      if (r[i].*axis > r[hi].*axis) hi = i;
    }
    idx.push_back(std::min(lo, hi));
    if (lo != hi) idx.push_back(std::max(lo, hi));
  }
  return idx;
}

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
.media .none { width: 320px; height: 180px; background: #6e7781; color: #fff; display: flex;
               align-items: center; justify-content: center; text-align: center; font-size: 13px; }
.facts { min-width: 200px; flex: 1; font-size: 13px; }
.facts h4 { margin: 0 0 6px; font-size: 16px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; color: #fff; }
.badge.N { background: #1f6feb; } .badge.P { background: #8250df; } .badge.M { background: #bf8700; }
.badge.E { background: #cf222e; } .badge.X { background: #6e7781; }
.state.ok { color: #1a7f37; } .state.cut { color: #9a6700; } .state.bad { color: #cf222e; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 6px 0; }
dt { color: #57606a; } dd { margin: 0; }
.problems { color: #cf222e; margin: 6px 0; padding-left: 18px; }
figure { margin: 0; }
figcaption { font-size: 12px; color: #57606a; margin-top: 2px; }
svg text { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 10px; fill: #57606a; }
code { background: #eaeef2; padding: 0 4px; border-radius: 3px; }
)CSS";

std::string media_html(const ReportRecording& r) {
  std::string poster;
  if (!r.thumbnail_jpeg.empty()) poster = "data:image/jpeg;base64," + base64(r.thumbnail_jpeg);
  std::string o = "<div class=\"media\">";
  if (!r.video_href.empty()) {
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

std::string state_html(const ReportRecording& r) {
  if (r.files.mp4.empty()) return "<span class=\"state bad\">no video file</span>";
  if (!r.scanned) return "<span class=\"state bad\">unreadable: " + html_escape(r.scan_error) + "</span>";
  switch (r.state) {
    case Mp4FileState::Complete:
      return "<span class=\"state ok\">complete</span>";
    case Mp4FileState::CutOff: {
      std::string o = "<span class=\"state cut\">cut off (no index)</span>";
      o += "<br>a repair would recover " + num(r.duration_ms / 1000.0) + " s, " + std::to_string(r.video_frames) +
           " video frames";
      if (r.video_is_repaired) {
        o += "<br>the repaired copy plays below";
      } else {
        o += "<br>to play it: <code>dashcam-repair " + html_escape(r.files.base) + ".mp4</code>";
      }
      return o;
    }
    case Mp4FileState::Unrecoverable:
      break;
  }
  return "<span class=\"state bad\">not playable: " + html_escape(r.problem) + "</span>";
}

std::string recording_html(const ReportRecording& r, double counts_per_g) {
  const bool cut = r.scanned && r.state == Mp4FileState::CutOff;
  const bool bad = r.files.mp4.empty() || !r.scanned || r.state == Mp4FileState::Unrecoverable;
  const char cat = r.files.named ? r.files.category : 'X';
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
  if (r.scanned && r.state != Mp4FileState::Unrecoverable) {
    o += "<dt>duration</dt><dd>" + duration_text(r.duration_ms / 1000.0) + "</dd>";
    o += "<dt>picture</dt><dd>" + std::to_string(r.width) + "&times;" + std::to_string(r.height) +
         (r.has_audio ? ", with sound" : ", no sound") + "</dd>";
    o += "<dt>size</dt><dd>" + size_text(r.file_size) + "</dd>";
  }
  o += "<dt>state</dt><dd>" + state_html(r) + "</dd>";
  if (r.accel_read) {
    o += "<dt>shocks</dt><dd>";
    if (r.shocks.empty()) {
      o += "none";
    } else {
      for (std::size_t i = 0; i < r.shocks.size(); ++i) {
        const Shock& s = r.shocks[i];
        if (i) o += ", ";
        o += num(r.accel.records[s.index].offset_ms / 1000.0) + " s (" + num(s.peak_g) + " g)";
      }
    }
    o += "</dd>";
  }
  if (r.gps_read) {
    const std::size_t fixes = fix_count(r.gps);
    o += "<dt>GPS</dt><dd>" + std::to_string(fixes) + " of " + std::to_string(r.gps.blocks.size()) +
         " seconds with a fix";
    if (fixes > 0) {
      double top = 0;
      for (const GpsBlock& b : r.gps.blocks) {
        if (b.fix && b.has_speed) top = std::max(top, b.speed_knots * 1.852);
      }
      o += ", " + num(track_length_m(r.gps) / 1000.0, 2) + " km, top speed " + num(top, 0) + " km/h";
    }
    o += "</dd>";
  }
  o += "</dl>";
  if (!r.problems.empty()) {
    o += "<ul class=\"problems\">";
    for (const std::string& p : r.problems) o += "<li>" + html_escape(p) + "</li>";
    o += "</ul>";
  }
  o += "</div>";

  const double duration_s = r.scanned && r.state != Mp4FileState::Unrecoverable ? r.duration_ms / 1000.0 : 0;
  o += "<figure class=\"accel\">";
  if (r.accel_read) {
    o += accel_chart_svg(r.accel, r.shocks, counts_per_g, duration_s);
    o += "<figcaption>Accelerometer (g): <span style=\"color:" + std::string(kColourX) + "\">x</span> <span style=\"color:" +
         kColourY + "\">y</span> <span style=\"color:" + kColourZ + "\">z</span>, shocks in <span style=\"color:" +
         kColourShock + "\">orange</span></figcaption>";
  } else {
    o += "<figcaption>" + html_escape(r.files.accel.empty() ? "no accelerometer file" : r.accel_error) + "</figcaption>";
  }
  o += "</figure>";
  o += "<figure class=\"track\">";
  if (r.gps_read) {
    o += track_svg(r.gps);
    o += "<figcaption>GPS track</figcaption>";
  } else {
    o += "<figcaption>" + html_escape(r.files.gps.empty() ? "no GPS file" : r.gps_error) + "</figcaption>";
  }
  o += "</figure></article>\n";
  return o;
}

}  // namespace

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
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') o += c;
    }
  }
  return o;
}

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  o.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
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

std::string relative_href(const std::string& from_dir, const std::string& target) {
  std::error_code ec;
  fs::path from = fs::weakly_canonical(fs::absolute(from_dir, ec), ec);
  fs::path to = fs::weakly_canonical(fs::absolute(target, ec), ec);
  fs::path rel = to.lexically_relative(from);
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

std::string accel_chart_svg(const Accel3gfFile& f, const std::vector<Shock>& shocks, double counts_per_g,
                            double duration_s) {
  constexpr double W = 440, H = 190, L = 36, R = 10, T = 14, B = 22;
  const auto& rec = f.records;
  double t_end = std::max(duration_s, rec.empty() ? 0.0 : rec.back().offset_ms / 1000.0);
  if (t_end <= 0) t_end = 1;
  double lo = -1.5, hi = 1.5;
  for (const Accel3gfRecord& r : rec) {
    for (int v : {r.x, r.y, r.z}) {
      lo = std::min(lo, v / counts_per_g);
      hi = std::max(hi, v / counts_per_g);
    }
  }
  const double g_step = nice_step(hi - lo, 6);
  lo = std::floor(lo / g_step) * g_step;
  hi = std::ceil(hi / g_step) * g_step;
  const auto px = [&](double t) { return L + (W - L - R) * t / t_end; };
  const auto py = [&](double g) { return T + (H - T - B) * (hi - g) / (hi - lo); };

  std::string o = "<svg class=\"accel-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W, 0) +
                  "\" height=\"" + num(H, 0) + "\" viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) +
                  "\" role=\"img\"><rect x=\"0\" y=\"0\" width=\"" + num(W, 0) + "\" height=\"" + num(H, 0) +
                  "\" fill=\"#ffffff\"/>";
  for (double g = lo; g <= hi + g_step / 2; g += g_step) {
    const double y = py(g);
    o += "<line x1=\"" + num(L) + "\" y1=\"" + num(y) + "\" x2=\"" + num(W - R) + "\" y2=\"" + num(y) +
         "\" stroke=\"" + (std::fabs(g) < g_step / 2 ? "#8c959f" : "#eaeef2") + "\"/>";
    o += "<text x=\"" + num(L - 4) + "\" y=\"" + num(y + 3) + "\" text-anchor=\"end\">" +
         num(std::fabs(g) < 1e-9 ? 0.0 : g, g_step < 1 ? 1 : 0) + "</text>";
  }
  const double t_step = nice_step(t_end, 8);
  for (double t = 0; t <= t_end + 1e-9; t += t_step) {
    o += "<text x=\"" + num(px(t)) + "\" y=\"" + num(H - 6) + "\" text-anchor=\"middle\">" + num(t, 0) + " s</text>";
  }
  const struct {
    std::int16_t Accel3gfRecord::*axis;
    const char* colour;
    const char* name;
  } series[] = {{&Accel3gfRecord::x, kColourX, "x"}, {&Accel3gfRecord::y, kColourY, "y"}, {&Accel3gfRecord::z, kColourZ, "z"}};
  for (const auto& s : series) {
    if (rec.empty()) break;
    std::string pts;
    for (std::size_t i : decimate(rec, s.axis, 300)) {
      if (!pts.empty()) pts += ' ';
      pts += num(px(rec[i].offset_ms / 1000.0)) + "," + num(py(rec[i].*s.axis / counts_per_g));
    }
    o += "<polyline class=\"axis-" + std::string(s.name) + "\" fill=\"none\" stroke=\"" + s.colour +
         "\" stroke-width=\"2.5\" stroke-linejoin=\"round\" points=\"" + pts + "\"/>";
  }
  for (const Shock& s : shocks) {
    if (s.index >= rec.size()) continue;
    const double x = px(rec[s.index].offset_ms / 1000.0);
    o += "<g class=\"shock\"><line x1=\"" + num(x) + "\" y1=\"" + num(T) + "\" x2=\"" + num(x) + "\" y2=\"" +
         num(H - B) + "\" stroke=\"" + kColourShock + "\" stroke-width=\"3\"/>";
    o += "<polygon points=\"" + num(x - 6) + "," + num(T - 12) + " " + num(x + 6) + "," + num(T - 12) + " " + num(x) +
         "," + num(T) + "\" fill=\"" + kColourShock + "\"/>";
    const bool right = x < W - 100;
    o += "<text x=\"" + num(right ? x + 8 : x - 8) + "\" y=\"" + num(T - 3) + "\" text-anchor=\"" +
         (right ? "start" : "end") + "\" style=\"fill:" + kColourShock + ";font-weight:bold\">shock " +
         num(s.peak_g) + " g</text></g>";
  }
  if (rec.empty()) {
    o += "<text x=\"" + num(W / 2) + "\" y=\"" + num(H / 2) + "\" text-anchor=\"middle\">no samples</text>";
  }
  o += "</svg>";
  return o;
}

std::string track_svg(const GpsFile& f) {
  constexpr double S = 200, P = 14;
  std::string o = "<svg class=\"track-map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(S, 0) +
                  "\" height=\"" + num(S, 0) + "\" viewBox=\"0 0 " + num(S, 0) + " " + num(S, 0) +
                  "\" role=\"img\"><rect x=\"0\" y=\"0\" width=\"" + num(S, 0) + "\" height=\"" + num(S, 0) +
                  "\" fill=\"#f6f8fa\" stroke=\"#d0d7de\"/>";
  double min_lat = 90, max_lat = -90, min_lon = 180, max_lon = -180;
  std::size_t fixes = 0;
  for (const GpsBlock& b : f.blocks) {
    if (!b.fix || !b.has_position) continue;
    ++fixes;
    min_lat = std::min(min_lat, b.latitude);
    max_lat = std::max(max_lat, b.latitude);
    min_lon = std::min(min_lon, b.longitude);
    max_lon = std::max(max_lon, b.longitude);
  }
  if (fixes == 0) {
    o += "<text x=\"" + num(S / 2) + "\" y=\"" + num(S / 2) + "\" text-anchor=\"middle\">no GPS fix</text></svg>";
    return o;
  }
  // Local flat projection: a degree of longitude shrinks with the latitude.
  const double k = std::cos((min_lat + max_lat) / 2 * 3.14159265358979323846 / 180.0);
  const double w = std::max((max_lon - min_lon) * k, 1e-6), h = std::max(max_lat - min_lat, 1e-6);
  const double scale = (S - 2 * P) / std::max(w, h);
  const double ox = (S - w * scale) / 2, oy = (S - h * scale) / 2;
  const auto px = [&](const GpsBlock& b) { return ox + (b.longitude - min_lon) * k * scale; };
  const auto py = [&](const GpsBlock& b) { return S - oy - (b.latitude - min_lat) * scale; };
  std::string pts;
  const GpsBlock* first = nullptr;
  const GpsBlock* last = nullptr;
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
    pts += num(px(b), 1) + "," + num(py(b), 1);
  }
  flush();
  o += "<circle cx=\"" + num(px(*first)) + "\" cy=\"" + num(py(*first)) + "\" r=\"5\" fill=\"#1a7f37\"><title>start</title></circle>";
  o += "<rect x=\"" + num(px(*last) - 4) + "\" y=\"" + num(py(*last) - 4) +
       "\" width=\"8\" height=\"8\" fill=\"#24292f\"><title>end</title></rect>";
  o += "</svg>";
  return o;
}

std::string render_report(const ReportInput& in) {
  // Days in time order, then categories in the order N, P, M, E.
  std::map<std::string, std::vector<const ReportRecording*>> days;
  for (const ReportRecording& r : in.recordings) days[r.files.named ? r.files.date_text() : "~other"].push_back(&r);
  for (auto& [day, recs] : days) {
    std::stable_sort(recs.begin(), recs.end(),
                     [](const ReportRecording* a, const ReportRecording* b) { return a->files.base < b->files.base; });
  }
  const std::string cats = "NPMEX";

  std::string o = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>Dash camera card: " + html_escape(in.card) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  double total_s = 0;
  std::size_t cut = 0, bad = 0;
  for (const ReportRecording& r : in.recordings) {
    if (r.scanned && r.state != Mp4FileState::Unrecoverable) total_s += r.duration_ms / 1000.0;
    if (r.scanned && r.state == Mp4FileState::CutOff) ++cut;
    if (r.files.mp4.empty() || !r.scanned || r.state == Mp4FileState::Unrecoverable) ++bad;
  }
  o += "<header><h1>Dash camera card</h1><p>" + html_escape(in.card) + "</p><p>" +
       std::to_string(in.recordings.size()) + " recordings, " + duration_text(total_s) + " in all";
  if (cut) o += ", " + std::to_string(cut) + " cut off";
  if (bad) o += ", " + std::to_string(bad) + " not playable";
  o += " &middot; report made " + html_escape(in.made_at) + " by dashcam-export</p></header>\n<main>\n";

  // Summary table: recordings per day and category.
  o += "<table class=\"summary\"><tr><th>day</th>";
  for (char c : std::string("NPME")) o += std::string("<th>") + category_name(c) + " (" + c + ")</th>";
  o += "<th>duration</th></tr>";
  for (const auto& [day, recs] : days) {
    std::map<char, int> n;
    double s = 0;
    for (const ReportRecording* r : recs) {
      ++n[r->files.named ? r->files.category : 'X'];
      if (r->scanned && r->state != Mp4FileState::Unrecoverable) s += r->duration_ms / 1000.0;
    }
    o += "<tr><td><a href=\"#day-" + html_escape(day) + "\">" + html_escape(day_heading(recs.front()->files)) + "</a></td>";
    for (char c : std::string("NPME")) o += "<td>" + std::to_string(n[c]) + "</td>";
    o += "<td>" + duration_text(s) + "</td></tr>";
  }
  o += "</table>\n";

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

  for (const auto& [day, recs] : days) {
    o += "<section class=\"day\" id=\"day-" + html_escape(day) + "\"><h2>" + html_escape(day_heading(recs.front()->files)) +
         "</h2>\n";
    for (char c : cats) {
      std::vector<const ReportRecording*> in_cat;
      for (const ReportRecording* r : recs) {
        if ((r->files.named ? r->files.category : 'X') == c) in_cat.push_back(r);
      }
      if (in_cat.empty()) continue;
      o += "<section class=\"category\"><h3>" + std::string(category_name(c)) + " recordings" +
           (c == 'X' ? std::string() : std::string(" (") + c + ")") + " &middot; " + std::to_string(in_cat.size()) +
           "</h3>\n";
      for (const ReportRecording* r : in_cat) o += recording_html(*r, in.counts_per_g);
      o += "</section>\n";
    }
    o += "</section>\n";
  }
  o += "</main>\n</body>\n</html>\n";
  return o;
}
