#include "gsensor/sen3g_monitor.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "avlink/av_link.h"
#include "core/clock_step.h"
#include "core/globals.h"
#include "core/log.h"
#include "device/gpio.h"
#include "device/led.h"
#include "device/voice.h"
#include "gsensor/accelerometer.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"

namespace {

// Raised by sen_3g_init before the thread exists and lowered as the thread's last action.
std::atomic<int> g_threads_running{0};

// "[hh:mm:ss]" of a wall-clock time, local.
void print_time_prefix(std::uint64_t now_ms) {
  const std::tm tm = platform::local_tm(static_cast<std::time_t>(now_ms / 1000));
  std::printf("[%.2d:%.2d:%.2d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int32_t abs_diff(std::int32_t a, std::int32_t b) { return a > b ? a - b : b - a; }

// Goes through the unsigned type so that the sign bits are stored as they are: -2 becomes 0xFF
// 0xFE.
void put_be16(std::uint8_t* out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out[0] = static_cast<std::uint8_t>(u >> 8);
  out[1] = static_cast<std::uint8_t>(u & 0xFF);
}

// Compares the sample with the history, newest first. Stops at the first
// entry whose difference passes the active thresholds: later entries count
// neither for shock nor for movement.
void compare_with_history(const MainBB* bb, std::int32_t x, std::int32_t y, std::int32_t z, Sen3GPass& pass) {
  // Read once, so one sample is judged by a single set of thresholds even if the mode changes
  // meanwhile.
  const bool parking = mod_mode_flag.load() == 1;
  const std::int32_t move = parking ? kMoveThresholdParking : kMoveThresholdNormal;
  const BBConfig& c = bb->bb_config;
  // Compared unsigned: a negative threshold is never passed.
  const auto tx = static_cast<std::uint32_t>(parking ? c.g3_modsensitivity_x : c.g3_sensitivity_x);
  const auto ty = static_cast<std::uint32_t>(parking ? c.g3_modsensitivity_y : c.g3_sensitivity_y);
  const auto tz = static_cast<std::uint32_t>(parking ? c.g3_modsensitivity_z : c.g3_sensitivity_z);
  for (unsigned i = 0; i < kSen3GHistory; ++i) {
    const std::int32_t dx = abs_diff(x, bb->normalized_x[i]);
    const std::int32_t dy = abs_diff(y, bb->normalized_y[i]);
    const std::int32_t dz = abs_diff(z, bb->normalized_z[i]);
    // Tested before the shock thresholds, so the entry that ends the scan still counts as
    // movement. One differing axis is enough: in normal mode a difference of 16 counts, 15 does
    // not.
    if (dx > move || dy > move || dz > move) pass.moved = true;
    if (static_cast<std::uint32_t>(dx) > tx || static_cast<std::uint32_t>(dy) > ty ||
        static_cast<std::uint32_t>(dz) > tz) {
      pass.over_threshold = true;
      // All thresholds 0 switch shock detection off.
      if (tx != 0 || ty != 0 || tz != 0) {
        // The flag is a plain byte shared with the recording thread, hence the lock. Further
        // shocks before it is taken leave it at 1 and merge into one event.
        std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
        sen_3g_event_flag = 1;
      }
      break;
    }
  }
}

// Moves from the oldest entry down, so each value is copied before it is overwritten; the oldest
// one drops out. At one sample per 100 ms the 20 entries span about two seconds.
void push_history(MainBB* bb, std::int32_t x, std::int32_t y, std::int32_t z) {
  for (unsigned i = kSen3GHistory - 1; i > 0; --i) {
    bb->normalized_x[i] = bb->normalized_x[i - 1];
    bb->normalized_y[i] = bb->normalized_y[i - 1];
    bb->normalized_z[i] = bb->normalized_z[i - 1];
  }
  bb->normalized_x[0] = x;
  bb->normalized_y[0] = y;
  bb->normalized_z[0] = z;
}

// The sample goes into the slot at the write index unless the reader has not
// taken that slot yet; then it is dropped and the same slot is tried next.
bool store_sample(MainBB* bb, std::int16_t x, std::int16_t y, std::int16_t z, std::uint64_t now_ms) {
  const std::uint32_t idx = bb->sen3gBufIdx % SEN_3G_BUF_COUNT;
  {
    // The test and the fill share one lock, so the reader never sees a slot with only part of a
    // sample.
    std::lock_guard<std::mutex> lock(sen_3g_mutex[idx]);
    Sen3GBuf& slot = sen_3g_buf[idx];
    if (slot.buffer_status != 0) return false;
    put_be16(slot.axisData + 0, x);
    put_be16(slot.axisData + 2, y);
    put_be16(slot.axisData + 4, z);
    slot.timeStamp = now_ms;
    slot.buffer_status = 1;
  }
  // Published only after the slot is complete. A dropped sample returns earlier and leaves both
  // indexes as they were.
  curr3GBufIdx = idx;
  // Wraps from slot 149 to slot 0.
  bb->sen3gBufIdx = (idx + 1) % SEN_3G_BUF_COUNT;
  return true;
}

}  // namespace

void enter_parking_mode(const BBConfig& cfg, std::uint64_t now_ms) {
  if (cfg.alert_record_mod_event == 1) audio_play(KEY_SET_MOTION_ON);
  led_sec_index_set(cfg.led_parkingmode_color == 7 ? LED_SECURITY_OFF : LED_SECURITY_ON);
  // From the next comparison on, this flag selects the parking thresholds: 20 instead of 15 for
  // movement, and the g3_modsensitivity values for shock. The window and the movement count are
  // left to the caller.
  mod_mode_flag = 1;
  EnableMotionDetect(1);
  if (Gps_enable.load() == 1) set_gio_status(GIO_GPS_POWER, 0);
  print_time_prefix(now_ms);
  std::printf("[3G]  ______________________start Parking mode\n");
}

void leave_parking_mode(const BBConfig& cfg, std::uint64_t now_ms) {
  if (cfg.alert_record_mod_event == 1) audio_play(KEY_SET_MOTION_OFF);
  led_sec_index_set(cfg.led_normalmode_color == 7 ? LED_SECURITY_OFF : LED_SECURITY_ON);
  // Brings back the normal thresholds for the next comparison.
  mod_mode_flag = 0;
  EnableMotionDetect(0);
  if (Gps_enable.load() == 1) set_gio_status(GIO_GPS_POWER, 1);
  print_time_prefix(now_ms);
  std::printf("[3G]  ______________________End Parking mode\n");
}

Sen3GPass sen_3g_step(Sen3GMonitor& m, MainBB* bb, std::uint64_t now_ms) {
  Sen3GPass pass;
  // Comes before the idle return, so passes without a sample also keep the heartbeat alive. It
  // still beats after four failed reads in a row and stops after the fifth, until a read succeeds
  // and clears the count.
  if (m.read_failures <= kSen3GFailuresTolerated) echo_thre_set(ECHO_GSENSOR);

  // Unsigned: a clock stepped backwards makes a huge difference, so a sample
  // is taken at once.
  if (now_ms - m.tcheck3g_old < kSen3GPeriodMs) {
    pass.idle = true;
    return pass;
  }
  // Set before the read, so a failing sensor is also tried just once per period.
  m.tcheck3g_old = now_ms;

  const BBConfig& cfg = bb->bb_config;
  const bool auto_parking = cfg.no_auto_parking == 0;
  if (auto_parking) {
    // 0 means that no window has started. Without this the first pass would measure from 1970 and
    // find the window already over.
    if (tcheckautoparking_old.load() == 0) tcheckautoparking_old = now_ms;
    // Runs before the sensor is read, so the window also advances on passes whose read fails.
    if (now_ms - tcheckautoparking_old.load() > kParkingWindowMs) {
      std::printf("mod_mode_flag[%d], auto_parking_count[%d]\n", mod_mode_flag.load(),
                  static_cast<int>(auto_parking_count.load()));
      if (mod_mode_flag.load() == 0 && auto_parking_count.load() < kMoveCountLimit) {
        enter_parking_mode(cfg, now_ms);
        pass.entered_parking = true;
      }
      // Cleared at the end of every window in either mode, so leaving parking mode takes 180
      // moving samples within one window, at least 18 seconds of movement though not necessarily
      // in a row.
      auto_parking_count = 0;
      tcheckautoparking_old = now_ms;
    }
  }

  acc_t acc{};
  if (read_accel_xyz16(&acc) != 0) {
    ++m.read_failures;
    pass.read_failed = true;
    // Without a sample the history, the ring and the movement count stay unchanged.
    return pass;
  }
  m.read_failures = 0;
  pass.sampled = true;

  // The complement of v is -v - 1, so 100 becomes -101 and the range -512..511 maps onto itself.
  // Differences between samples keep their size, so the thresholds apply to stored values
  // unchanged.
  const std::int16_t x = sen_3g_complement(acc.x);
  const std::int16_t y = sen_3g_complement(acc.y);
  const std::int16_t z = sen_3g_complement(acc.z);
  // Must precede push_history, or the sample would be compared with itself.
  compare_with_history(bb, x, y, z, pass);

  if (auto_parking) {
    // Adds one per sample, however many history entries differ from it.
    if (pass.moved) ++auto_parking_count;
    if (mod_mode_flag.load() == 0 && auto_parking_count.load() >= kMoveCountLimit) {
      // Sustained movement: the quiet window starts again.
      auto_parking_count = 0;
      tcheckautoparking_old = now_ms;
    } else if (mod_mode_flag.load() == 1 && auto_parking_count.load() >= kMoveCountLimit) {
      // The count stays at the limit here. The next sample then finds normal mode with a full
      // count and takes the branch above, which clears it and restarts the quiet window.
      leave_parking_mode(cfg, now_ms);
      pass.left_parking = true;
    }
  }

  // Happens whether or not the ring has room, so detection does not depend on the recording thread
  // keeping up.
  push_history(bb, x, y, z);
  pass.stored = store_sample(bb, x, y, z, now_ms);
  return pass;
}

// With the last sample at 1000 ms and now at 1030, the next is due at 1100 and the wait is 70000
// us. A fresh monitor has its last sample at 0, so its first one is due at once.
std::uint64_t sen_3g_wait_us(const Sen3GMonitor& m, std::uint64_t now_ms) {
  const std::uint64_t due = m.tcheck3g_old + kSen3GPeriodMs;
  // Due (or a clock set backwards, which the step answers with a sample).
  if (now_ms >= due || now_ms < m.tcheck3g_old) return 0;
  return (due - now_ms) * 1000u;
}

void sen_3g_loop(Sen3GMonitor& m, MainBB* bb) {
  platform::Clock& clock = platform::clock();
  // The samples are stamped on the frames' time line, which a step of the
  // board clock does not move (core/clock_step.h); so do the monitor's own
  // periods and its parking window.
  ClockStepFilter steps;
  while (!close_or_power_lost()) {
    sen_3g_step(m, bb, steps.now(clock));
    // Asleep until the next sample is due, whatever this pass did: a failed
    // read is tried again a period later, as a sample would be taken.
    if (const std::uint64_t wait = sen_3g_wait_us(m, steps.since(clock.mono_ms())); wait > 0) clock.sleep_us(wait);
  }
}

void sen_3g_prepare(MainBB* bb) {
  bb->sen3gBufIdx = 0;
  {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    sen_3g_event_flag = 0;
  }
  const BBConfig& c = bb->bb_config;
  std::printf("main_bb->bb_config.g3_sensitivity_x :: [%d]\n", c.g3_sensitivity_x);
  std::printf("main_bb->bb_config.g3_sensitivity_y :: [%d]\n", c.g3_sensitivity_y);
  std::printf("main_bb->bb_config.g3_sensitivity_z :: [%d]\n", c.g3_sensitivity_z);
  platform::Clock& clock = platform::clock();
  print_time_prefix(clock.now_ms());
  std::printf("3G=%d %d %d.... \n", c.g3_sensitivity_x, c.g3_sensitivity_y, c.g3_sensitivity_z);
  print_time_prefix(clock.now_ms());
  std::printf("3G(motion)=%d %d %d.... \n", c.g3_modsensitivity_x, c.g3_modsensitivity_y, c.g3_modsensitivity_z);
  print_time_prefix(clock.now_ms());
  std::printf("Auto parking : %d\n", c.no_auto_parking);

  // Has to precede the two setters, which use the address and field descriptors it fills.
  acc_init();
  set_range(BMA250_RANGE_4G);
  set_bandwidth(BMA250_BW_125HZ);

  // A failed read leaves the previous reading in place (zeros before the
  // first), so the history never holds garbage.
  acc_t acc{};
  // Fills the whole history at the monitor's own 100 ms spacing, so the first live sample is not
  // compared with empty entries.
  for (unsigned i = 0; i < kSen3GHistory; ++i) {
    read_accel_xyz16(&acc);
    bb->normalized_x[i] = sen_3g_complement(acc.x);
    bb->normalized_y[i] = sen_3g_complement(acc.y);
    bb->normalized_z[i] = sen_3g_complement(acc.z);
    clock.sleep_us(100000);
  }
}

void* sen_3g_thread(void* pParam) {
  set_thread_name("g-sensor");
  print_thread_start("sen_3g_thread");
  if (const int rc = pthread_detach(pthread_self()); rc != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT3-0\n", __func__, 1);
    errno = rc;
    std::perror("pthread_detatch");
  }
  // Its history of two seconds is taken here, not by the caller: capture
  // starts meanwhile.
  MainBB* bb = static_cast<MainBB*>(pParam);
  sen_3g_prepare(bb);
  Sen3GMonitor m;
  sen_3g_loop(m, bb);
  g_threads_running.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

int sen_3g_threads_running() { return g_threads_running.load(std::memory_order_acquire); }

int sen_3g_init(MainBB* bb) {
  pthread_t thread;
  g_threads_running.fetch_add(1);
  if (const int rc = pthread_create(&thread, nullptr, sen_3g_thread, bb); rc != 0) {
    g_threads_running.fetch_sub(1);
    log_write(LogDest::NAND, "[%s:%d]EOUT0-0\n", __func__, 1);
    errno = rc;
    std::perror("pthread_create : 3g thread");
    return -1;
  }
  return 0;
}
