// The board's accelerometer: what the BMA250 measures as the simulated car
// drives, stands, takes a jolt, or the chip stops answering. The counts are
// those of the range the recorder programs (+-4 g, 128 counts per g, 10 bits
// saturating at -512..511), written into sys/bma250 as "x y z" chip axes.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace sim {

class Accelerometer {
 public:
  static constexpr double kCountsPerG = 128.0;
  // Road vibration while moving and the sensor's own noise at rest, standard
  // deviation in counts. Driving lies well above the recorder's movement
  // threshold (differences above 15 counts), rest well below it.
  static constexpr double kDriveNoise = 12.0;
  static constexpr double kRestNoise = 1.5;
  // How long a jolt lasts.
  static constexpr std::uint64_t kShockMs = 200;

  explicit Accelerometer(std::uint32_t seed = 1234) : rng_(seed) {}

  void drive(double kmh) { speed_kmh_ = kmh; }
  void park() { speed_kmh_ = 0; }
  // A jolt of about g along the car's length from now_ms on. The unit is
  // mounted so that the car's length is the chip's Y axis, which the recorder
  // stores as its x.
  void shock(double g, std::uint64_t now_ms) {
    shock_g_ = g;
    shock_until_ = now_ms + kShockMs;
  }
  // The chip stops answering on the bus (fail) or answers again.
  void set_failed(bool failed) { failed_ = failed; }
  bool failed() const { return failed_; }
  bool shocking(std::uint64_t now_ms) const { return now_ms < shock_until_; }

  struct Counts {
    int x, y, z;
  };
  // One measurement at now_ms (chip axes, raw counts).
  Counts sample(std::uint64_t now_ms);
  // The contents of sys/bma250 for one measurement.
  std::string text(std::uint64_t now_ms);

 private:
  double speed_kmh_ = 0;
  double shock_g_ = 0;
  std::uint64_t shock_until_ = 0;
  bool failed_ = false;
  std::mt19937 rng_;
};

}  // namespace sim
