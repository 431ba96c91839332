/*
 * Writes accelerometer and GPS side files through the recorder's own open, write, flush and close
 * calls, so that tests read back what those writers produce. Readings and seconds are first turned
 * into the bytes of a ring slot, and the slot is then handed over. Once the file is open, the
 * first error stops the feeding but the file is still closed. Both writers use the recorder's
 * global rings, so one call has to finish before another starts.
 */
#include "support/side_file_fixtures.h"

#include <cstdio>
#include <cstring>

#include "gps/gps_ring.h"
#include "gsensor/sen3g_ring.h"
#include "storage/side_files.h"

namespace testing_support {

std::string write_3gf_with_recorder(BBFileFormat* ff, const std::vector<Reading>& readings, std::uint64_t start_ms,
                                    std::uint32_t step_ms) {
  reset_3g_buffer();
  ff->ull_3g_start_time = 0;
  if (open_3g(ff) != 0) return "open_3g failed";
  std::string error;
  for (std::size_t i = 0; i < readings.size() && error.empty(); ++i) {
    Sen3GBuf slot{};
    slot.timeStamp = start_ms + i * step_ms;
    // The monitor stores the complement of each reading, big-endian.
    const std::int16_t v[3] = {readings[i].x, readings[i].y, readings[i].z};
    for (int a = 0; a < 3; ++a) {
      // The complement is taken in 16 unsigned bits, which also suits negative readings: 5 becomes
      // 0xFFFA, stored as FF FA, and -1 becomes 0x0000.
      const auto c = static_cast<std::uint16_t>(~static_cast<std::uint16_t>(v[a]));
      slot.axisData[2 * a] = static_cast<std::uint8_t>(c >> 8);
      slot.axisData[2 * a + 1] = static_cast<std::uint8_t>(c & 0xFF);
    }
    slot.buffer_status = 1;
    if (write_3g_record(ff, slot) != 0) error = "write_3g_record failed";
    // Flushes whenever the write index has passed 100, so a long list of readings need not fit the
    // buffer at once; the flush after the loop takes the rest.
    if (error.empty() && write3gbuf_idx > 100 && fflushwrite3gbuf(ff) != 0) error = "fflushwrite3gbuf failed";
  }
  if (error.empty() && fflushwrite3gbuf(ff) != 0) error = "fflushwrite3gbuf failed";
  close_3g(ff);
  return error;
}

std::string nmea(const std::string& body) {
  unsigned sum = 0;
  // The XOR covers the body without the dollar sign and the star, and stays within one byte: "AB"
  // gives 41 ^ 42 = 03, so the sentence ends in *03.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

std::string gps_block_text(const GpsSecond& s) {
  char lat[32] = "", lon[32] = "", ns[2] = "", ew[2] = "";
  // Both must be zero for the fields to stay empty. The widths keep leading zeros: 530.25 is
  // written as 0530.2500.
  if (s.lat != 0 || s.lon != 0) {
    std::snprintf(lat, sizeof lat, "%09.4f", s.lat);
    std::snprintf(lon, sizeof lon, "%010.4f", s.lon);
    ns[0] = 'N';
    ew[0] = 'E';
  }
  char knots[32];
  std::snprintf(knots, sizeof knots, "%.1f", s.knots);
  const std::string pos = std::string(lat) + "," + ns + "," + lon + "," + ew;
  const std::string rmc = nmea("GPRMC," + s.utc + "," + s.status + "," + pos + "," + knots + ",90.0,310124,,,A");
  const std::string gga = nmea("GPGGA," + s.utc + "," + pos + "," + s.quality + ",08," + s.hdop + ",45.5,M,20.1,M,,");
  const std::string gsa = nmea("GPGSA,A,3,01,02,03,04,05,06,07,08,,,,,1.5,0.9,1.2");
  const std::string gsv = nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45");
  const std::string tag = "[" + std::to_string(s.tag_ms) + "]";
  return tag + rmc + "\n\n" + tag + gga + "\n\n" + tag + gsa + "\n\n" + tag + gsv + "\n\n";
}

std::string write_gps_with_recorder(BBFileFormat* ff, const std::vector<GpsSecond>& seconds) {
  if (open_GPS(ff) != 0) return "open_GPS failed";
  std::string error;
  ff->gps_buff_idx = 0;
  for (const GpsSecond& s : seconds) {
    const std::string text = gps_block_text(s);
    GPSBuf& slot = gps_buf[ff->gps_buff_idx];
    if (text.size() > sizeof slot.axisData) {
      error = "block too long";
      break;
    }
    {
      // Held from the copy until the slot is marked empty again, so another holder of this mutex
      // can't meet a half-filled block.
      std::lock_guard<std::mutex> lock(gps_mutex[ff->gps_buff_idx]);
      std::memset(slot.axisData, 0, sizeof slot.axisData);
      std::memcpy(slot.axisData, text.data(), text.size());
      slot.size = static_cast<std::uint32_t>(text.size());
      slot.timeStamp = s.tag_ms;
      slot.buffer_status = 1;
      ff->gpsLasttimeStamp = s.tag_ms;
      if (fflushwritegpsbuf(ff) != 0) error = "fflushwritegpsbuf failed";
      slot.buffer_status = 0;
      slot.size = 0;
    }
    ff->gps_buff_idx = (ff->gps_buff_idx + 1) % GPS_BUF_COUNT;
    if (!error.empty()) break;
  }
  close_GPS(ff);
  return error;
}

}  // namespace testing_support
