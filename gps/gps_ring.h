// The GPS block ring, shared by the receiver thread (producer) and the
// recording thread (consumer, into the .gps side files), and the current
// speed for the over-speed check.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct GPSBuf {
  char axisData[2048];      // block text: time tag and the tagged sentences
  std::uint64_t timeStamp;  // block time, ms since 1970
  std::uint8_t buffer_status;  // 1 = filled, not yet taken
  std::uint32_t size;          // bytes of axisData in use
};

inline constexpr unsigned GPS_BUF_COUNT = 15;

extern GPSBuf gps_buf[GPS_BUF_COUNT];
extern std::mutex gps_mutex[GPS_BUF_COUNT];
// The slot the receiver fills next; read without a lock.
extern std::atomic<std::uint32_t> currGPSBufIdx;
// Speed in the unit of the speed alert, 0 without a fix.
extern std::atomic<int> alert_speed;
