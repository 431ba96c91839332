// Fuzzes the readers of the side files a PC tool is handed from a card:
// ".3gf" accelerometer records and ".gps" tagged NMEA text. The first input
// byte chooses the reader (even: .3gf, odd: .gps); the rest is the file.
// Beyond memory safety, what the readers report must hold together.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/side_file_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void fuzz_3gf(std::span<const std::uint8_t> data) {
  Accel3gfFile f;
  const int r = read_3gf(data, &f);
  check((r == 0) == !f.damaged);
  check(f.damaged == !f.problem.empty());
  check(f.records.size() <= data.size() / SIDE_3GF_RECORD_SIZE);
  if (!f.damaged) check(f.records.size() * SIDE_3GF_RECORD_SIZE == data.size());
  for (std::size_t i = 0; i < f.records.size(); ++i) {
    const Accel3gfRecord& a = f.records[i];
    check(i == 0 ? a.offset_ms == 0 : a.offset_ms > f.records[i - 1].offset_ms);
    for (int v : {a.x, a.y, a.z}) check(v >= -512 && v <= 511);
  }
}

void fuzz_gps(std::string_view text) {
  GpsFile f;
  const int r = read_gps(text, &f);
  check((r == 0) == !f.damaged);
  check(f.damaged == (f.bad_sentences > 0 || f.garbage_bytes > 0));
  check(f.problems.size() <= GPS_READER_MAX_PROBLEMS);
  check(f.garbage_bytes <= text.size());
  check(f.blocks.size() <= f.sentences);
  for (const GpsBlock& b : f.blocks) {
    if (b.fix) check(b.has_rmc && b.has_gga && b.status == 'A' && b.hdop <= 3.5);
    if (b.has_position) {
      check(std::fabs(b.latitude) <= 90.0 && std::fabs(b.longitude) <= 180.0);
    }
    if (b.has_course) check(b.course_deg >= 0 && b.course_deg < 360.0);
    if (b.has_speed) check(b.speed_knots >= 0 && std::isfinite(b.speed_knots));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz_3gf(rest);
  } else {
    fuzz_gps(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
