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

// Thresholds from the card's "Config/config.ini" (under the card's
// Torvanix folder), converted as the camera converts them; the defaults for
// keys that are missing. False when there is no readable file.
bool card_thresholds(const std::string& card_dir, ShockThresholds* normal, ShockThresholds* parking);

struct Shock {
  std::size_t index;  // the record where the camera's rule first fires
  double peak_g;      // how far the axes went from where they rested before it, in g
};

// Where the camera's shock rule fires on these records: a sample that
// differs from one of the 20 before it by more than the threshold on an
// axis. One shock per run of firing samples.
std::vector<Shock> find_shocks(const std::vector<Accel3gfRecord>& records, const ShockThresholds& t,
                               double counts_per_g);
