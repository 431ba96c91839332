#include "core/clock_step.h"

namespace {

// A board-clock reading and the monotonic one it is compared with must be
// taken together: a thread preempted between the two would see a step that
// is not there. Readings further apart than this are taken again.
constexpr std::uint64_t kPairSlackMs = 2;
constexpr int kPairTries = 3;

}  // namespace

std::uint64_t ClockStepFilter::stamp(std::uint64_t wall_ms, std::uint64_t mono_ms) {
  if (started_) {
    // How far the board clock moved beyond the time that passed.
    const std::int64_t moved = static_cast<std::int64_t>(wall_ms - prev_wall_) -
                               static_cast<std::int64_t>(mono_ms - prev_mono_);
    if (moved > static_cast<std::int64_t>(kClockJumpMs) || moved < -kClockBackMs) {
      correction_ -= moved;
      ++steps_;
    }
  }
  started_ = true;
  prev_wall_ = wall_ms;
  prev_mono_ = mono_ms;
  const std::int64_t t = static_cast<std::int64_t>(wall_ms) + correction_;
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

std::uint64_t ClockStepFilter::now(platform::Clock& clock) {
  std::uint64_t before = 0, wall = 0, after = 0;
  for (int i = 0; i < kPairTries; ++i) {
    before = clock.mono_ms();
    wall = clock.now_ms();
    after = clock.mono_ms();
    if (after - before <= kPairSlackMs) break;
  }
  return stamp(wall, before + (after - before) / 2);
}

std::uint64_t ClockStepFilter::since(std::uint64_t mono_ms) const {
  const std::int64_t t = static_cast<std::int64_t>(prev_wall_) + correction_ +
                         static_cast<std::int64_t>(mono_ms >= prev_mono_ ? mono_ms - prev_mono_ : 0);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}
