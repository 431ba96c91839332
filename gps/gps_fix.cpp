/*
 * Turns one NMEA block into the speed output, the GPS LED, alert_speed and corrections of the
 * clock. gps_evaluate_block works in a fixed order: checksums, validity, the permitted area for
 * Korean firmware, time, then speed. A block that fails a step ends in invalid_path, except that a
 * wrong time still lets the speed through. GpsFixState carries the fix counter, the speed-enabled
 * flag and the last clock check from block to block, so one state must be passed to successive
 * calls. Outputs go through GpsSinks, which lets a caller replace the device.
 */
#include "gps/gps_fix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "avlink/av_link.h"
#include "core/log.h"
#include "device/led.h"
#include "device/rtc.h"
#include "gps/gps_ring.h"
#include "gps/nmea.h"
#include "platform/clock.h"

namespace {

constexpr double kKnotsToKmh = 1.852;
constexpr double kKnotsToMph = 1.150779;

class DeviceSinks final : public GpsSinks {
 public:
  void speed_enable(std::uint8_t on) override { SetSpeedEnable(on); }
  void speed_value(std::int32_t value) override { SetSpeedValue(value); }
  void gps_led(int mode) override { led_mode(LED_GPS, mode); }
  std::uint32_t clock_read() override { return read_rtc(); }
  void clock_write(std::time_t t, int utc) override { write_rtc(t, utc); }
};

// A speed truncated to whole units. A receiver may send anything as its
// speed ("nan", "1e300"): such values are held to the int range.
std::int32_t whole(double v) {
  // NaN fails both comparisons below, and casting it or an out-of-range double to an integer is
  // undefined, so these tests must come before the cast.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Two characters read as atoi reads them.
int two_digits(const char* p) {
  // The caller must have checked that two characters are there. atoi stops at the first non-digit,
  // so "4x" gives 4 and "xx" gives 0 without an error.
  char buf[3] = {p[0], p[1], '\0'};
  return std::atoi(buf);
}

struct Field {
  char text[32];
};

bool fetch(std::string_view block, int index, Field* f) { return Get_gps_data(block, index, f->text, sizeof f->text) == 0; }

// The counter runs from 0 to 4 and delays the LED: from 4, it takes four bad blocks in a row to
// switch it off, so a short dropout does not show.
void led_after_invalid(GpsFixState& st, GpsSinks& sinks) {
  if (st.isvalid > 4) st.isvalid = 4;
  if (st.isvalid != 0) --st.isvalid;
  if (st.isvalid == 0) sinks.gps_led(LEDMODE_OFF);
}

void invalid_path(GpsFixState& st, const BBConfig& cfg, GpsSinks& sinks) {
  led_after_invalid(st, sinks);
  // The flag makes the switch-off go out once per loss of fix. With speed_type 2 neither the
  // output nor the flag is touched.
  if (cfg.speed_type != 2 && st.bPrevValidFlag == 1) {
    sinks.speed_enable(0);
    st.bPrevValidFlag = 0;
  }
  // No fix, no speed: a stale value would go on raising over-speed events
  // for every block stored while the fix is lost.
  alert_speed = 0;
}

}  // namespace

GpsSinks& device_gps_sinks() {
  static DeviceSinks sinks;
  return sinks;
}

GpsTime gps_block_time(const char* block, std::size_t len, std::time_t* S, std::time_t* R, std::tm* fields) {
  const std::string_view text(block, len);
  *S = 0;
  *R = 0;
  Field t{};
  if (!fetch(text, 0, &t)) return GpsTime::Missing;
  // Ten characters fit a time such as "123519.000". The first six are used and the fraction is
  // dropped.
  if (std::strlen(t.text) != 10) return GpsTime::Wrong;
  std::tm g{};
  g.tm_hour = two_digits(t.text);
  g.tm_min = two_digits(t.text + 2);
  g.tm_sec = two_digits(t.text + 4);
  Field d{};
  if (!fetch(text, 1, &d)) return GpsTime::Missing;
  if (std::strlen(d.text) != 6) return GpsTime::Wrong;
  g.tm_mday = two_digits(d.text);
  // tm_mon counts from 0 and tm_year from 1900: "310124" becomes day 31, month 0, year 124, which
  // is 31 January 2024.
  g.tm_mon = two_digits(d.text + 2) - 1;
  g.tm_year = two_digits(d.text + 4) + 100;
  *fields = g;
  // The fields are UTC: no local rule may move them (in the hour a spring
  // daylight-saving change skips, mktime would).
  std::tm u = g;
  const std::time_t r = platform::utc_mktime(&u);
  if (r == static_cast<std::time_t>(-1)) return GpsTime::Wrong;
  // The same fields read as local time, and that reading's zone offset, are
  // what the clock log line has always shown next to the true time.
  std::tm l = g;
  // -1 lets the library decide whether daylight saving applies to this date.
  l.tm_isdst = -1;
  const std::time_t s = platform::local_mktime(&l);
  *R = r;
  *S = s == static_cast<std::time_t>(-1) ? r : s;
  fields->tm_gmtoff = s == static_cast<std::time_t>(-1) ? 0 : l.tm_gmtoff;
  return GpsTime::Ok;
}

void gps_evaluate_block(GpsFixState& st, char* block, std::size_t len, std::uint64_t T, const BBConfig& cfg,
                        const char* lang, GpsSinks& sinks) {
  // The evaluation reads a copy in which every sentence whose checksum does
  // not match is hidden, judged before anything is marked; the block itself
  // is stored as it came (with the marks below).
  std::string usable(block, len);
  const unsigned hidden = nmea_hide_bad_sentences(usable.data(), usable.size());
  if (hidden > 0) {
    std::printf("[%s:%d] %u NMEA sentence(s) with a wrong checksum left out\n", "insert_gps_data", 3, hidden);
  }
  // A view into usable, so marks written there later are seen through it too. usable must not be
  // resized from here on.
  const std::string_view text(usable);
  if (isvalid_gps_data(text) == 0) {
    invalid_path(st, cfg, sinks);
    return;
  }
  if (st.isvalid == 0) sinks.gps_led(LEDMODE_ON);
  st.isvalid = st.isvalid <= 3 ? st.isvalid + 1 : 4;

  if (lang != nullptr && std::strncmp(lang, "Kor", 3) == 0) {
    Field lat{}, ns{}, lon{}, ew{};
    if (!fetch(text, 3, &lat) || !fetch(text, 4, &ns) || !fetch(text, 5, &lon) || !fetch(text, 6, &ew)) {
      invalid_path(st, cfg, sinks);
      return;
    }
    const double la = std::strtod(lat.text, nullptr);
    const double lo = std::strtod(lon.text, nullptr);
    // NMEA positions are degrees times 100 plus minutes, so 3733.5 is 37 degrees 33.5 minutes. The
    // limits are 32 to 39 degrees north and 124 to 132 degrees east.
    const bool inside = ns.text[0] == 'N' && la >= 3200 && la <= 3900 && ew.text[0] == 'E' && lo >= 12400 &&
                        lo <= 13200;
    if (!inside) {
      log_write(LogDest::SD, "Out of Coordinates : latitude[%f][%c], longitude[%f][%c]\n", la, ns.text[0], lo,
                ew.text[0]);
      for (const auto& [index, mark] : {std::pair{0, '0'}, std::pair{1, '5'}, std::pair{2, 'V'}}) {
        const std::size_t at = nmea_mark_position(text, index);
        if (at == std::string_view::npos) continue;
        usable[at] = mark;
        // The copy has the block's length, so one position serves both. The block needs the mark
        // as well because it is what gets stored.
        block[at] = mark;
      }
      invalid_path(st, cfg, sinks);
      return;
    }
  }

  std::time_t S = 0, R = 0;
  std::tm g{};
  const GpsTime gt = gps_block_time(usable.data(), usable.size(), &S, &R, &g);
  if (gt == GpsTime::Missing) {
    invalid_path(st, cfg, sinks);
    return;
  }
  const int shown_len = len > 4096 ? 4096 : static_cast<int>(len);
  if (T > st.t_rtcwrite + kGpsClockPeriodMs) {
    if (gt == GpsTime::Wrong) {
      std::printf("---------[WRONG GPS] %.*s\n", shown_len, block);
    } else {
      std::printf("---------[write_rtc] %04d-%02d-%02d %02d:%02d:%02d\n", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                  g.tm_hour, g.tm_min, g.tm_sec);
      const std::uint32_t clock = sinks.clock_read();
      // Widened to signed 64 bits so that subtracting the tolerance from a small clock value goes
      // negative instead of wrapping.
      const std::int64_t c = clock;
      const std::int64_t r = R;
      if (c - kGpsClockToleranceS < r && r < c + kGpsClockToleranceS) {
        std::printf("[%s:%d]write_rtc skip...\n", "insert_gps_data", 1);
      } else {
        sinks.clock_write(R, 1);
        const std::tm local = platform::local_tm(static_cast<std::time_t>(T / 1000));
        log_card("[%s:%d]gps[%lu][%lu], rtc[%lu] : gmtoff [%lu][%lu]\n", "insert_gps_data", 2,
                 static_cast<unsigned long>(S), static_cast<unsigned long>(R), static_cast<unsigned long>(clock),
                 static_cast<unsigned long>(local.tm_gmtoff), static_cast<unsigned long>(g.tm_gmtoff));
      }
    }
    // Moves on after a write, a skip or a wrong time alike, so the next clock check waits a full
    // period in each case.
    st.t_rtcwrite = T;
  } else if (gt == GpsTime::Wrong) {
    std::printf("---------[WRONG GPS] %.*s\n", shown_len, block);
  }

  if (st.bPrevValidFlag == 0) {
    sinks.speed_enable(1);
    st.bPrevValidFlag = 1;
  }
  Field sp{};
  if (!fetch(text, 2, &sp)) {
    invalid_path(st, cfg, sinks);
    return;
  }
  const double v = std::strtod(sp.text, nullptr);
  // Fractions are cut, not rounded: 10 knots is 18.52 km/h and gives 18, or 11.5 mph and gives 11.
  sinks.speed_value(whole(cfg.speed_type == 0 ? v * kKnotsToKmh : v * kKnotsToMph));
  if (cfg.speedalert == 0) {
    alert_speed = whole(v * kKnotsToKmh);
  } else if (cfg.speedalert == 1) {
    alert_speed = whole(v * kKnotsToMph);
  }
}

// Counts down like an invalid block, but sends the speed switch-off on every call, whatever
// bPrevValidFlag says. Clearing the flag makes the next good block enable the speed again.
void gps_no_data(GpsFixState& st, const BBConfig& cfg, GpsSinks& sinks) {
  if (st.isvalid != 0) --st.isvalid;
  if (st.isvalid == 0) sinks.gps_led(LEDMODE_OFF);
  if (cfg.speed_type != 2) {
    sinks.speed_enable(0);
    st.bPrevValidFlag = 0;
  }
  alert_speed = 0;
}
