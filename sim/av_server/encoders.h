// The simulated camera's two encoders: H.264 through libx264 and AAC-LC
// through libavcodec. Both hand out data in the form the recorder expects
// from the camera: key frames as start code + SPS + start code + PPS + start
// code + IDR slice, other frames as start code + slice (4-byte start codes,
// one slice, nothing else), and audio as raw AAC frames without ADTS headers.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/av_server/picture.h"

struct x264_t;
struct x264_picture_t;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace avsim {

struct VideoConfig {
  int width = 1920;
  int height = 1080;
  int fps = 30;
  int bitrate_kbps = 7500;
  int peak_kbps = 8250;
  int profile = 0;  // 0 baseline, 1 high
  std::string preset = "ultrafast";
};

struct VideoFrame {
  std::vector<std::uint8_t> data;
  bool key = false;
  int qp = 0;
  std::int64_t pts = 0;
};

class VideoEncoder {
 public:
  VideoEncoder() = default;
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  bool open(const VideoConfig& cfg, std::string* error);
  void close();
  bool is_open() const { return enc_ != nullptr; }
  const VideoConfig& config() const { return cfg_; }
  // The input picture to draw into before encode().
  Planes picture() const;
  // Encodes the picture; false on an encoder error. *out is empty when the
  // encoder held the picture back (it does not with this configuration).
  bool encode(std::int64_t pts, bool force_key, VideoFrame* out);
  // SPS and PPS with their start codes.
  const std::vector<std::uint8_t>& header() const { return header_; }

 private:
  VideoConfig cfg_;
  x264_t* enc_ = nullptr;
  x264_picture_t* pic_ = nullptr;
  std::vector<std::uint8_t> header_;
};

struct AudioConfig {
  int sample_rate = 8000;
  int bitrate = 24000;
};

struct AudioPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;  // in samples
};

class AudioEncoder {
 public:
  AudioEncoder() = default;
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  bool open(const AudioConfig& cfg, std::string* error);
  void close();
  // Samples per frame (1024 for AAC).
  int frame_size() const;
  int delay_samples() const;  // encoder priming delay
  const AudioConfig& config() const { return cfg_; }
  // Encodes one frame of frame_size() mono samples in [-1, 1]; appends the
  // packets that came out.
  bool encode(const float* samples, std::int64_t pts, std::vector<AudioPacket>* out);

 private:
  AudioConfig cfg_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

}  // namespace avsim
