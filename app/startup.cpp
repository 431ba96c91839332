#include "app/startup.h"

#include <pthread.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/card_folders.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "app/shutdown.h"
#include "app/signals.h"
#include "app/startup_steps.h"
#include "avlink/av_launcher.h"
#include "avlink/av_link.h"
#include "avlink/frame_access.h"
#include "capture/capture.h"
#include "device/button.h"
#include "device/gpio.h"
#include "device/led.h"
#include "gps/gps_receiver.h"
#include "device/power.h"
#include "device/voice.h"
#include "device/watchdog.h"
#include "record/cut_completion.h"
#include "record/recording_file.h"
#include "record/recording_thread.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

// Trace lines name the process entry as the board's firmware always has.
constexpr const char* kFn = "main";

VERSION_INFO g_version_info;

// The recorder's process id on the AV-server link.
constexpr int kAvLinkId = 17;

// Queue kept for other processes of the board; nothing here uses it.
std::atomic<int> VodLiveID{-1};

// Starts a worker that nothing ever joins; a failure is logged and start-up
// goes on without it.
void start_worker(void* (*body)(void*), int site, const char* trace, const char* perror_text) {
  pthread_t th;
  if (pthread_create(&th, nullptr, body, nullptr) != 0) {
    log_write(LogDest::NAND, "[%s:%d]%s\n", "event_start", site, trace);
    std::perror(perror_text);
  }
}

int event_start() {
  VodLiveID = msgget(32554, IPC_CREAT | 0666);
  // The button and power threads detach themselves.
  start_worker(button_main, 1, "EOUT4-0", "pthread_create : button_thread");
  platform::clock().sleep_ms(1);
  start_worker(power_main, 2, "EOUT4-1", "pthread_create : power_thread");
  platform::clock().sleep_ms(1);
  pthread_t led;
  if (pthread_create(&led, nullptr, led_blink_main, nullptr) != 0) {
    log_write(LogDest::NAND, "[%s:%d]%s\n", "event_start", 3, "EOUT4-2");
    std::perror("pthread_create : led_blink_main");
  } else {
    pthread_detach(led);
  }
  platform::clock().sleep_ms(1);
  return 0;
}

// Creates the global mutexes in their fixed order. False when the first one
// (the heartbeat lock) fails, which leaves nothing to start.
bool create_global_mutexes() {
  pthread_mutex_t* const mutexes[] = {&echo_thre_mutex,    &log_write_flag_mutex, &power_status_mutex,
                                      &i2c_mutex,          &gio_mutex,            &play_wav_flag_mutex,
                                      &led_control_flag_mutex, &led_set_flag_mutex};
  // The log lock checks its owner (see log_release_if_held).
  pthread_mutexattr_t owner_checked;
  pthread_mutexattr_init(&owner_checked);
  pthread_mutexattr_settype(&owner_checked, PTHREAD_MUTEX_ERRORCHECK);
  for (int i = 0; i < 8; ++i) {
    const pthread_mutexattr_t* attr = mutexes[i] == &log_write_flag_mutex ? &owner_checked : nullptr;
    if (pthread_mutex_init(mutexes[i], attr) != 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-%d\n", kFn, i + 1, i);
      if (i == 0) {
        pthread_mutexattr_destroy(&owner_checked);
        return false;
      }
    }
  }
  pthread_mutexattr_destroy(&owner_checked);
  return true;
}

// Sets the speaker's volume; the time it was set (monotonic ms). The mixer is
// given its second before the first prompt plays (StartupSteps); nothing
// else waits for it.
std::uint64_t set_speaker_volume() {
  const int v = main_bb.bb_config.alert_sound_volume * 63 / 100;
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "amixer set 'Mono DAC' %d", v);
  platform::shell(cmd);
  platform::sync_fs();
  return platform::clock().mono_ms();
}

// The start-up's steps once capture runs (app/startup_steps.h).
StartupActions startup_actions() {
  StartupActions a;
  a.boot_prompt = [] { audio_play(BOOTING); };
  a.leds = [](int mode) {
    led_mode(LED_GPS, mode);
    led_mode(LED_RECORD, mode);
  };
  a.announce = [] { qnd_main_announce(&main_bb); };
  a.prompt_playing = [] { return audio_play_threads_running() > 0; };
  a.start_recording = [] {
    if (qnd_main_start(&main_bb) != 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-11\n", kFn, 4);
      return false;
    }
    // Recordings a power loss cut off are completed behind the recording.
    if (cut_completion_start(&bb_ff) != 0) {
      log_write(LogDest::NAND, "[%s:%d] the completion of cut-off recordings could not start\n", kFn, 6);
    }
    return true;
  };
  a.start_workers = [] {
    const BBConfig& cfg = main_bb.bb_config;
    pthread_t heartbeat_server_thread;
    if (pthread_create(&heartbeat_server_thread, nullptr, watchdog_main, nullptr) != 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-9\n", kFn, 5);
      std::perror("pthread_create heartbeat_server_thread");
    }
    led_mode(LED_GPS, LEDMODE_OFF);
    if (Gps_enable.load() == 1) GPS_Start(&main_bb);
    if (cfg.led_normalmode_color == 7) {
      led_sec_index_set(LED_SECURITY_OFF);
    } else {
      led_sec_index_set(LED_SECURITY_ON);
    }
    if (cfg.normal_recording == 1) led_rec_index_set(LED_RECORD_OFF);
  };
  return a;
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
  qnd_handoff_reset();

  if (!create_global_mutexes()) shutdown_and_power_loop();
  // The play lock exists: prompts may play from here on.
  audio_play_init();

  // A new card, or one formatted or emptied on a PC or by the long press,
  // lacks the folders the settings, the logs and the recordings go in.
  {
    std::string made;
    if (card_folders_make(&made) > 0) log_write(LogDest::SD, "[%s:%d] card folders made: %s\n", kFn, 7, made.c_str());
  }
  log_write(LogDest::SD, "[%s:%d] power on\n", kFn, 8);  // where the report's timeline sees the unit come up
  if (readConfig(&g_version_info) != 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT0-8\n", kFn, 1);
    shutdown_and_power_loop();
  }

  led_all_init();
  led_blink_timeset(LED_SECURITY, 10);
  led_mode(LED_SECURITY, LEDMODE_BLINK);

  const std::uint64_t volume_set_ms = set_speaker_volume();

  set_gio_status(GIO_LED_GPS, 0);
  set_gio_status(GIO_LED_RECORD, 0);
  // The launch ends when the camera program answers the link and has its
  // first picture: the link is open then.
  AvLaunchSteps launch = recorder_launch_steps();
  launch.link_id = kAvLinkId;
  AvLaunchResult camera;
  AV_SERVER_LAUNCHER(&g_version_info, launch, &camera);
  set_gio_status(GIO_LED_GPS, 0);
  set_gio_status(GIO_LED_RECORD, 0);

  if (camera.link == -1) {
    closeapp_flag = CLOSE_NORMAL;
    shutdown_and_power_loop();
  }
  aud_enable = 1;
  event_start();

  log_write(LogDest::SD, "Start_System\n");
  AudioNotifyAVServerStart();

  // Pin 29 reads non-zero when no GPS module is fitted.
  if (get_gio_status(GIO_GPS_PRESENCE) != 0) {
    Gps_enable = 0;
    set_gio_status(GIO_GPS_POWER, 0);
  } else {
    Gps_enable = 1;
  }
  std::printf("GPS module %s\n", Gps_enable.load() ? "fitted" : "not fitted");

  if (video_init(&main_bb) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-10\n", kFn, 2);
    closeapp_flag = CLOSE_NORMAL;
    shutdown_and_power_loop();
  }

  WaitVideoStart();
  // The voice setting holds from the first frame captured.
  const BBConfig& cfg = main_bb.bb_config;
  SetOsdVoice(cfg.audio_disable);
  SetAudioInMute(cfg.audio_disable);

  StartupOptions options;
  options.boot_show = cfg.alert_booting == 1;
  options.recording = !quendTestMode();
  StartupSteps steps(volume_set_ms, options, startup_actions());
  platform::Clock& clk = platform::clock();
  while (closeapp_flag.load() == 0 && power_status_flag.load() == 0) {
    echo_thre_set(ECHO_MAIN);
    const int ret = video_get(&main_bb);
    if (ret == -1) {
      log_write(LogDest::NAND, "[%s:%d][ret:%d]EOUT0-12\n", kFn, 3, ret);
      led_rec_index_set(LED_SD_BLINK);
    }
    if (!steps.done() && !steps.run(clk.mono_ms())) shutdown_and_power_loop();
  }
  // The last file's sound of its last moments, before the camera is told to
  // quit.
  capture_sound_tail();
  shutdown_after_main_loop();
}
