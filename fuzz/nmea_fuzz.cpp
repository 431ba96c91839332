// Fuzzes what the GPS receiver does with the text of its serial port: the
// block cutter over reads of any size, the field readers and markers, the
// tagging, the fix evaluation and the storing of each block into the ring.
// Nothing may read or write outside a buffer, whatever the port delivers.
//
// The first input byte chooses the read sizes (1 to 1024 bytes, as the port
// delivers them), the speed units and the firmware language; the rest is the
// serial text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/globals.h"
#include "gps/gps_fix.h"
#include "gps/gps_receiver.h"
#include "gps/gps_ring.h"
#include "gps/nmea.h"
#include "platform/platform.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The evaluation's outputs go nowhere; the clock reads a fixed time.
struct NullSinks final : GpsSinks {
  void speed_enable(std::uint8_t) override {}
  void speed_value(std::int32_t) override {}
  void gps_led(int) override {}
  std::uint32_t clock_read() override { return 1700000000u; }
  void clock_write(std::time_t, int) override {}
};

// The evaluation logs (a fix outside the permitted area, a clock set): into
// an empty folder of our own, never onto the PC's paths.
void use_own_board_root() {
  static const bool done = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "dashcam-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    platform::set_board_root(templ);
    // The receiver's console lines (a block printed for every wrong time)
    // would fill the run's log; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  use_own_board_root();
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  static const std::size_t kReads[] = {1, 7, 64, 333, 1024, 2047, 4096, 100000};
  const std::size_t read_size = kReads[mode % 8];
  BBConfig cfg{};
  cfg.speed_type = (mode >> 3) % 3;
  cfg.speedalert = (mode >> 5) % 3;
  const char* lang = (mode & 0x80) != 0 ? "Kor" : "Eng";

  Gps_enable = 1;
  NullSinks sinks;
  GpsReceiverState rx;
  GpsFixState fix;
  NmeaCutter cutter;
  std::uint64_t t = 1700000000000ull;
  const auto on_block = [&](const char* text, std::size_t len) {
    check(len < NmeaCutter::kCapacity);
    // An exact-size copy: any read past the block's end is caught.
    char* block = new char[len + 1];
    std::memcpy(block, text, len);
    block[len] = '\0';
    const std::string_view v(block, len);
    isvalid_gps_data(v);
    for (int i = -1; i <= 7; ++i) {
      char field[32];
      if (Get_gps_data(v, i, field, sizeof field) == 0) check(std::strlen(field) < sizeof field);
    }
    char tagged[300];
    const std::size_t n = inserttime(tagged, sizeof tagged, v, "[1700000000123]");
    check(n < sizeof tagged && tagged[n] == '\0');
    for (int i = 0; i < 3; ++i) Set_gps_data(block, len, i, "05V"[i]);
    t += 1000;
    gps_insert_block(rx, fix, sinks, cfg, lang, block, len, t);
    delete[] block;
    // The recording thread takes what was stored, so the ring keeps moving.
    const unsigned last = rx.gpsBufIdx == 0 ? GPS_BUF_COUNT - 1 : rx.gpsBufIdx - 1;
    check(gps_buf[last].size <= sizeof gps_buf[last].axisData);
    gps_buf[last].buffer_status = 0;
  };
  for (std::size_t pos = 0; pos < size; pos += read_size) {
    const std::size_t n = size - pos < read_size ? size - pos : read_size;
    cutter.feed(reinterpret_cast<const char*>(data) + pos, n, on_block);
    check(cutter.pending().size() < NmeaCutter::kCapacity);
  }
  gps_no_data(fix, cfg, sinks);
  return 0;
}
