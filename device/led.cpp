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

platform::Wakeup& led_wakeup() {
  // Never destroyed: the LED thread waits on it until the process ends.
  static platform::Wakeup& w = *new platform::Wakeup;
  return w;
}

namespace {

// The setters' stores; the public setters below also wake the LED thread,
// which sleeps until its next blink edge and so must hear of a new mode at
// once. Its own pattern changes use these directly.
void store_mode(int lednum, int mode) {
  if (valid(lednum)) tled[lednum].mode = mode;
}

void store_blink_time(int lednum, int intervalBlink) {
  if (!valid(lednum)) return;
  tled[lednum].on_time = intervalBlink;
  tled[lednum].off_time = intervalBlink;
}

// LEDs whose timer a setter has just set (bit i for LED i): the ticks the
// LED thread slept through came before that, and do not count it down.
std::atomic<unsigned> g_timer_set{0};

void wake_led_thread() { led_wakeup().give(); }

void wake_led_thread_timer_set(unsigned leds) {
  g_timer_set.fetch_or(leds);
  wake_led_thread();
}

}  // namespace

void led_all_init() {
  for (auto& l : tled) {
    l.mode = LEDMODE_OFF;
    l.onoff = 1;
    l.on_time = 5;
    l.off_time = 5;
    l.timer = 0;
    l.busy = 0;
  }
  wake_led_thread_timer_set((1u << BIT_LEDMAX_NUM) - 1);
}

void led_onoff(int lednum, int onoff) {
  if (valid(lednum)) tled[lednum].onoff = onoff;
  wake_led_thread();
}

void led_mode(int lednum, int mode) {
  store_mode(lednum, mode);
  wake_led_thread();
}

void led_blink_timeset(int lednum, int intervalBlink) {
  store_blink_time(lednum, intervalBlink);
  wake_led_thread();
}

void led_blink_reset(int lednum) {
  if (!valid(lednum)) return;
  tled[lednum].timer = 0;
  wake_led_thread_timer_set(1u << lednum);
}

void led_OneTimeSet(int lednum) {
  if (!valid(lednum) || tled[lednum].busy) return;
  tled[lednum].busy = 1;
  tled[lednum].mode = LEDMODE_BLINK_ONE;
  tled[lednum].onoff = 1;
  tled[lednum].timer = tled[lednum].on_time.load();
  wake_led_thread_timer_set(1u << lednum);
}

int led_control(unsigned char index, unsigned char level, unsigned char /*blink_set_flag*/) {
  if (index >= BIT_LEDMAX_NUM) {
    std::printf("led_control: invalid LED index %u\n", index);
    return -1;
  }
  return set_gio_status(led_table[index], level & 1);
}

void led_rec_index_set(int index) {
  {
    MutexLock lock(led_set_flag_mutex);
    led_rec_index = index;
  }
  wake_led_thread();
}

void led_sec_index_set(int index) {
  {
    MutexLock lock(led_set_flag_mutex);
    led_sec_index = index;
  }
  wake_led_thread();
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
  store_mode(lednum, LEDMODE_BLINK);
  store_blink_time(lednum, ticks);
}

void apply_record_pattern(int index) {
  store_mode(LED_RECORD, LEDMODE_OFF);
  tled[LED_RECORD].timer = 0;
  tled[LED_RECORD].onoff = 0;
  const bool shown = main_bb.bb_config.led_recording != 0;
  switch (index) {
    case LED_RECORD_OFF: break;
    case LED_RECORD_ON: store_mode(LED_RECORD, LEDMODE_ON); break;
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
    blink(LED_SECURITY, rec_index == LED_EVENT_REC || rec_index == LED_MOTION_REC ? 5 : 10);
  } else if (index == LED_SECURITY_OFF) {
    store_mode(LED_SECURITY, LEDMODE_OFF);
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

namespace {

// Ticks until an LED's level next changes, as the engine tick would see it,
// or kLedSteady when it never changes by itself.
unsigned led_ticks_to_edge(const led_mng& l, unsigned shown) {
  // A level the pin does not show yet is driven at the next tick.
  if (static_cast<unsigned>(l.onoff.load() == 1) != shown) return 1;
  switch (l.mode.load()) {
    case LEDMODE_BLINK:
    case LEDMODE_BLINK_ONE: {
      // The tick that finds the timer at 0 (after its own decrement) turns it.
      const std::int32_t t = l.timer.load();
      return t > 1 ? static_cast<unsigned>(t) : 1u;
    }
    default: {
      const unsigned level = l.mode == LEDMODE_ON ? 1u : 0u;
      return level != shown ? 1u : kLedSteady;
    }
  }
}

}  // namespace

unsigned led_ticks_until_change(const LedThreadState& st) {
  MutexLock lock(led_set_flag_mutex);
  if (!st.test_mode && (led_rec_index != st.rec_index || led_sec_index != st.sec_index)) return 1;
  unsigned ticks = kLedSteady;
  for (int i = 0; i < BIT_LEDMAX_NUM; ++i) {
    const unsigned shown = (g_prev_mask >> i) & 1u;
    const unsigned t = led_ticks_to_edge(tled[i], shown);
    if (t < ticks) ticks = t;
  }
  return ticks;
}

namespace {

// Ticks the LED thread slept through before a setter woke it: what passes
// would have done to the state before the change, that is, count the timers
// down (no level changed in them, or the thread would not have slept
// through them). Timers a setter has just set are newer than those ticks.
void led_ticks_slept(std::uint64_t ticks) {
  MutexLock lock(led_set_flag_mutex);
  const unsigned just_set = g_timer_set.load();
  for (int i = 0; i < BIT_LEDMAX_NUM; ++i) {
    if (just_set & (1u << i)) continue;
    const std::int32_t t = tled[i].timer.load();
    tled[i].timer = static_cast<std::uint64_t>(t) > ticks ? t - static_cast<std::int32_t>(ticks) : 0;
  }
}

}  // namespace

std::uint64_t led_thread_run_due(LedThreadState& st, std::uint64_t now_ms, bool woken) {
  if (!st.started) {
    st.started = true;
    st.next_tick_ms = now_ms;
  }
  if (now_ms >= st.next_tick_ms) {
    std::uint64_t due = 1 + (now_ms - st.next_tick_ms) / kLedTickMs;
    if (due > kLedMaxCatchUp) {
      // A thread held off for minutes: the pattern goes on from now.
      st.next_tick_ms = now_ms - (kLedMaxCatchUp - 1) * kLedTickMs;
      due = kLedMaxCatchUp;
    }
    echo_thre_set(ECHO_LED);
    // Woken by a change: the ticks due so far came before it and change
    // nothing (the plan said so); the change shows at the next tick, as it
    // did with a pass every tick. Ticks due at or after the planned change
    // are passes like any other.
    std::uint64_t slept = 0;
    if (woken) {
      slept = st.planned_ticks - 1 < due ? st.planned_ticks - 1 : due;
      if (slept > 0) led_ticks_slept(slept);
    }
    for (std::uint64_t i = slept; i < due; ++i) {
      if (st.test_mode) {
        MutexLock lock(led_set_flag_mutex);
        led_task();
      } else {
        led_thread_pass(st);
      }
    }
    st.next_tick_ms += due * kLedTickMs;
  }
  g_timer_set = 0;
  // Asleep until the pass that can change a level, but awake often enough
  // for the watchdog to see the heartbeat in each of its cycles.
  const unsigned ticks = led_ticks_until_change(st);
  st.planned_ticks = ticks;
  const std::uint64_t until = st.next_tick_ms + static_cast<std::uint64_t>(ticks - 1) * kLedTickMs;
  const std::uint64_t wait = until - now_ms;  // next_tick_ms > now_ms here
  return wait < kLedHeartbeatMs ? wait : kLedHeartbeatMs;
}

void* led_blink_main(void* /*args*/) {
  set_thread_name("led");
  print_thread_start("led_blink_main");
  LedThreadState st;
  st.test_mode = quendTestMode() != 0;
  if (st.test_mode) led_test_mode_init();
  platform::Clock& clock = platform::clock();
  bool woken = false;
  for (;;) {
    const std::uint64_t wait_ms = led_thread_run_due(st, clock.mono_ms(), woken);
    // A new pattern or mode ends the wait at once.
    woken = clock.wait_us(led_wakeup(), wait_ms * 1000);
  }
  return nullptr;
}
