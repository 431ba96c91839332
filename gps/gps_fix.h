// Fix evaluation of one GPS block, run by the receiver thread for every
// block it cuts: whether the block carries a usable fix, the GPS LED, the
// battery clock kept in step with GPS time, the speed shown in the video and
// the speed of the over-speed alert (alert_speed, gps_ring.h). The no-data
// rule winds all of it down while the receiver is silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/config.h"

// What the evaluation drives. The receiver uses the device's own (AV-server
// speed overlay, LED engine, RTC); tests put recorders in their place.
class GpsSinks {
 public:
  virtual ~GpsSinks() = default;
  virtual void speed_enable(std::uint8_t on) = 0;
  virtual void speed_value(std::int32_t value) = 0;
  virtual void gps_led(int mode) = 0;
  virtual std::uint32_t clock_read() = 0;
  virtual void clock_write(std::time_t t, int utc) = 0;
};
GpsSinks& device_gps_sinks();

// The evaluation's own state; one instance lives in the receiver thread.
struct GpsFixState {
  std::uint32_t isvalid = 0;         // recent valid blocks, 0..4; 0 = no fix
  std::uint32_t bPrevValidFlag = 0;  // 1 while the speed overlay is on
  std::uint64_t t_rtcwrite = 0;      // block time of the last clock evaluation
};

// The clock is looked at again after this much block time.
inline constexpr std::uint64_t kGpsClockPeriodMs = 540000;
// Clock and GPS time this far apart (seconds) or more: the clock is set.
inline constexpr std::int64_t kGpsClockToleranceS = 10;

// Evaluates one block (len bytes at block, block time T in ms). May mark the
// block in place (a fix outside the permitted area). Reads the speed units
// and the firmware language from cfg and lang.
void gps_evaluate_block(GpsFixState& st, char* block, std::size_t len, std::uint64_t T, const BBConfig& cfg,
                        const char* lang, GpsSinks& sinks);

// A poll period without data.
void gps_no_data(GpsFixState& st, const BBConfig& cfg, GpsSinks& sinks);

// GPS date and time of a block's RMC sentence.
enum class GpsTime {
  Ok,       // S and R set, fields holds the UTC date and time
  Wrong,    // time or date not of the expected length: S and R are 0
  Missing,  // no such field at all: the block has no usable fix
};
// R is the true epoch seconds of the UTC fields (what the clock is set to,
// as UTC); S the same fields read as local time, kept for the log line.
GpsTime gps_block_time(const char* block, std::size_t len, std::time_t* S, std::time_t* R, std::tm* fields);
