#include "device/button.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "avlink/av_link.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "platform/kit.h"

namespace {

constexpr int kKey0 = 0x1;
constexpr int kShortPressMax = 9;
// "Voice" in Korean, EUC-KR, as the log has always written it.
constexpr const char kVoiceWord[] = "\xC0\xBD\xBC\xBA";

void short_press(ButtonState& st, int n) {
  std::printf("[%s:%d] releassed KEY0 low period :%d00ms\n", "button_main", 1, n);
  audio_play(st.motion_tgl == 1 ? VOICE_REC_STOP : VOICE_REC_START);
  const auto before = static_cast<std::uint8_t>(st.motion_tgl);
  (st.set_audio_in_mute ? st.set_audio_in_mute : SetAudioInMute)(before);
  (st.set_osd_voice ? st.set_osd_voice : SetOsdVoice)(before);
  st.motion_tgl = st.motion_tgl == 1 ? 0 : 1;
  log_write(LogDest::SD, "[%s:%d] %s : %s\n", "button_main", 2, kVoiceWord, st.motion_tgl == 1 ? "on" : "off");
}

void long_press(int n) {
  std::printf("[%s:%d] releassed KEY0 low perioding :%d00ms\n", "button_main", 3, n);
  // A close reason raised meanwhile (a failing card, a power loss) keeps its
  // own shutdown: the format request never replaces it.
  std::uint32_t none = CLOSE_NONE;
  if (!closeapp_flag.compare_exchange_strong(none, CLOSE_SDFORMAT)) return;
  audio_play(FORMAT_SDCARD);
  platform::clock().sleep_us(300000);
}

}  // namespace

namespace {

// The register window, mapped at the first read and kept (mapped again when
// it went away): the button thread reads the register every 100 ms.
struct KeptWindow {
  std::mutex mutex;
  DRV_RegWindow win;
  bool open = false;
};

KeptWindow& kept_window() {
  // Never destroyed: the button thread reads until the process ends.
  static KeptWindow& kept = *new KeptWindow;
  return kept;
}

}  // namespace

int get_button_status() {
  KeptWindow& kept = kept_window();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (kept.open && DRV_regCheck(&kept.win) != 0) {
    DRV_regClose(&kept.win);
    kept.open = false;
  }
  if (!kept.open) {
    if (DRV_regOpen(&kept.win) != 0) {
      std::fprintf(stderr, " ERROR  (%s|%s|%d): ", __FILE__, __func__, __LINE__);
      std::fprintf(stderr, "CSL_sysInit()\n");
      return -1;
    }
    kept.open = true;
  }
  std::uint32_t value = 0;
  if (DRV_regRead(&kept.win, kButtonRegister, &value) != 0) {
    std::printf("button register 0x%08X cannot be read\n", kButtonRegister);
    return -1;
  }
  return static_cast<int>(value & 0x777);
}

void button_init(ButtonState& st, int first_reading) {
  st.prev_key_status = first_reading;
  st.motion_tgl = main_bb.bb_config.audio_disable == 0 ? 1 : 0;
  st.longkey_msec = main_bb.bb_config.longkey_sec * 10;
}

void button_step(ButtonState& st, int reading) {
  if (power_status_flag.load() == 1) return;
  // A failed read is no reading: taken as a level (its bit 0 reads as
  // released) it would end a press and start another.
  if (reading < 0) return;
  st.button_int_val = reading;
  if (st.button_int_val != st.prev_key_status) {
    if (st.button_int_val & kKey0) {
      st.event = true;
    } else {
      st.event = false;
      st.key_pressed_count = 0;
    }
  }
  if (st.event) {
    const int n = st.key_pressed_count;
    if (n <= kShortPressMax) {
      short_press(st, n);
    } else if (n > st.longkey_msec) {
      long_press(n);
    }
    st.event = false;
    st.key_pressed_count = 0;
  }
  if ((st.button_int_val & kKey0) == 0 && (st.prev_key_status & kKey0) == 0) {
    ++st.key_pressed_count;
    if (st.key_pressed_count == st.longkey_msec) audio_play(EVENT_BEEP);
  } else {
    st.key_pressed_count = 0;
  }
  st.prev_key_status = st.button_int_val;
}

void* button_main(void* /*arg*/) {
  set_thread_name("button");
  print_thread_start("button_main");
  ButtonState st;
  button_init(st, get_button_status());
  if (pthread_detach(pthread_self()) != 0) log_write(LogDest::NAND, "[%s:%d]EOUT3-0\n", __func__, 1);
  const std::uint8_t disabled = main_bb.bb_config.audio_disable;
  SetOsdVoice(disabled);
  SetAudioInMute(disabled);
  while (closeapp_flag.load() == 0) {
    echo_thre_set(ECHO_BUTTON);
    // While the power is lost the press is neither read nor counted.
    if (power_status_flag.load() != 1) button_step(st, get_button_status());
    platform::clock().sleep_us(100000);
  }
  std::printf("[%s:%d] End of Button thread\n", __func__, 4);
  return nullptr;
}
