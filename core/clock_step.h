// The board clock may be set while the recorder runs (by hand, by a time
// service), ahead or back by minutes or hours. The time stamps the recorder
// compares with one another (frames, accelerometer samples, GPS blocks) must
// not follow such a step: a file would end at once, a ring would look stale
// for the rest of the drive. Each stamping thread takes the steps out of its
// own stamps, found by one rule: the clock moved back, or ahead by more than
// kClockJumpMs beyond the time that passed. Capture finds them in the camera's
// stamps (capture.h); the sensor threads in their own readings, here.
#pragma once

#include <cstdint>

#include "platform/clock.h"

// Beyond this a step ahead is no longer an interval between two stamps.
inline constexpr std::uint64_t kClockJumpMs = 600000;
// A step back smaller than this (one picture at 30 frames a second) leaves the
// camera's stamps in order, so capture keeps it; so does the filter.
inline constexpr std::int64_t kClockBackMs = 33;

// One thread's board-clock readings with the steps taken out. Not shared:
// each thread keeps its own.
class ClockStepFilter {
 public:
  // The reading wall_ms (board clock) taken at mono_ms (monotonic clock), on
  // the recorder's time line: the board clock as it read before every step
  // met so far, carried on at the monotonic clock's pace.
  std::uint64_t stamp(std::uint64_t wall_ms, std::uint64_t mono_ms);
  // stamp() of the process clock now.
  std::uint64_t now(platform::Clock& clock);
  // The time line at mono_ms, carried on from the last stamp at the
  // monotonic clock's pace: one clock reading where a step need not be
  // looked for (how long to sleep until the next stamp is due).
  std::uint64_t since(std::uint64_t mono_ms) const;
  // What has been added to the readings since the last step (ms).
  std::int64_t correction() const { return correction_; }
  // Steps found so far.
  unsigned steps() const { return steps_; }

 private:
  bool started_ = false;
  std::uint64_t prev_wall_ = 0;
  std::uint64_t prev_mono_ = 0;
  std::int64_t correction_ = 0;
  unsigned steps_ = 0;
};
