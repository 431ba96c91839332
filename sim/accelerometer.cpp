#include "sim/accelerometer.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {
int saturate(double v) { return static_cast<int>(std::lround(std::fmax(-512.0, std::fmin(511.0, v)))); }
}  // namespace

Accelerometer::Counts Accelerometer::sample(std::uint64_t now_ms) {
  std::normal_distribution<double> noise(0.0, speed_kmh_ > 0 ? kDriveNoise : kRestNoise);
  // Gravity on z: the unit sits upright behind the windscreen.
  double x = noise(rng_), y = noise(rng_), z = kCountsPerG + noise(rng_);
  if (shocking(now_ms)) {
    // A 2 g jolt adds 256 counts to y and a quarter of that, 64, to x.
    y += shock_g_ * kCountsPerG;
    x += shock_g_ * kCountsPerG / 4;
  }
  return {saturate(x), saturate(y), saturate(z)};
}

std::string Accelerometer::text(std::uint64_t now_ms) {
  const Counts c = sample(now_ms);
  char buf[64];
  // The sum lets the recorder's model tell a read that met this write half
  // done (the file is rewritten in place).
  std::snprintf(buf, sizeof buf, "%d %d %d%s chk=%d\n", c.x, c.y, c.z, failed_ ? " absent" : "", c.x + c.y + c.z);
  return buf;
}

}  // namespace sim
