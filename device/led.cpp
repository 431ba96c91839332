/*
 * Turns two pattern selectors into blink settings and drives three GPIO pins from them. Other
 * threads store a selector under led_set_flag_mutex; the LED thread compares both with what it
 * applied last, rewrites the affected tled entries when one differs, and then runs an engine tick.
 * The tick collects the wanted levels in a bit mask and touches only pins whose bit changed. Pin
 * writes take gio_mutex while led_set_flag_mutex is held, so code holding gio_mutex must not ask
 * for the selector lock.
 */
#include "device/led.h"

#include <pthread.h>

#include <cstdio>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "device/gpio.h"
#include "platform/clock.h"

led_mng tled[BIT_LEDMAX_NUM];

namespace {
int led_rec_index = LED_RECORD_ON;
int led_sec_index = LED_SECURITY_ON;
// Levels last written to the pins, bit i for LED i. Only the engine tick
// touches it (from the LED thread, or a test's thread).
unsigned g_prev_mask = 0;

bool valid(int lednum) { return lednum >= 0 && lednum < BIT_LEDMAX_NUM; }
}  // namespace

void led_all_init() {
  for (auto& l : tled) {
    l.mode = LEDMODE_OFF;
    // Lasts only until the first tick, which sets onoff to 0 for an LED in LEDMODE_OFF.
    l.onoff = 1;
    l.on_time = 5;
    l.off_time = 5;
    l.timer = 0;
    l.busy = 0;
  }
}

// Matters only in the blink modes: in the steady ones the next tick derives onoff from mode again.
void led_onoff(int lednum, int onoff) {
  if (valid(lednum)) tled[lednum].onoff = onoff;
}

void led_mode(int lednum, int mode) {
  if (valid(lednum)) tled[lednum].mode = mode;
}

// One interval serves both halves, so 10 gives 1 s lit and 1 s dark. A half already running keeps
// the count it started with.
void led_blink_timeset(int lednum, int intervalBlink) {
  if (!valid(lednum)) return;
  tled[lednum].on_time = intervalBlink;
  tled[lednum].off_time = intervalBlink;
}

// With the timer at 0, a blinking LED changes on the next tick instead of finishing its current
// half.
void led_blink_reset(int lednum) {
  if (valid(lednum)) tled[lednum].timer = 0;
}

// A request is dropped while busy is set, which covers both the lit and the dark half of a flash.
// The LED ends in LEDMODE_OFF; its earlier mode is not restored.
void led_OneTimeSet(int lednum) {
  if (!valid(lednum) || tled[lednum].busy) return;
  tled[lednum].busy = 1;
  tled[lednum].mode = LEDMODE_BLINK_ONE;
  tled[lednum].onoff = 1;
  tled[lednum].timer = tled[lednum].on_time.load();
}

int led_control(unsigned char index, unsigned char level, unsigned char /*blink_set_flag*/) {
  if (index >= BIT_LEDMAX_NUM) {
    std::printf("led_control: invalid LED index %u\n", index);
    return -1;
  }
  return set_gio_status(led_table[index], level & 1);
}

void led_rec_index_set(int index) {
  MutexLock lock(led_set_flag_mutex);
  led_rec_index = index;
}

void led_sec_index_set(int index) {
  MutexLock lock(led_set_flag_mutex);
  led_sec_index = index;
}

int led_rec_index_get() {
  MutexLock lock(led_set_flag_mutex);
  return led_rec_index;
}

int led_sec_index_get() {
  MutexLock lock(led_set_flag_mutex);
  return led_sec_index;
}

void led_task() {
  unsigned mask = 0;
  for (int i = 0; i < BIT_LEDMAX_NUM; ++i) {
    led_mng& l = tled[i];
    // The count drops before it is tested, so a timer set to 5 in one tick runs out in the fifth
    // tick after it, about 500 ms later.
    if (l.timer > 0) --l.timer;
    switch (l.mode.load()) {
      case LEDMODE_BLINK:
        if (l.timer == 0) {
          l.busy = 0;
          if (l.onoff == 1) {
            l.onoff = 0;
            l.timer = l.off_time.load();
          } else {
            l.onoff = 1;
            l.timer = l.on_time.load();
          }
        }
        break;
      case LEDMODE_BLINK_ONE:
        if (l.timer == 0) {
          if (l.onoff == 1) {
            l.onoff = 0;
            l.timer = l.off_time.load();
          } else {
            // The dark half is over: onoff is already 0, and a new flash can be accepted.
            l.busy = 0;
            l.mode = LEDMODE_OFF;
          }
        }
        break;
      default:
        l.busy = 0;
        l.onoff = l.mode == LEDMODE_ON ? 1 : 0;
        break;
    }
    if (l.onoff == 1) mask |= 1u << i;
  }
  if (mask == g_prev_mask) return;
  for (int i = 0; i < BIT_LEDMAX_NUM; ++i) {
    const unsigned bit = 1u << i;
    // Each pin write opens and closes the GPIO device, so unchanged LEDs are skipped: going from
    // mask 1 to mask 3 drives only LED 1.
    if ((mask & bit) != (g_prev_mask & bit)) {
      led_control(static_cast<unsigned char>(i), (mask & bit) ? 1 : 0, 0);
    }
  }
  g_prev_mask = mask;
}

void led_task_reset_outputs() { g_prev_mask = 0; }

namespace {

void blink(int lednum, int ticks) {
  led_mode(lednum, LEDMODE_BLINK);
  led_blink_timeset(lednum, ticks);
}

void apply_record_pattern(int index) {
  led_mode(LED_RECORD, LEDMODE_OFF);
  // With the timer and onoff both 0, a blinking pattern lights up on the very next tick.
  tled[LED_RECORD].timer = 0;
  tled[LED_RECORD].onoff = 0;
  // Hides only the normal, event and motion recording patterns; the steady light, card blink and
  // power-loss blink ignore this setting.
  const bool shown = main_bb.bb_config.led_recording != 0;
  switch (index) {
    case LED_RECORD_OFF: break;
    case LED_RECORD_ON: led_mode(LED_RECORD, LEDMODE_ON); break;
    case LED_SD_BLINK: blink(LED_RECORD, 2); break;
    case LED_NORMAL_REC:
      if (shown) blink(LED_RECORD, 10);
      break;
    case LED_EVENT_REC:
    case LED_MOTION_REC:
      if (shown) blink(LED_RECORD, 5);
      break;
    case LED_POWER_EJECT_REC_RED: blink(LED_RECORD, 1); break;
    default: std::printf("led_rec_index invalid status:%d\n", index); break;
  }
}

// The blink keeps its phase: only its period follows the record pattern.
void apply_security_pattern(int index, int rec_index) {
  if (index == LED_SECURITY_ON) {
    // Uses the record LED's rates, even when led_recording keeps that LED dark.
    blink(LED_SECURITY, rec_index == LED_EVENT_REC || rec_index == LED_MOTION_REC ? 5 : 10);
  } else if (index == LED_SECURITY_OFF) {
    led_mode(LED_SECURITY, LEDMODE_OFF);
  } else {
    std::printf("led_sec_index invalid status:%d\n", index);
  }
}

}  // namespace

void led_thread_pass(LedThreadState& st) {
  MutexLock lock(led_set_flag_mutex);
  bool rec_changed = false;
  if (led_rec_index != st.rec_index) {
    st.rec_index = led_rec_index;
    apply_record_pattern(st.rec_index);
    rec_changed = true;
  }
  // The security period depends on the record pattern, so a record change applies it again even
  // when its own selector is unchanged. This is also why the record selector is handled first.
  if (led_sec_index != st.sec_index || rec_changed) {
    st.sec_index = led_sec_index;
    apply_security_pattern(st.sec_index, st.rec_index);
  }
  led_task();
}

void led_test_mode_init() {
  for (auto& l : tled) {
    l.onoff = 0;
    l.mode = LEDMODE_BLINK;
    l.on_time = 5;
    l.off_time = 5;
    l.timer = 0;
  }
}

void* led_blink_main(void* /*args*/) {
  set_thread_name("led");
  print_thread_start("led_blink_main");
  // Read once, so the choice holds for the life of the thread; in test mode the selectors are not
  // looked at.
  const bool test_mode = quendTestMode() != 0;
  if (test_mode) led_test_mode_init();
  LedThreadState st;
  for (;;) {
    echo_thre_set(ECHO_LED);
    if (test_mode) {
      MutexLock lock(led_set_flag_mutex);
      led_task();
    } else {
      led_thread_pass(st);
    }
    platform::clock().sleep_us(100000);
  }
  return nullptr;
}
