// The accelerometer sample ring, shared by the G-sensor monitor (producer)
// and the recording thread (consumer, into the .3gf side files), and the
// shock flag (the parking flag is core/parking.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/parking.h"

struct Sen3GBuf {
  std::uint64_t timeStamp;  // ms since 1970 UTC
  // x', y', z' as 16-bit big-endian: each the bitwise complement of the reading.
  std::uint8_t axisData[6];
  std::uint8_t buffer_status;  // 1 = filled, not yet consumed
};

inline constexpr unsigned SEN_3G_BUF_COUNT = 150;

// Each slot is guarded by its own mutex.
extern Sen3GBuf sen_3g_buf[SEN_3G_BUF_COUNT];
extern std::mutex sen_3g_mutex[SEN_3G_BUF_COUNT];
// The slot filled most recently; read without a lock.
extern std::atomic<std::uint32_t> curr3GBufIdx;

// Pending shock: set by the monitor, taken and cleared by the recording thread.
extern std::uint8_t sen_3g_event_flag;
extern std::mutex sen_3g_event_mutex;
