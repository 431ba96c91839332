// The simulated AV server's command line: the recorder's positional words,
// plus a few "--name=value" options of our own for tests and the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace avsim {

struct Options {
  // From the positional words.
  int audio_rate = 8000;
  int audio_bitrate = 24000;
  std::string resolution = "1080P";
  std::string codec = "H264";
  int bitrate_bps = 7500000;
  int profile = 0;
  int peak_bps = 8250000;
  int width = 1920;
  int height = 1080;
  // Our own options.
  int fps = 30;
  std::uint32_t phys = 0x00100000;
  std::uint32_t video_mem_kb = 0;  // 0: about four seconds at the peak rate
  std::uint32_t audio_mem_kb = 256;
  std::size_t slots = 256;
  std::string preset = "ultrafast";
  bool help = false;
  std::vector<std::string> warnings;
};

// false with a message for an option we do not know or cannot use; odd
// positional words only produce warnings (the server starts with defaults,
// as a camera would rather than refusing to run).
bool parse_options(int argc, char** argv, Options* out, std::string* error);

const char* usage_text();

}  // namespace avsim
