#include "device/led.h"

#include <cstdio>

#include "core/globals.h"
#include "device/gpio.h"

led_mng tled[BIT_LEDMAX_NUM];

namespace {
int led_rec_index = LED_RECORD_ON;
int led_sec_index = LED_SECURITY_ON;

bool valid(int lednum) { return lednum >= 0 && lednum < BIT_LEDMAX_NUM; }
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
}

void led_onoff(int lednum, int onoff) {
  if (valid(lednum)) tled[lednum].onoff = onoff;
}

void led_mode(int lednum, int mode) {
  if (valid(lednum)) tled[lednum].mode = mode;
}

void led_blink_timeset(int lednum, int intervalBlink) {
  if (!valid(lednum)) return;
  tled[lednum].on_time = intervalBlink;
  tled[lednum].off_time = intervalBlink;
}

void led_blink_reset(int lednum) {
  if (valid(lednum)) tled[lednum].timer = 0;
}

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
