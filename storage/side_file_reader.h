// Reading the side files back on a PC: the ".3gf" accelerometer records and
// the ".gps" blocks that storage/side_files.h writes next to every recording.
//
// Both readers take the bytes of a file as found on a card: cut off by a
// power loss, zero-filled by the file system, overwritten by anything at
// all. They never read outside what they are given, keep everything whole
// that comes before the damage and say in words what is wrong and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes of one .3gf record: 4-byte big-endian time offset, x', y', z'.
inline constexpr std::size_t SIDE_3GF_RECORD_SIZE = 10;

struct Accel3gfRecord {
  std::uint32_t offset_ms;  // after the file's first sample
  // The accelerometer readings (10-bit counts, -512..511), the complement
  // the file stores already undone.
  std::int16_t x, y, z;
};

struct Accel3gfFile {
  std::vector<Accel3gfRecord> records;  // every whole record before any damage
  bool damaged = false;
  std::string problem;  // when damaged: what is wrong and where, in words
};

// Reads a .3gf file. 0 when it is clean (an empty file is clean), -1 when it
// is damaged: the records before the damage are kept.
int read_3gf(std::span<const std::uint8_t> data, Accel3gfFile* out);

// One block of a .gps file: the sentences of one second, under one time tag.
struct GpsBlock {
  std::uint64_t tag_ms = 0;  // the camera's local wall-clock time, as if it were UTC
  bool has_rmc = false, has_gga = false;
  bool has_utc = false;  // date and time of the RMC sentence (UTC)
  std::int64_t utc_ms = 0;
  char status = 0;  // RMC status: 'A' valid, 'V' void
  bool has_position = false;
  double latitude = 0, longitude = 0;  // degrees, south and west negative
  bool has_speed = false;
  double speed_knots = 0;
  bool has_course = false;
  double course_deg = 0;
  int quality = -1;      // GGA fix quality, -1 when absent
  int satellites = -1;   // GGA satellites in use, -1 when absent
  bool has_hdop = false;
  double hdop = 0;
  bool has_altitude = false;
  double altitude_m = 0;
  int gsa_mode = 0;  // GSA fix type: 1 none, 2 2D, 3 3D; 0 when absent
  // The camera's own rule for a usable fix: GGA fix quality 1 or 2, HDOP at
  // most 3.5 and RMC status 'A'.
  bool fix = false;
};

struct GpsFile {
  std::vector<GpsBlock> blocks;
  std::size_t sentences = 0;      // sentences read
  std::size_t bad_sentences = 0;  // rejected: checksum, characters, cut off
  std::size_t garbage_bytes = 0;  // text that was no tagged sentence
  bool damaged = false;
  // The first few problems, each with where it is (byte offset), in words.
  std::vector<std::string> problems;
};

// Upper bound on the problems a reader keeps (the counts above go on).
inline constexpr std::size_t GPS_READER_MAX_PROBLEMS = 8;

// Reads a .gps file. 0 when it is clean, -1 when something had to be
// skipped (everything readable is kept).
int read_gps(std::string_view text, GpsFile* out);

// NMEA latitude "ddmm.mmmm" or longitude "dddmm.mmmm" with its hemisphere
// letter, in degrees; false when the text is not such a value.
bool nmea_degrees(std::string_view value, std::string_view hemisphere, bool longitude, double* out);
