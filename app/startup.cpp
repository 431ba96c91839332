#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/config.h"
#include "app/globals.h"
#include "app/log.h"
#include "app/main_bb.h"
#include "app/shutdown.h"
#include "app/signals.h"
#include "device/gpio.h"
#include "device/led.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

// Trace lines name the process entry as the board's firmware always has.
constexpr const char* kFn = "main";

VERSION_INFO g_version_info;

// Creates the global mutexes in their fixed order. False when the first one
// (the heartbeat lock) fails, which leaves nothing to start.
bool create_global_mutexes() {
  pthread_mutex_t* const mutexes[] = {&echo_thre_mutex,    &log_write_flag_mutex, &power_status_mutex,
                                      &i2c_mutex,          &gio_mutex,            &play_wav_flag_mutex,
                                      &led_control_flag_mutex, &led_set_flag_mutex};
  for (int i = 0; i < 8; ++i) {
    if (pthread_mutex_init(mutexes[i], nullptr) != 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-%d\n", kFn, i + 1, i);
      if (i == 0) return false;
    }
  }
  return true;
}

void set_speaker_volume() {
  const int v = main_bb.bb_config.alert_sound_volume * 63 / 100;
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "amixer set 'Mono DAC' %d", v);
  platform::shell(cmd);
  platform::sync_fs();
  platform::clock().sleep_ms(1000);
}

}  // namespace

int dashcam_main(int argc, char** argv) {
  std::string error;
  if (!platform::init(&error)) {
    std::fprintf(stderr, "dashcam: %s\n", error.c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf("****************** START MAIN ******************\n");
  print_thread_start("main");
  if (argc > 1 && std::strcmp(argv[1], "quendTest") == 0) {
    is_quendTestMode = 1;
    std::printf("=== factory test mode: nothing is recorded ===\n");
  } else {
    is_quendTestMode = 0;
    std::printf("=== normal recording mode ===\n");
  }
  InitSignals();
  signals_set_main_fault_action([] { shutdown_after_main_loop(); });

  set_gio_mode(GIO_POWER_HOLD, 1);
  set_gio_status(GIO_POWER_HOLD, 1);
  set_gio_mode(GIO_GPS_POWER, 1);
  set_gio_status(GIO_GPS_POWER, 1);
  set_gio_mode(GIO_GPS_PRESENCE, 2);
  set_gio_status(GIO_LED_GPS, 1);
  set_gio_status(GIO_LED_RECORD, 1);

  closeapp_flag = 0;
  power_status_flag = 0;
  echo_thre_flag = 0;

  if (!create_global_mutexes()) shutdown_and_power_loop();

  if (readConfig(&g_version_info) != 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT0-8\n", kFn, 1);
    shutdown_and_power_loop();
  }

  led_all_init();
  led_blink_timeset(LED_SECURITY, 10);
  led_mode(LED_SECURITY, LEDMODE_BLINK);

  set_speaker_volume();

  set_gio_status(GIO_LED_GPS, 0);
  set_gio_status(GIO_LED_RECORD, 0);
  // The AV server is launched and its link opened here once the capture path
  // is in place; until then the link cannot open, as on a board whose AV
  // server is missing, and the recorder closes.
  set_gio_status(GIO_LED_GPS, 0);
  set_gio_status(GIO_LED_RECORD, 0);
  closeapp_flag = CLOSE_NORMAL;
  shutdown_and_power_loop();
}
