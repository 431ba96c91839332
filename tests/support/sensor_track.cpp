/*
 * Reads a sensor track of 10-byte records: a 32-bit offset and three 16-bit readings, all
 * big-endian.
 */
#include "support/sensor_track.h"

#include <fstream>
#include <iterator>

namespace testing_support {

namespace {
std::int16_t reading_at(const std::vector<unsigned char>& b, std::size_t at) {
  const auto stored = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
  // Readings are stored with their bits inverted: bytes FF 9B become 0x0064, which is 100.
  return static_cast<std::int16_t>(~stored);
}
}  // namespace

std::vector<SensorRecord> read_3gf(const std::string& path, std::size_t* trailing) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<SensorRecord> out;
  std::size_t i = 0;
  for (; i + 10 <= b.size(); i += 10) {
    SensorRecord r{};
    r.offset_ms = static_cast<std::uint32_t>(b[i]) << 24 | static_cast<std::uint32_t>(b[i + 1]) << 16 |
                  static_cast<std::uint32_t>(b[i + 2]) << 8 | b[i + 3];
    r.x = reading_at(b, i + 4);
    r.y = reading_at(b, i + 6);
    r.z = reading_at(b, i + 8);
    out.push_back(r);
  }
  // Bytes too few for a record: 25 bytes give two records and 5 trailing.
  if (trailing) *trailing = b.size() - i;
  return out;
}

}  // namespace testing_support
