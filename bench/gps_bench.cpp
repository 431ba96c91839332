// Cost of one second of GPS receiver output in the receiver thread: cutting
// the serial text into a block, evaluating the fix, tagging the sentences and
// storing the block in the ring. At one block a second this is the whole
// per-second work of the thread besides its poll.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "gps/gps_fix.h"
#include "gps/gps_receiver.h"
#include "gps/gps_ring.h"
#include "gps/nmea.h"

namespace {

struct QuietSinks final : GpsSinks {
  void speed_enable(std::uint8_t) override {}
  void speed_value(std::int32_t v) override { benchmark::DoNotOptimize(v); }
  void gps_led(int) override {}
  std::uint32_t clock_read() override { return 1710504000u; }
  void clock_write(std::time_t, int) override {}
};

// One second as the port delivers it: RMC, GGA, GSA and two GSV sentences,
// every CR LF arriving as two line feeds.
const std::string kSecond =
    "$GPRMC,120000.000,A,3730.0000,N,12700.0000,E,25.379,45.0,150324,,,A*64\n\n"
    "$GPGGA,120000.000,3730.0000,N,12700.0000,E,1,08,0.9,35.0,M,18.5,M,,*67\n\n"
    "$GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5*35\n\n"
    "$GPGSV,2,1,08,04,45,078,42,05,31,301,40,09,18,156,38,12,67,220,45*75\n\n"
    "$GPGSV,2,2,08,24,12,040,35,25,54,110,44,29,23,280,39,31,08,330,31*72\n\n";

// Reads of 64 bytes, as a slow line hands them over; the recording thread
// takes every block at once so the ring never fills.
void BM_GpsOneSecondOfNmea(benchmark::State& state) {
  Gps_enable = 1;
  BBConfig cfg{};
  cfg.speedalert = 0;
  QuietSinks sinks;
  GpsReceiverState rx;
  GpsFixState fix;
  fix.t_rtcwrite = ~0ull >> 1;  // the clock is not due: its print is not the hot path
  NmeaCutter cutter;
  std::uint64_t t = 1710504000000ull;
  char block[NmeaCutter::kCapacity];
  const auto on_block = [&](const char* text, std::size_t len) {
    std::memcpy(block, text, len);
    t += 1000;
    gps_insert_block(rx, fix, sinks, cfg, "Kor", block, len, t);
    const unsigned last = rx.gpsBufIdx == 0 ? GPS_BUF_COUNT - 1 : rx.gpsBufIdx - 1;
    gps_buf[last].buffer_status = 0;
  };
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < kSecond.size(); pos += 64) {
      const std::size_t n = kSecond.size() - pos < 64 ? kSecond.size() - pos : 64;
      cutter.feed(kSecond.data() + pos, n, on_block);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSecond.size()));
  Gps_enable = 0;
  alert_speed = 0;
}
BENCHMARK(BM_GpsOneSecondOfNmea);

}  // namespace
