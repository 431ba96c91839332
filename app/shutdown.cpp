#include "app/shutdown.h"

#include <cstdio>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "capture/capture.h"
#include "avlink/av_link.h"
#include "device/gpio.h"
#include "device/led.h"
#include "device/power.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/cut_completion.h"

namespace {

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }

// Syncs, announces the reboot, gives the prompt time to play, then reboots
// (with the reboot command first when asked).
void announced_reboot(bool with_command) {
  platform::sync_fs();
  sleep_ms(1000);
  audio_play(SYS_REBOOT);
  platform::sync_fs();
  sleep_ms(5000);
  if (with_command) {
    platform::shell("reboot -f");
    sleep_ms(1000);
  }
  reboot_set();
}

}  // namespace

void end_of_main_loop() {
  // The loop ended on a close reason or a power loss: the recording thread,
  // which may be waiting for a frame that no longer comes, sees it now.
  // Nothing more comes into the frame buffer (after a fault in the loop
  // capture takes no sound tail).
  capture_end();
  // What capture took from the camera, for whoever reads the console: a
  // skipped serial is a frame the recorder lost.
  const CaptureStats cs = capture_stats();
  std::printf("capture: %llu video frames, %llu audio frames; serials skipped: %llu video, %llu audio; "
              "asked too early: %u video, %u audio\n",
              static_cast<unsigned long long>(cs.video_frames), static_cast<unsigned long long>(cs.audio_frames),
              static_cast<unsigned long long>(cs.video_serials_skipped),
              static_cast<unsigned long long>(cs.audio_serials_skipped), static_cast<unsigned>(cs.video_early_asks),
              static_cast<unsigned>(cs.audio_early_asks));
  SetDisplayValue(0);
  SendQuitCmd();
  set_gio_status(GIO_SHUTDOWN_B, 1);
  set_gio_status(GIO_SHUTDOWN_A, 0);
  set_gio_status(GIO_GPS_POWER, 0);
  sleep_ms(1000);
  if (!card_failing(closeapp_flag.load())) platform::sync_fs();
  if (!qnd_running()) {
    // Nothing records (the factory test mode, or a start that never got as
    // far): nobody else would raise the reason or hand the format over.
    settle_close_reason_without_recording_thread();
  } else if (closeapp_flag.load() == 0) {
    // The loop ended on a power loss. The shutdown goes through whether or
    // not the supply comes back: a short dip may have cleared the power flag
    // before the recording thread saw it (a slow card write holds it), so
    // it is asked to close, and main waits for its word that the file is
    // closed with its index and synced before anything is unmounted.
    qnd_close_request();
    wait_for_recording_thread();
  } else if (closeapp_flag.load() == CLOSE_SDFORMAT) {
    while (closeapp_flag.load() == CLOSE_SDFORMAT) sleep_ms(10);
  } else if (closeapp_flag.load() == CLOSE_AVSERVER_ERR2) {
    // The camera went silent: the frames it gave are in the buffer, and the
    // recording thread is closing its file with them. The reboot waits for
    // its word that the index is written and synced.
    wait_for_recording_thread();
  }
}

void settle_close_reason_without_recording_thread() {
  std::uint32_t expected = 0;
  closeapp_flag.compare_exchange_strong(expected, CLOSE_NORMAL);
  expected = CLOSE_SDFORMAT;
  closeapp_flag.compare_exchange_strong(expected, CLOSE_SDFORMAT2);
  expected = CLOSE_TIMESYNC;
  closeapp_flag.compare_exchange_strong(expected, CLOSE_TIMESYNC2);
}

void wait_for_recording_thread() {
  std::uint64_t waited = 0;
  while (!qnd_closed()) {
    if (waited >= kRecordingCloseLimitMs) {
      // A card that never finishes a write: a reboot is all that is left,
      // and the recovery records keep the cut file repairable. Without the
      // supply the power monitor's last resort comes first.
      log_write(LogDest::NAND, "[%s:%d] recording thread still busy after %llu ms\n", "main", 6,
                static_cast<unsigned long long>(waited));
      settle_close_reason_without_recording_thread();
      return;
    }
    sleep_ms(10);
    waited += 10;
  }
}

ShutdownEnd card_format() {
  log_write(LogDest::NAND, "Format SD card.\n");
  audio_play(FORMAT_SDCARD);
  sleep_ms(300);

  const char* device = nullptr;
  for (const char* candidate : {"/dev/mmcblk0p5", "/dev/mmcblk0p1", "/dev/mmcblk0"}) {
    if (platform::exists(candidate)) {
      device = candidate;
      break;
    }
  }
  if (device == nullptr) {
    audio_play(SYS_REBOOT);
    sleep_ms(5000);
    platform::shell("reboot -f");
    return ShutdownEnd::Halt;
  }
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "mkfs.vfat %s -n Torvanix -s 64", device);
  platform::shell(cmd);
  platform::shell("/mnt/nand/System/fat32chid.sh /dev/mmcblk0");
  announced_reboot(true);
  return ShutdownEnd::PowerLoop;
}

ShutdownEnd common_shutdown() {
  // A start-up that failed before the power monitor started (the camera
  // program never answered): nobody else tells a lost supply from a present
  // one, and the unit must not run on its reserve until it is spent.
  if (!power_monitor_started()) power_status_from_supply_pin();
  const std::uint32_t reason = closeapp_flag.load();
  log_write(card_failing(reason) ? LogDest::NAND : LogDest::SD, "End System - %d\n", static_cast<int>(reason));
  if (reason == CLOSE_NOSPACE || reason == CLOSE_TOOFAST) closeapp_flag = CLOSE_NORMAL;
  // Its file closed before the card goes (or is formatted).
  cut_completion_stop_and_wait();

  platform::shell("umount -l /mnt/mmc");
  if (card_failing(closeapp_flag.load())) {
    log_write(LogDest::NAND, "End System umount\n");
  } else {
    log_write(LogDest::SD, "End System umount\n");
    platform::sync_fs();
  }

  const BBConfig& cfg = main_bb.bb_config;
  if (power_status_flag.load() == 1) {
    led_rec_index_set(LED_POWER_EJECT);
    if (cfg.alert_power_off == 1) audio_play(EXECPTION_POWER_OFF);
    sleep_ms(5000);
  }

  while (closeapp_flag.load() > 1) {
    const std::uint32_t flag = closeapp_flag.load();
    if (flag == CLOSE_STORAGE) {
      audio_play(EXECPTION_STORAGE);
    } else if (card_failing(flag)) {
      audio_play(CHECK_SDCARD);
    } else if (flag == CLOSE_SDFORMAT2) {
      if (card_format() == ShutdownEnd::Halt) return ShutdownEnd::Halt;
      break;
    } else if (flag == CLOSE_AVSERVER_ERR2) {
      log_write(LogDest::NAND, "av_server.out error.\n");
      announced_reboot(true);
    } else if (flag == CLOSE_TIMESYNC2) {
      std::printf("[%s:%d] CLOSE_TIMESYNC2\n", __func__, 1);
      announced_reboot(false);
    }
    sleep_ms(5000);
    std::printf("[%s:%d]power:%ld\n", __func__, 2, static_cast<long>(power_status_flag.load()));
    if (power_status_flag.load() == 1) {
      led_rec_index_set(LED_POWER_EJECT);
      if (cfg.alert_power_off == 1) {
        audio_play(EXECPTION_POWER_OFF);
        sleep_ms(4000);
      }
      if (!card_failing(closeapp_flag.load())) closeapp_flag = CLOSE_NORMAL;
      break;
    }
  }

  log_write(LogDest::NAND, "End NAND System umount\n");
  platform::shell("umount -l /mnt/nand");
  platform::sync_fs();
  led_rec_index_set(LED_RECORD_OFF);
  return ShutdownEnd::PowerLoop;
}

void final_power_loop_pass() {
  // Without the monitor the supply is looked at every pass: one that comes
  // back ends the wait for the power to go in a reboot.
  if (!power_monitor_started()) power_status_from_supply_pin();
  if (power_status_flag.load() == 1) {
    if (!card_failing(closeapp_flag.load())) platform::sync_fs();
    sleep_ms(100);
    set_gio_status(GIO_POWER_HOLD, 0);
  } else {
    std::printf("Power reboot ON\n");
    std::fflush(stdout);
    platform::shell("reboot -f");
    sleep_ms(1000);
    reboot_set();
    sleep_ms(1000);
  }
}

void shutdown_and_power_loop() {
  if (common_shutdown() == ShutdownEnd::Halt) {
    for (;;) sleep_ms(1000);
  }
  for (;;) final_power_loop_pass();
}

void shutdown_after_main_loop() {
  end_of_main_loop();
  shutdown_and_power_loop();
}
