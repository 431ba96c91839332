// LED state: per-LED modes and the two pattern selectors that the LED thread
// turns into blink patterns.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/watchdog.h"
#include "platform/clock.h"

inline constexpr int LED_SECURITY = 0;
inline constexpr int LED_RECORD = 1;
inline constexpr int LED_GPS = 2;
inline constexpr int BIT_LEDMAX_NUM = 3;

inline constexpr int LEDMODE_ON = 0;
inline constexpr int LEDMODE_OFF = 1;
inline constexpr int LEDMODE_BLINK = 2;
inline constexpr int LEDMODE_BLINK_ONE = 3;

enum LED_TYPE : int {
  LED_BUTTON_ON = 1,
  LED_PARKING_BTN_ON = 2,
  LED_BUTTON_OFF = 3,
  LED_NIGHT_OFF = 4,
  LED_NIGHT_ON = 5,
  LED_NIGHT_RED = 6,
  LED_NIGHT_BLUE = 7,
  LED_RECORD_OFF = 8,
  LED_RECORD_ON = 9,
  LED_RECORD_BLUE = 10,
  LED_RECORD_RED = 11,
  LED_BLINK_END = 12,
  LED_SD_BLINK = 13,
  LED_NORMAL_REC = 14,
  LED_MANUAL_REC = 15,
  LED_EVENT_REC = 16,
  LED_MOTION_REC = 17,
  LED_POWER_EJECT = 18,
  LED_POWER_EJECT_REC_RED = 19,
  LED_POWER_EJECT_REC_GREEN = 20,
  LED_VOICE_BUTTON_BLINK = 21,
  LED_WIFI_ON = 22,
  LED_WIFI_OFF = 23,
  LED_SECURITY_ON = 24,
  LED_SECURITY_OFF = 25,
};

// GPIO pin of each LED, by index.
inline constexpr int led_table[BIT_LEDMAX_NUM] = {61, 63, 64};

// Fields are atomics: start-up and the GPS thread set modes without a lock
// while the LED thread reads them.
struct led_mng {
  std::atomic<std::int32_t> mode{LEDMODE_OFF};
  std::atomic<std::int32_t> onoff{1};
  std::atomic<std::int32_t> isBlink{0};
  std::atomic<std::int32_t> onoff_old{0};
  std::atomic<std::int32_t> intervalBlink{0};
  std::atomic<std::int32_t> on_time{5};
  std::atomic<std::int32_t> off_time{5};
  std::atomic<std::int32_t> timer{0};
  std::atomic<std::int32_t> busy{0};
};

extern led_mng tled[BIT_LEDMAX_NUM];

void led_all_init();
void led_onoff(int lednum, int onoff);
void led_mode(int lednum, int mode);
void led_blink_timeset(int lednum, int intervalBlink);
void led_blink_reset(int lednum);
void led_OneTimeSet(int lednum);
// One engine tick: advances every LED's blink and drives the pins whose
// level changed since the last tick.
void led_task();
// Forgets the levels last driven (the next tick drives every LED that is on).
void led_task_reset_outputs();
// Drives the LED's pin to level & 1; -1 for an index of 3 or more.
int led_control(unsigned char index, unsigned char level, unsigned char blink_set_flag);
// Pattern selectors, stored under led_set_flag_mutex.
void led_rec_index_set(int index);
void led_sec_index_set(int index);
int led_rec_index_get();
int led_sec_index_get();

// The engine's tick.
inline constexpr std::uint64_t kLedTickMs = 100;
// "No change coming" for led_ticks_until_change.
inline constexpr unsigned kLedSteady = 1u << 20;
// The longest the LED thread sleeps: twice in each watchdog cycle, so that
// its heartbeat is in every one.
inline constexpr std::uint64_t kLedHeartbeatMs = kWatchdogCycleMs / 2;
// The most ticks one wake-up catches up on.
inline constexpr std::uint64_t kLedMaxCatchUp = 100;

// What the LED thread remembers between passes: the selectors it applied
// last (255 = none yet), and when its next tick is due.
struct LedThreadState {
  int rec_index = 255;
  int sec_index = 255;
  bool test_mode = false;  // factory test mode: the engine alone
  bool started = false;
  std::uint64_t next_tick_ms = 0;  // monotonic
  unsigned planned_ticks = 1;      // the last step's led_ticks_until_change
};

// The LED thread's wake-up: every mode, time and selector setter gives it.
platform::Wakeup& led_wakeup();

// One pass of the LED thread after its heartbeat: turns changed selectors
// into record and security patterns and ticks the engine, all under
// led_set_flag_mutex.
void led_thread_pass(LedThreadState& st);
// Passes from now until the one that can change an LED (a blink edge, a mode
// that shows another level, a new selector): 1 = the next pass; kLedSteady
// when nothing changes by itself.
unsigned led_ticks_until_change(const LedThreadState& st);
// The thread's step at monotonic time now_ms: the heartbeat and every pass
// due since the last step (one a tick, kLedTickMs apart, from the first
// step), then how long it may sleep (ms): until the pass that can change an
// LED, at most kLedHeartbeatMs. woken: a setter's wake-up ended the sleep;
// the ticks slept through then came before its change, which shows at the
// next tick, as with a pass every tick.
std::uint64_t led_thread_run_due(LedThreadState& st, std::uint64_t now_ms, bool woken);
// Factory test mode: every LED blinks 500 ms on, 500 ms off.
void led_test_mode_init();
// LED thread entry: sleeps until its pattern next changes, forever.
void* led_blink_main(void* args);
