// What dashcam-export makes of the side files: CSV tables, a GPX track, and
// the figures the card report shows (shocks, distance, speeds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/side_file_reader.h"

// Counts per g of the accelerometer readings: the camera sets the BMA250 to
// its +-4 g range, where 1 g is 128 counts of the 10-bit reading.
inline constexpr double kDefaultCountsPerG = 128.0;

// "2024-01-31T12:00:00.250" for milliseconds since 1970 taken as UTC (with a
// trailing "Z" when utc); "" for a time before 1970 or past 9999.
std::string iso_time(std::int64_t ms, bool utc);

// time (the camera's local clock, from the recording's name: "" when the
// name does not tell), offset_s (after the first sample), x_g, y_g, z_g.
std::string accel_csv(const Accel3gfFile& f, long long start_local_ms, double counts_per_g);

// One row per block: camera_time, utc_time, latitude, longitude, speed_kmh,
// course_deg, fix (1 when the camera counts it as a fix), quality,
// satellites, hdop, altitude_m. Empty cells where a block lacks the value.
std::string gps_csv(const GpsFile& f);

// A GPX 1.0 track of the blocks with a fix (speed in m/s, course, fix type,
// satellites, HDOP); a block without a fix ends a segment. "" when no block
// has a fix.
std::string gpx_track(const GpsFile& f, const std::string& name);

std::size_t fix_count(const GpsFile& f);
// Length of the track along the blocks with a fix, in metres.
double track_length_m(const GpsFile& f);

// Shock thresholds in counts per axis, as the camera compares them. A
// negative threshold never triggers; all three 0 means shock detection off.
struct ShockThresholds {
  std::int64_t x, y, z;
};

// The camera's defaults: normal mode, and parking mode (used for _P files).
ShockThresholds default_thresholds(bool parking);

// The camera's speed alert: an event when the GPS speed, in the alert's
// unit and cut to a whole number, is above the limit.
struct SpeedAlert {
  int unit = 2;   // 0 km/h, 1 mph, 2 no alert
  int limit = 0;  // in that unit
};

// What the camera was told on this card: the shock thresholds of both modes
// and the speed alert.
struct CardRules {
  ShockThresholds normal{}, parking{};
  SpeedAlert speed;
};

// The camera's own defaults for all of them.
CardRules default_rules();

// The rules from the card's "Config/config.ini" (under the card's Torvanix
// folder), read and converted as the camera reads them (its key matching,
// range checks and conversion to counts); the defaults for keys that are
// missing. False, with the defaults, when there is no readable file.
bool card_rules(const std::string& card_dir, CardRules* out);
bool card_thresholds(const std::string& card_dir, ShockThresholds* normal, ShockThresholds* parking);

struct Shock {
  std::size_t index;  // the record where the camera's rule first fires
  double peak_g;      // how far the axes went from where they rested before it, in g
  char axis = 'x';    // the axis that went furthest ('x', 'y' or 'z', as the file stores them)
};

// Where the camera's shock rule fires on these records: a sample that
// differs from one of the 20 before it by more than the threshold on an
// axis. One shock per run of firing samples.
std::vector<Shock> find_shocks(const std::vector<Accel3gfRecord>& records, const ShockThresholds& t,
                               double counts_per_g);

// The speed the camera's alert compares, from a GPS speed: km/h for unit 0,
// mph for unit 1, cut to a whole number.
int alert_speed(double knots, int unit);
// "km/h" or "mph".
const char* speed_unit_name(int unit);

// A stretch of seconds with a fix whose speed was above the alert's limit.
struct OverSpeed {
  std::size_t first;  // the block where the speed first went over
  int top;            // the highest speed of the stretch, in the alert's unit
};

// Every stretch over the limit (none when the alert is off). A block
// without a fix ends a stretch, as it sets the camera's alert speed to 0.
std::vector<OverSpeed> find_over_speeds(const GpsFile& f, const SpeedAlert& alert);

// Where the car was at a moment of the camera's clock (local milliseconds,
// as the blocks' tags): between two fixes at most 3 s apart the position in
// between, else the fix nearest in time if it is within 2 s. False when
// there was no fix then.
bool position_at(const GpsFile& f, std::uint64_t local_ms, double* latitude, double* longitude);

// "37.56650° N, 126.97800° E" (UTF-8): five decimals, about a metre.
std::string position_text(double latitude, double longitude);

