#include "core/clock_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/scripted_clock.h"

namespace {

constexpr std::uint64_t kT0 = 1'717'236'000'000ull;  // 2024-06-01, board clock, ms

// Readings of the board clock by one thread, a period apart on the monotonic
// clock; the board clock set by step_ms just before the reading at step_at.
TEST(ClockStepFilter, StepsAreTakenOutAndEverythingElseKept) {
  const struct {
    const char* name;
    std::uint64_t period_ms;
    std::int64_t step_ms;
    bool taken_out;
  } cases[] = {
      {"30 minutes ahead", 100, 30 * 60000, true},
      {"30 minutes back", 100, -30 * 60000, true},
      {"20 seconds back", 1000, -20000, true},
      {"50 ms back, less than a period", 100, -50, true},
      // Ahead by less than the jump limit the board clock is believed, as in
      // the camera's stamps.
      {"5 minutes ahead", 100, 5 * 60000, false},
      {"20 ms back", 100, -20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockStepFilter f;
    std::int64_t offset = 0;
    std::uint64_t last = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
      if (i == 20) offset += c.step_ms;
      const std::uint64_t mono = 5000 + i * c.period_ms;
      const std::uint64_t wall = static_cast<std::uint64_t>(static_cast<std::int64_t>(kT0 + i * c.period_ms) + offset);
      const std::uint64_t t = f.stamp(wall, mono);
      if (c.taken_out || i < 20) {
        EXPECT_EQ(t, kT0 + i * c.period_ms) << i;
      } else {
        EXPECT_EQ(t, wall) << i;
      }
      if (i > 0 && c.step_ms > 0) {
        EXPECT_GT(t, last) << i;
      }
      last = t;
    }
    EXPECT_EQ(f.steps(), c.taken_out ? 1u : 0u);
  }
}

TEST(ClockStepFilter, ReadsBothClocksOfTheProcessClock) {
  testing_support::SteppingClock clock(kT0);
  ClockStepFilter f;
  EXPECT_EQ(f.now(clock), kT0);
  clock.sleep_us(100000);
  clock.step_ms(-3600000);
  EXPECT_EQ(f.now(clock), kT0 + 100);
  clock.sleep_us(100000);
  EXPECT_EQ(f.now(clock), kT0 + 200);
  EXPECT_EQ(f.correction(), 3600000);
  // Carried on from the last reading at the monotonic clock's pace, the
  // step still taken out.
  clock.sleep_us(40000);
  EXPECT_EQ(f.since(clock.mono_ms()), kT0 + 240);
  // Clocks that step together (the manual clocks of the other tests) never
  // show a step.
  platform::ManualClock manual(kT0);
  ClockStepFilter g;
  g.now(manual);
  manual.set_ms(kT0 - 3600000);
  EXPECT_EQ(g.now(manual), kT0 - 3600000);
}

}  // namespace
