// The one application record.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/config.h"

struct IMAGE_CONFIG {
  std::uint32_t bit_rate;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t SPS_config[24];
  std::uint8_t PPS_config[24];
  // Bytes of SPS_config in use; the array holds 24, so a larger length would take a reader past
  // its end. PPS_len follows the same rule.
  std::uint32_t SPS_len;
  std::uint32_t PPS_len;
};

struct stream_encoder {
  // Untyped pointer that nothing in this struct allocates or frees.
  void* config;
  std::int32_t frame_num;
  std::int32_t width;
  std::int32_t height;
  std::int32_t frame_rate;
  std::int32_t encode_mode;
  std::int32_t gop_size;
  std::int32_t preview_enable;
  std::int32_t bit_rate;  // kbit/s
  std::int32_t quant_step;
  std::int32_t quant_param;
  std::int32_t rc_intra_qp;
  std::int32_t fmo_enable;
  std::int32_t fmo_type;
  std::int32_t fmo_slice_num;
};

// The record carries no lock of its own, and device threads read settings such as led_recording
// and audio_disable straight from bb_config.
struct MainBB {
  IMAGE_CONFIG image_config;
  stream_encoder encoder;
  BBConfig bb_config;
  std::uint32_t sen3gBufIdx;
  std::int32_t normalized_x[20];
  std::int32_t normalized_y[20];
  std::int32_t normalized_z[20];
  pthread_t qnd_thread;
  pthread_t cardspace_thread;
  pthread_t gps_thread;
  pthread_t motion_thread;
  std::uint32_t Sensor_rotation_flag;
  std::uint32_t maxVidFrameBufCnt;
  std::uint64_t maxIFrameSize;
  std::uint64_t maxPFrameSize;
};

extern MainBB main_bb;
