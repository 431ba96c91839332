// Real H.264 and AAC for tests, made once per test program with ffmpeg: 4 s
// of 320x240 30 fps video (key frame every 30 frames, SPS/PPS repeated) and
// 4 s of 8 kHz mono AAC, cut into frames the way the capture side hands
// them over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  bool video;
  Bytes data;
  std::uint64_t ts;
};

class Media {
 public:
  static Media& get();
  bool ok = false;
  std::string error;
  std::string dir;
  Bytes sps, pps;
  std::vector<Frame> frames;  // in time order
  std::size_t video_frames = 0, audio_frames = 0;

 private:
  Media();
  ~Media();
  void split_h264(const Bytes& s, std::uint64_t base, std::vector<Frame>* out);
  static void split_adts(const Bytes& s, std::uint64_t base, std::vector<Frame>* out);
};

// Records the test media into path with the recorder's MP4 writer; with
// close = false the file is left as a power cut leaves it (no moov, mdat
// size 0). With start_local_ms, the first picture is taken then, on the
// camera's local clock as if UTC (its start-time box says so). An empty
// string, or what went wrong.
std::string record_test_media(const std::string& path, bool close, std::uint64_t start_local_ms = 0);

}  // namespace testing_support
