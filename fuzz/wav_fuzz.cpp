// WAV files from arbitrary bytes, through the header walk and on through the
// player's set-up and buffer sizing: the walk never reads or writes past a
// buffer and never allocates by a length the file claims; what it accepts
// is a format the codec plays; the sizes the player derives from it are
// bounded whatever the file says; and the whole file played on a device
// that takes any parameters (ALSA's null device) stays within the memory a
// prompt needs (libFuzzer's RSS limit catches the rest).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/wav_header.h"
#include "device/wav_player.h"
#include "platform/platform.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A board root of our own: the prompt file, the speaker pin and an ALSA
// "default" that takes everything and keeps nothing.
std::string board() {
  static const std::string root = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "dashcam-wav-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    for (const char* d : {"/etc", "/sys/gpio", "/mnt/nand"}) std::filesystem::create_directories(templ + d);
    std::ofstream(templ + "/etc/asound.conf") << "pcm.!default { type null }\n";
    platform::set_board_root(templ);
    // The player reports on the console for every file it cannot play.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return templ;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string root = board();
  // The player reads 24 bytes first; shorter files never reach the walk.
  if (size >= 24) {
    MemoryReader in(data + 24, size - 24);
    WavParams p;
    std::int64_t count = kPlayAll;
    std::vector<std::uint8_t> rest;
    if (test_wavefile(in, data, 24, &p, &count, &rest) == WavCheck::Playable) {
      check(p.channels >= kWavMinChannels && p.channels <= kWavMaxChannels);
      check(p.rate >= kWavMinRate && p.rate <= kWavMaxRate);
      check(count == kPlayAll || (count >= 0 && count <= static_cast<std::int64_t>(kMaxDataLength)));
      check(rest.size() <= size);
      // Periods of any length the device might choose: the buffer size is
      // the product or nothing, never a wrapped one.
      const unsigned bits = wav_physical_bits(p.format);
      for (std::uint64_t frames : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{6000}, std::uint64_t{1} << 20,
                                   std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        std::size_t bytes = 0;
        if (wav_frames_bytes(frames, p.channels, bits, &bytes)) {
          check(bytes <= kMaxPeriodBytes);
          check(static_cast<std::uint64_t>(bytes) == frames * p.channels * bits / 8);
        }
      }
    }
  }
  // The same bytes as a prompt file, played.
  {
    std::ofstream f(root + "/mnt/nand/prompt.wav", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  play_wav("/mnt/nand/prompt.wav", 1);
  return 0;
}
