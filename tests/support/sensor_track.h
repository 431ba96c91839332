// Reads the accelerometer side file (.3gf) of a recording as a PC tool would:
// 10-byte records of a big-endian time offset and the three stored axes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct SensorRecord {
  std::uint32_t offset_ms;
  // The readings as measured (the file stores their complements).
  std::int16_t x, y, z;
};

// The records of a .3gf file; *trailing gets the number of bytes after the
// last whole record (0 for a well-formed file).
std::vector<SensorRecord> read_3gf(const std::string& path, std::size_t* trailing = nullptr);

}  // namespace testing_support
