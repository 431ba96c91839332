// WAV files built in memory for the player and prompt tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

struct WavFormat {
  unsigned tag = 1, channels = 1, rate = 16000, align = 2, bits = 16;
  std::string before_fmt;  // whole chunks placed before "fmt "
};

// A RIFF/WAVE file of the format holding pcm as its data chunk.
std::string wav_file(const WavFormat& format, const std::string& pcm);

// n bytes that are not silence in any sample format (never 0x00 or 0x80),
// different for each seed.
std::string test_sound(std::size_t n, std::uint32_t seed = 0);

}  // namespace testing_support
