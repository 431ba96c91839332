#include "device/power.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "avlink/av_link.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "device/gpio.h"
#include "device/led.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "platform/kit.h"
#include "platform/platform.h"

namespace {

// Declarations after which the monitor gives up waiting for the supply.
constexpr int kLastDeclaration = 15;
constexpr std::uint64_t kDeclareAfterMs = 1000;

std::atomic<bool> g_monitor_started{false};

void follow_video_output(PowerMonitor& m, int pin27) {
  const int value = pin27 & 0xFF;
  if (value == m.prev_display_flag) return;
  std::uint8_t out = 0;
  if (value != 0) out = main_bb.bb_config.avout_type > 0 ? 2 : 1;
  (m.set_display ? m.set_display : SetDisplayValue)(out);
  // Keeps the pin level, not the value sent, so a changed avout_type is passed on only when the
  // pin next changes.
  m.prev_display_flag = value;
}

// The supply stayed away: give up on the recording, unmount, announce, reboot.
void final_sequence() {
  // Logged before the unmount because the SD log lives on the card.
  log_write(card_log_dest(), "[%s:%d]OUT2-0\n", "power_main", 2);
  platform::umount("/mnt/mmc");
  audio_play(EXECPTION_POWER_OFF);
  platform::clock().sleep_ms(1000);
  platform::shell("reboot -f");
  platform::clock().sleep_ms(1000);
  reboot_set();
}

}  // namespace

std::uint64_t power_step(PowerMonitor& m, int pin26, int pin27, std::uint64_t now_ms) {
  follow_video_output(m, pin27);

  MutexLock lock(power_status_mutex);
  if (pin26 == 1) {
    power_status_flag = 0;
    m.entry_flag = false;
    m.t1 = 0;
    m.t2 = 0;
    m.power_off_count = 0;
    return kPowerPollUs;
  }
  if (!m.entry_flag) {
    // The measurement starts now; the next reading follows at once.
    m.t1 = now_ms;
    m.entry_flag = true;
    return 0;
  }
  m.t2 = now_ms;
  // With t1 at 5000, the loss is declared on the first pass at 6000 or later; supply back at 5900
  // clears t1 and nothing is declared.
  if (m.t2 >= m.t1 + kDeclareAfterMs) {
    if (card_failing(closeapp_flag.load())) {
      log_write(LogDest::NAND, "[%s:%d] Power OFF\n", "power_main", 1);
    } else {
      std::printf("Power OFF\n");
      log_write(LogDest::SD, "Power OFF\n");
    }
    power_status_flag = 1;
    // The recording thread may be waiting for a frame: it closes now.
    recording_wake();
    led_rec_index_set(LED_POWER_EJECT_REC_RED);
    // The next pass without supply starts a new measurement, so each further declaration needs at
    // least another second. The sixteenth in a row exceeds kLastDeclaration.
    m.entry_flag = false;
    m.t1 = 0;
    m.t2 = 0;
    ++m.power_off_count;
  }
  if (m.power_off_count > kLastDeclaration) final_sequence();
  return kPowerPollUs;
}

bool power_monitor_started() { return g_monitor_started.load(); }

void power_monitor_started_set(bool started) { g_monitor_started = started; }

void power_status_from_supply_pin() {
  const int pin26 = get_gio_status(GIO_POWER_DETECT);
  // No GPIO device: nothing is known, and the hold could not be released.
  if (pin26 < 0) return;
  MutexLock lock(power_status_mutex);
  power_status_flag = pin26 == 1 ? 0 : 1;
}

std::uint64_t power_pass(PowerMonitor& m) {
  static constexpr int kPins[2] = {GIO_AVOUT_DETECT, GIO_POWER_DETECT};
  int levels[2];
  get_gio_statuses(kPins, levels, 2);
  // The monotonic clock: a board clock set back while the supply is measured
  // would hold the power-off back by as much.
  return power_step(m, levels[1], levels[0], platform::clock().mono_ms());
}

void* power_main(void* /*arg*/) {
  power_monitor_started_set(true);
  set_thread_name("power");
  print_thread_start("power_main");
  if (pthread_detach(pthread_self()) != 0) log_write(LogDest::NAND, "[%s:%d]EOUT2-0\n", __func__, 1);
  PowerMonitor m;
  for (;;) {
    echo_thre_set(ECHO_POWER);
    const std::uint64_t pause = power_pass(m);
    if (pause) platform::clock().sleep_us(pause);
  }
  return nullptr;
}

int reboot_set() {
  log_write(LogDest::NAND, "[%s:%d]reboot set ....\n", __func__, 1);
  platform::sync_fs();
  platform::clock().sleep_ms(1000);
  platform::shell("reboot -f");
  platform::clock().sleep_ms(1000);

  // Reached only if the shell reboot has not taken hold; the reboot pin is then made an output and
  // cleared under one hold of gio_mutex.
  MutexLock lock(gio_mutex);
  CSL_GpioObj obj;
  if (CSL_gpioOpen(&obj) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-2\n", __func__, 2);
    return -1;
  }
  CSL_gpioSetMode(&obj, GIO_REBOOT, 1);
  CSL_gpioClr(&obj, GIO_REBOOT);
  CSL_gpioClose(&obj);
  return 0;
}
