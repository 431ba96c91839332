// Side files for tests, written by the recorder's own side-file writers
// (storage/side_files.h): accelerometer records from readings, and GPS
// blocks in the receiver's tagged form (a time tag before every sentence,
// RMC, GGA, GSA and GSV each followed by two line feeds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bb_ff.h"

namespace testing_support {

// Accelerometer readings (10-bit counts) as the driver reports them.
struct Reading {
  std::int16_t x, y, z;
};

// Writes "<file_date>.3gf" with one sample per reading, the first at
// start_ms and then every step_ms. "" or what went wrong.
std::string write_3gf_with_recorder(BBFileFormat* ff, const std::vector<Reading>& readings, std::uint64_t start_ms,
                                    std::uint32_t step_ms);

// One second of receiver output.
struct GpsSecond {
  std::uint64_t tag_ms;  // the block's time tag
  std::string utc;       // RMC/GGA time "hhmmss.sss"
  std::string status;    // RMC status "A" or "V"
  double lat, lon;       // ddmm.mmmm N and dddmm.mmmm E, as the sentence writes them; 0 leaves them empty
  double knots;
  std::string quality;  // GGA fix quality
  std::string hdop;
};

// "$" + body + "*" + its checksum.
std::string nmea(const std::string& body);
// The tagged text of one block.
std::string gps_block_text(const GpsSecond& s);
// Writes "<file_date>.gps" block by block through the GPS ring.
std::string write_gps_with_recorder(BBFileFormat* ff, const std::vector<GpsSecond>& seconds);

}  // namespace testing_support
