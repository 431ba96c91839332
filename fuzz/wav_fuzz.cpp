// WAV headers from arbitrary bytes: the header walk never reads or writes
// past a buffer, never allocates by a length the file claims, and what it
// accepts is a format the player knows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/wav_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The player reads 24 bytes first; shorter files never reach the walk.
  if (size < 24) return 0;
  static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  MemoryReader in(data + 24, size - 24);
  WavParams p;
  std::int64_t count = kPlayAll;
  std::vector<std::uint8_t> rest;
  if (test_wavefile(in, data, 24, &p, &count, &rest)) {
    if (p.channels == 0) std::abort();
    if (count != kPlayAll && (count < 0 || count > static_cast<std::int64_t>(kMaxDataLength))) std::abort();
    if (rest.size() > size) std::abort();
  }
  return 0;
}
