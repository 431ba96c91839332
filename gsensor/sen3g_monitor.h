// The G-sensor monitor: samples the accelerometer every 100 ms, raises the
// shock flag, fills the sample ring for the .3gf side files, and switches
// the recorder into parking mode after ten quiet minutes and out of it on
// sustained movement.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/config.h"
#include "core/main_bb.h"
#include "core/parking.h"

inline constexpr std::uint64_t kSen3GPeriodMs = 100;
inline constexpr unsigned kSen3GHistory = 20;
inline constexpr std::int32_t kMoveThresholdNormal = 15;
inline constexpr std::int32_t kMoveThresholdParking = 20;
inline constexpr std::uint64_t kParkingWindowMs = 600000;
inline constexpr std::uint32_t kMoveCountLimit = 180;
// Consecutive failed reads after which the heartbeat lapses.
inline constexpr int kSen3GFailuresTolerated = 4;

// The monitor thread's own state.
struct Sen3GMonitor {
  std::uint64_t tcheck3g_old = 0;  // time of the last sample (ms)
  int read_failures = 0;           // consecutive
};

// What one pass did.
struct Sen3GPass {
  bool idle = false;         // less than a period since the last sample: nothing done
  bool read_failed = false;  // the sensor gave no sample
  bool sampled = false;      // a sample went through comparison and history
  bool moved = false;        // the sample counted as movement
  bool over_threshold = false;  // a difference passed the active thresholds
  bool entered_parking = false;
  bool left_parking = false;
  bool stored = false;  // the sample went into the ring
};

// One pass of the monitor at time now (ms since 1970). Sleeps nothing: the
// caller sleeps until the next sample is due (sen_3g_wait_us).
Sen3GPass sen_3g_step(Sen3GMonitor& m, MainBB* bb, std::uint64_t now_ms);
// Microseconds from now_ms until the next sample is due; 0 when it is due.
std::uint64_t sen_3g_wait_us(const Sen3GMonitor& m, std::uint64_t now_ms);
// The thread's loop: a pass, then asleep until the next sample is due, until
// a close reason or power loss.
void sen_3g_loop(Sen3GMonitor& m, MainBB* bb);

// Start, the thread's first steps: ring index, flags, the configuration on
// the console, the chip set-up and the history fill (20 reads, about 2 s).
void sen_3g_prepare(MainBB* bb);
// The whole start: the thread, which runs sen_3g_prepare and then its loop;
// the caller does not wait for the history. 0, or -1 when the thread could
// not be created.
int sen_3g_init(MainBB* bb);
// Thread entry; pParam is the MainBB.
void* sen_3g_thread(void* pParam);
// Monitor threads started and not yet ended (the thread is detached: this is
// how a caller that raised a close reason learns that it has wound down).
int sen_3g_threads_running();

// The automatic transitions with their prompt, LED, motion detection and GPS
// power.
void enter_parking_mode(const BBConfig& cfg, std::uint64_t now_ms);
void leave_parking_mode(const BBConfig& cfg, std::uint64_t now_ms);

// The stored form of a reading: its bitwise complement.
inline std::int16_t sen_3g_complement(std::int16_t v) { return static_cast<std::int16_t>(~v); }
