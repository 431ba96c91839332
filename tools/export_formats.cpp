/*
 * Turns parsed accelerometer and GPS data into CSV and GPX text, and derives events and distances
 * from it. The writers leave a field empty or omit an element when a value is absent, and share
 * iso_time and fmt for their numbers. The limits come from the built-in defaults or from a card's
 * config.ini, which card_rules passes through the camera's own parser and its global
 * configuration. find_shocks and find_over_speeds compare the data with those limits and report
 * each continuous stretch once, by the index where it starts. position_at then gives a place for a
 * moment in time.
 */
#include "tools/export_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/config.h"
#include "core/main_bb.h"

namespace {

// f must hold exactly one conversion for a double. Results longer than the buffer are cut by
// snprintf.
std::string fmt(const char* f, double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') o += c;
    }
  }
  return o;
}

// A knot is 1.852 km per hour, so 10 knots are 18.52 km/h or about 5.14 m/s.
constexpr double kKnotKmh = 1.852;
constexpr double kKnotMs = 1852.0 / 3600.0;

// Great-circle distance on a sphere, with the angles in degrees. It also holds across the 180th
// meridian, because the squared sine is the same for a difference of 359.8 degrees as for 0.2.
double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthM = 6371008.8;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding can push a slightly above 1 for opposite points, and asin would then return NaN.
  return 2 * kEarthM * std::asin(std::sqrt(std::fmin(1.0, a)));
}

}  // namespace

std::string iso_time(std::int64_t ms, bool utc) {
  // The upper limit is the start of the year 10000, which keeps the year at four digits.
  // Out-of-range times give an empty string, which becomes an empty field in the CSV writers.
  if (ms < 0 || ms >= 253402300800000LL) return "";
  const std::int64_t secs = ms / 1000;
  const std::time_t t = static_cast<std::time_t>(secs);
  if (static_cast<std::int64_t>(t) != secs) return "";  // a 32-bit time_t cannot hold it
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000), utc ? "Z" : "");
  return buf;
}

// A start of 0 means that the time is unknown: the first column then stays empty, but its comma is
// still written and the offsets remain usable. counts_per_g divides the raw values and must not be
// 0.
std::string accel_csv(const Accel3gfFile& f, long long start_local_ms, double counts_per_g) {
  std::string o = "time,offset_s,x_g,y_g,z_g\n";
  for (const Accel3gfRecord& r : f.records) {
    if (start_local_ms > 0) o += iso_time(start_local_ms + r.offset_ms, false);
    o += ',' + fmt("%.3f", r.offset_ms / 1000.0);
    o += ',' + fmt("%.3f", r.x / counts_per_g);
    o += ',' + fmt("%.3f", r.y / counts_per_g);
    o += ',' + fmt("%.3f", r.z / counts_per_g);
    o += '\n';
  }
  return o;
}

// Each row has the same eleven columns, so the separators are written whether or not there is a
// value. Negative quality and satellite numbers stand for absent ones.
std::string gps_csv(const GpsFile& f) {
  std::string o = "camera_time,utc_time,latitude,longitude,speed_kmh,course_deg,fix,quality,satellites,hdop,altitude_m\n";
  for (const GpsBlock& b : f.blocks) {
    o += iso_time(static_cast<std::int64_t>(b.tag_ms), false);
    o += ',';
    if (b.has_utc) o += iso_time(b.utc_ms, true);
    o += ',';
    // Both branches contain the comma between latitude and longitude, so a block without a
    // position leaves two empty columns.
    if (b.has_position) o += fmt("%.7f", b.latitude) + ',' + fmt("%.7f", b.longitude);
    else o += ',';
    o += ',';
    if (b.has_speed) o += fmt("%.1f", b.speed_knots * kKnotKmh);
    o += ',';
    if (b.has_course) o += fmt("%.1f", b.course_deg);
    o += b.fix ? ",1," : ",0,";
    if (b.quality >= 0) o += std::to_string(b.quality);
    o += ',';
    if (b.satellites >= 0) o += std::to_string(b.satellites);
    o += ',';
    if (b.has_hdop) o += fmt("%.1f", b.hdop);
    o += ',';
    if (b.has_altitude) o += fmt("%.1f", b.altitude_m);
    o += '\n';
  }
  return o;
}

std::size_t fix_count(const GpsFile& f) {
  std::size_t n = 0;
  for (const GpsBlock& b : f.blocks) n += b.fix && b.has_position;
  return n;
}

std::string gpx_track(const GpsFile& f, const std::string& name) {
  // Without a single usable point the result is empty instead of a GPX file with an empty track.
  if (fix_count(f) == 0) return "";
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.0\" creator=\"dashcam-export\" xmlns=\"http://www.topografix.com/GPX/1/0\">\n"
      "<trk>\n<name>" + xml_escape(name) + "</name>\n";
  bool open = false;
  for (const GpsBlock& b : f.blocks) {
    // A block without a fix closes the current segment, so a viewer does not draw a straight line
    // across the gap. The next usable block opens a new one.
    if (!b.fix || !b.has_position) {
      if (open) o += "</trkseg>\n";
      open = false;
      continue;
    }
    if (!open) o += "<trkseg>\n";
    open = true;
    o += "<trkpt lat=\"" + fmt("%.7f", b.latitude) + "\" lon=\"" + fmt("%.7f", b.longitude) + "\">";
    // GPX 1.0 element order: ele, time, course, speed, ..., fix, sat, hdop.
    if (b.has_altitude) o += "<ele>" + fmt("%.1f", b.altitude_m) + "</ele>";
    if (b.has_utc) o += "<time>" + iso_time(b.utc_ms, true) + "</time>";
    if (b.has_course) o += "<course>" + fmt("%.1f", b.course_deg) + "</course>";
    if (b.has_speed) o += "<speed>" + fmt("%.2f", b.speed_knots * kKnotMs) + "</speed>";
    // Quality 2 takes precedence over the 2D or 3D mode. When none of them applies the element is
    // left out.
    const char* fix = b.quality == 2 ? "dgps" : b.gsa_mode == 3 ? "3d" : b.gsa_mode == 2 ? "2d" : nullptr;
    if (fix) o += std::string("<fix>") + fix + "</fix>";
    if (b.satellites >= 0) o += "<sat>" + std::to_string(b.satellites) + "</sat>";
    if (b.has_hdop) o += "<hdop>" + fmt("%.1f", b.hdop) + "</hdop>";
    o += "</trkpt>\n";
  }
  if (open) o += "</trkseg>\n";
  o += "</trk>\n</gpx>\n";
  return o;
}

// Sums the distances between neighbouring points. Losing the fix resets prev, so the stretch
// between the last point before a gap and the first one after it is not counted.
double track_length_m(const GpsFile& f) {
  double total = 0;
  const GpsBlock* prev = nullptr;
  for (const GpsBlock& b : f.blocks) {
    if (!b.fix || !b.has_position) {
      prev = nullptr;
      continue;
    }
    if (prev) total += haversine_m(prev->latitude, prev->longitude, b.latitude, b.longitude);
    prev = &b;
  }
  return total;
}

// Returns the limits in raw counts, as find_shocks expects them. get_default_config runs before
// def_bb_config is read.
ShockThresholds default_thresholds(bool parking) {
  get_default_config();
  const BBConfig& c = def_bb_config;
  return parking ? ShockThresholds{c.g3_modsensitivity_x, c.g3_modsensitivity_y, c.g3_modsensitivity_z}
                 : ShockThresholds{c.g3_sensitivity_x, c.g3_sensitivity_y, c.g3_sensitivity_z};
}

CardRules default_rules() {
  CardRules r;
  r.normal = default_thresholds(false);
  r.parking = default_thresholds(true);
  // def_bb_config can be read directly here because default_thresholds has just called
  // get_default_config. Unit 1 selects the mile limit, any other value the kilometre limit.
  r.speed = SpeedAlert{def_bb_config.speedalert, def_bb_config.speedalert == 1 ? def_bb_config.mileNumber
                                                                               : def_bb_config.kmNumber};
  return r;
}

// out receives the defaults before the file is opened, so it is usable even when the result is
// false.
bool card_rules(const std::string& card_dir, CardRules* out) {
  *out = default_rules();
  std::ifstream in(card_dir + "/Config/config.ini");
  if (!in) return false;
  // The camera's own reading of the keys (key matching by prefix, range
  // checks, conversion to counts); only the keys of these rules are handed
  // to it, so nothing else of the card's settings can matter here.
  static const char* const kKeys[] = {"NORMALSENSOR", "PARKINGSENSOR", "SpeedAlert", "kmLimit", "mileLimit"};
  // Starts from the defaults again before the card's lines are applied. The parser works on global
  // state, so two cards must not be read at the same time.
  get_default_config();
  std::string line;
  int lines = 0;
  // The limits on line count and length bound the work on a damaged file. An overlong line is
  // skipped as a whole, not cut.
  while (std::getline(in, line) && ++lines <= 10000) {
    if (line.size() > 1000) continue;
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    const std::string key = line.substr(at);
    bool wanted = false;
    // rfind with position 0 matches only at the start of the key, so this is a prefix test:
    // "kmLimit=90" and "kmLimitX=90" both pass.
    for (const char* k : kKeys) wanted = wanted || key.rfind(k, 0) == 0;
    if (!wanted) continue;
    // config_elements takes a plain char pointer, so it gets a writable, terminated copy of the
    // line, including its leading blanks.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    config_elements(buf.data());
  }
  const BBConfig& c = main_bb.bb_config;
  out->normal = {c.g3_sensitivity_x, c.g3_sensitivity_y, c.g3_sensitivity_z};
  out->parking = {c.g3_modsensitivity_x, c.g3_modsensitivity_y, c.g3_modsensitivity_z};
  // As the recording thread takes them: the mile limit for the mph alert,
  // the km limit otherwise.
  out->speed = SpeedAlert{c.speedalert, c.speedalert == 1 ? c.mileNumber : c.kmNumber};
  return true;
}

bool card_thresholds(const std::string& card_dir, ShockThresholds* normal, ShockThresholds* parking) {
  CardRules r;
  const bool ok = card_rules(card_dir, &r);
  *normal = r.normal;
  *parking = r.parking;
  return ok;
}

// Compares each record with up to 20 records before it, and fires when any axis differs by more
// than its limit. Consecutive firing records form one shock, which starts at the index of the
// first.
std::vector<Shock> find_shocks(const std::vector<Accel3gfRecord>& records, const ShockThresholds& t,
                               double counts_per_g) {
  std::vector<Shock> shocks;
  // Three zero limits mean that detection is off. A single zero does not switch its axis off:
  // there a difference of 1 count already fires. A negative limit does.
  if (t.x == 0 && t.y == 0 && t.z == 0) return shocks;
  const auto over = [](std::int64_t d, std::int64_t limit) { return limit >= 0 && d > limit; };
  bool firing = false;
  double base[3] = {0, 0, 0};  // where the axes rested before the current shock
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Accel3gfRecord& r = records[i];
    bool fires = false;
    for (std::size_t k = 1; k <= 20 && k <= i && !fires; ++k) {
      const Accel3gfRecord& h = records[i - k];
      fires = over(std::llabs(r.x - h.x), t.x) || over(std::llabs(r.y - h.y), t.y) || over(std::llabs(r.z - h.z), t.z);
    }
    if (fires && !firing) {
      shocks.push_back(Shock{i, 0});
      // The resting position is the mean of up to 20 records before the shock: for i = 30 records
      // 10 to 29, for i = 5 records 0 to 4. As i starts at 1, the divisor is at least 1.
      const std::size_t from = i > 20 ? i - 20 : 0;
      for (double& b : base) b = 0;
      for (std::size_t k = from; k < i; ++k) {
        base[0] += records[k].x;
        base[1] += records[k].y;
        base[2] += records[k].z;
      }
      for (double& b : base) b /= static_cast<double>(i - from);
    }
    if (fires) {
      // The jolt's size: how far the axes went from where they rested.
      const double d[3] = {std::fabs(r.x - base[0]), std::fabs(r.y - base[1]), std::fabs(r.z - base[2])};
      for (int k = 0; k < 3; ++k) {
        // The peak is kept over the whole shock, measured from the resting position fixed at its
        // start. On a tie the earlier axis stays.
        if (d[k] / counts_per_g > shocks.back().peak_g) {
          shocks.back().peak_g = d[k] / counts_per_g;
          shocks.back().axis = static_cast<char>('x' + k);
        }
      }
    }
    firing = fires;
  }
  return shocks;
}

// Converts to whole mph for unit 1 and km/h otherwise: 50 knots are 92.6 km/h and give 92. The
// negated test also catches NaN, and the cap keeps the conversion to int in range.
int alert_speed(double knots, int unit) {
  if (!(knots > 0)) return 0;
  const double v = knots * (unit == 1 ? 1.150779 : kKnotKmh);
  return v >= 100000 ? 100000 : static_cast<int>(v);  // cut, as the camera does
}

const char* speed_unit_name(int unit) { return unit == 1 ? "mph" : "km/h"; }

std::vector<OverSpeed> find_over_speeds(const GpsFile& f, const SpeedAlert& alert) {
  std::vector<OverSpeed> out;
  // Units other than 0 and 1 mean no alert, so nothing is reported.
  if (alert.unit != 0 && alert.unit != 1) return out;
  bool over = false;
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    const GpsBlock& b = f.blocks[i];
    // A block without a fix or speed counts as 0, so with a limit of 0 or more it ends the current
    // stretch, and speeding after it starts a new entry.
    const int v = b.fix && b.has_speed ? alert_speed(b.speed_knots, alert.unit) : 0;
    // The limit itself is still allowed: with a limit of 100, a speed of 100 does not count and
    // 101 does.
    const bool now = alert.limit < v;
    if (now && !over) out.push_back(OverSpeed{i, v});
    if (now) out.back().top = std::max(out.back().top, v);
    over = now;
  }
  return out;
}

// Finds the usable blocks on either side of local_ms, assuming they are in time order. The outputs
// are left untouched when the result is false.
bool position_at(const GpsFile& f, std::uint64_t local_ms, double* latitude, double* longitude) {
  const GpsBlock* before = nullptr;
  const GpsBlock* after = nullptr;
  for (const GpsBlock& b : f.blocks) {
    if (!b.fix || !b.has_position) continue;
    if (b.tag_ms <= local_ms) before = &b;
    if (b.tag_ms >= local_ms && !after) after = &b;
  }
  // Interpolates across gaps of up to 3 seconds: with blocks at 10000 and 11000, the time 10250
  // gives k = 0.25. When a block matches the time exactly the span is 0, and k must be 0 to avoid
  // a division by zero.
  if (before && after && after->tag_ms - before->tag_ms <= 3000) {
    const double span = static_cast<double>(after->tag_ms - before->tag_ms);
    const double k = span > 0 ? static_cast<double>(local_ms - before->tag_ms) / span : 0.0;
    *latitude = before->latitude + (after->latitude - before->latitude) * k;
    *longitude = before->longitude + (after->longitude - before->longitude) * k;
    return true;
  }
  const GpsBlock* nearest = nullptr;
  // One more than the greatest distance accepted, so a block exactly 2000 ms away still counts. In
  // a gap of 5 seconds the middle is 2500 ms from both sides and yields no position.
  std::uint64_t best = 2001;
  for (const GpsBlock* b : {before, after}) {
    if (!b) continue;
    // The times are unsigned, so the smaller is subtracted from the larger to avoid wrapping
    // around.
    const std::uint64_t d = b->tag_ms > local_ms ? b->tag_ms - local_ms : local_ms - b->tag_ms;
    if (d < best) {
      best = d;
      nearest = b;
    }
  }
  if (!nearest) return false;
  *latitude = nearest->latitude;
  *longitude = nearest->longitude;
  return true;
}

std::string position_text(double latitude, double longitude) {
  char buf[96];
  // The letter replaces the sign: -33.5 and 151.25 become 33.50000 S and 151.25000 E. The two
  // escaped bytes are the degree sign in UTF-8.
  std::snprintf(buf, sizeof buf, "%.5f\xc2\xb0 %c, %.5f\xc2\xb0 %c", std::fabs(latitude), latitude < 0 ? 'S' : 'N',
                std::fabs(longitude), longitude < 0 ? 'W' : 'E');
  return buf;
}

