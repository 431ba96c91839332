// The simulated board's accelerometer read by the recorder's own monitor:
// driving is movement, standing is not, a jolt of G g shows as about G g on
// the axis the shock thresholds watch first, and a failed chip stops
// answering.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "gsensor/accelerometer.h"
#include "gsensor/sen3g_monitor.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"
#include "sim/accelerometer.h"
#include "sim/scenario.h"
#include "support/temp_board.h"

using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

class SimAccelerometerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.write("/dev/i2c/0", "");
    board_.write("/sys/bma250", accel_.text(0));
    platform::set_clock(&clock_);
    get_default_config();
    main_bb.bb_config.alert_record_mod_event = 0;
    closeapp_flag = 0;
    Gps_enable = 0;
    mod_mode_flag = 0;
    reset_auto_parking();
    clear_event();
    sen_3g_prepare(&main_bb);
    t_ = clock_.now_ms();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    mod_mode_flag = 0;
    clear_event();
  }
  void clear_event() {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    sen_3g_event_flag = 0;
  }
  bool event() {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    return sen_3g_event_flag == 1;
  }
  // The board writes a measurement, the monitor takes its next sample.
  Sen3GPass next() {
    t_ += 100;
    board_.write("/sys/bma250", accel_.text(t_));
    for (auto& s : sen_3g_buf) s.buffer_status = 0;
    return sen_3g_step(mon_, &main_bb, t_);
  }

  TempBoard board_;
  platform::ManualClock clock_{local_epoch_ms(2024, 5, 1, 8, 0, 0)};
  sim::Accelerometer accel_;
  Sen3GMonitor mon_;
  std::uint64_t t_ = 0;
};

TEST_F(SimAccelerometerTest, DrivingIsMovementAndRestartsTheQuietWindow) {
  accel_.drive(50);
  int moved = 0;
  const int samples = 1200;  // 120 s: the window restarts every 180 movement samples
  for (int i = 0; i < samples; ++i) {
    const Sen3GPass p = next();
    ASSERT_TRUE(p.sampled);
    moved += p.moved ? 1 : 0;
  }
  EXPECT_GT(moved, samples * 95 / 100);
  EXPECT_GE(tcheckautoparking_old.load(), t_ - 18000);
  // Road vibration is no shock in normal mode.
  EXPECT_FALSE(event());
}

TEST_F(SimAccelerometerTest, StandingIsNoMovementSoTheCarParksAndDrivingEndsIt) {
  accel_.park();
  const std::uint64_t window = t_ + 100;  // the first sample starts it
  for (int k = 0; k < 1000; ++k) {
    const Sen3GPass p = next();
    ASSERT_TRUE(p.sampled);
    ASSERT_FALSE(p.moved) << k;
  }
  EXPECT_EQ(auto_parking_count.load(), 0u);
  EXPECT_EQ(tcheckautoparking_old.load(), window);
  // Nothing counts at rest, so the first sample after the window parks.
  t_ = window + kParkingWindowMs;
  EXPECT_TRUE(next().entered_parking);
  EXPECT_EQ(mod_mode_flag.load(), 1);

  // Driving off: 180 movement samples (above parking mode's larger
  // threshold) end it, in not many more than 18 s. (The parking shock
  // thresholds are sensitive: driving off may raise shocks too.)
  accel_.drive(30);
  int n = 0;
  while (mod_mode_flag.load() == 1 && n < 250) {
    next();
    ++n;
  }
  EXPECT_EQ(mod_mode_flag.load(), 0);
  EXPECT_GE(n, 180);
}

TEST_F(SimAccelerometerTest, AJoltOfGShowsAsAboutGOnTheRecordsX) {
  struct Case {
    double g;
    bool event;  // with the default thresholds (114 counts on x)
  } cases[] = {{0.5, false}, {1.0, true}, {2.5, true}, {3.5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    accel_.park();
    for (int i = 0; i < 25; ++i) next();
    clear_event();
    accel_.shock(c.g, t_ + 50);
    t_ += 50;
    board_.write("/sys/bma250", accel_.text(t_));
    acc_t acc{};
    ASSERT_EQ(read_accel_xyz16(&acc), 0);
    EXPECT_NEAR(acc.x / sim::Accelerometer::kCountsPerG, c.g, 0.1);
    // The jolt lasts long enough for the 100 ms sampling to meet it.
    EXPECT_TRUE(accel_.shocking(t_ + 100));
    t_ -= 50;
    const Sen3GPass p = next();
    EXPECT_TRUE(p.sampled);
    EXPECT_EQ(event(), c.event);
    t_ += sim::Accelerometer::kShockMs;
  }
  // Beyond the range the converter saturates at just under 4 g.
  accel_.shock(6, t_);
  board_.write("/sys/bma250", accel_.text(t_));
  acc_t acc{};
  ASSERT_EQ(read_accel_xyz16(&acc), 0);
  EXPECT_EQ(acc.x, 511);
}

TEST_F(SimAccelerometerTest, AFailedChipStopsAnsweringAndComesBack) {
  accel_.set_failed(true);
  EXPECT_NE(accel_.text(t_).find("absent"), std::string::npos);
  EXPECT_TRUE(next().read_failed);
  accel_.set_failed(false);
  EXPECT_TRUE(next().sampled);
}

TEST(SimScenario, SensorFailAndOk) {
  sim::Scenario sc;
  std::string err;
  ASSERT_TRUE(sim::parse_scenario("at 5s sensor fail\nat 9s sensor ok\n", &sc, &err)) << err;
  ASSERT_EQ(sc.events.size(), 2u);
  EXPECT_EQ(sc.events[0].action, "sensor");
  EXPECT_EQ(sc.events[0].args[0], "fail");
  EXPECT_EQ(sc.events[1].args[0], "ok");
  for (const char* bad : {"at 5s sensor\n", "at 5s sensor broken\n", "at 5s sensor fail now\n"}) {
    sim::Scenario s2;
    EXPECT_FALSE(sim::parse_scenario(bad, &s2, &err)) << bad;
    EXPECT_NE(err.find("sensor fail|ok"), std::string::npos) << err;
  }
}

}  // namespace
