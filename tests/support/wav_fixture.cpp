/*
 * Assembles a RIFF/WAVE file as a byte string, with numbers in little-endian order, and generates
 * repeatable sample bytes to fill it.
 */
#include "support/wav_fixture.h"

namespace testing_support {

namespace {

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace

std::string wav_file(const WavFormat& w, const std::string& pcm) {
  std::string body = "WAVE" + w.before_fmt + "fmt ";
  put32(body, 16);
  put16(body, w.tag);
  put16(body, w.channels);
  put32(body, w.rate);
  // Bytes per second: 16000 frames of 2 bytes give 32000.
  put32(body, w.rate * w.align);
  put16(body, w.align);
  put16(body, w.bits);
  body += "data";
  put32(body, static_cast<std::uint32_t>(pcm.size()));
  body += pcm;
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 36 plus the sample bytes when nothing precedes
  // the format chunk.
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string test_sound(std::size_t n, std::uint32_t seed) {
  std::string s;
  std::uint32_t x = 12345u + seed * 2654435761u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Yields 1 to 100, which keeps clear of both 0x00 and 0x80.
    s.push_back(static_cast<char>(1 + (x >> 16) % 100));
  }
  return s;
}

}  // namespace testing_support
