// Power monitor and board reboot.
#pragma once

#include <cstdint>

// What the power monitor keeps between passes.
struct PowerMonitor {
  std::uint64_t t1 = 0;         // first absent reading of the current measurement (ms), 0 = none
  std::uint64_t t2 = 0;         // latest reading (ms)
  bool entry_flag = false;      // a loss is being measured
  int power_off_count = 0;      // declarations since the supply was last present
  int prev_display_flag = 0;    // last video-output reading (low 8 bits of pin 27)
  // Tells the AV server which display output to drive; tests watch it.
  int (*set_display)(std::uint8_t value) = nullptr;  // nullptr: SetDisplayValue
};

// Monitor's tick period (µs).
inline constexpr std::uint64_t kPowerPollUs = 200000;

// One pass of the monitor after its heartbeat, on the readings of pin 26
// (supply present when exactly 1) and pin 27 (video cable) at now_ms. Applies
// the decisions (display output, power_status_flag, record LED, logs, and at
// the 16th declaration the final unmount, prompt and reboot) and returns how
// long to sleep before the next pass (µs): 0 right after the first absent
// reading, kPowerPollUs otherwise.
std::uint64_t power_step(PowerMonitor& m, int pin26, int pin27, std::uint64_t now_ms);

// One pass of the monitor's thread: reads the two pins and steps at the
// monotonic clock's now; the pause before the next pass (µs).
std::uint64_t power_pass(PowerMonitor& m);

// Power monitor thread entry: a pass every 200 ms, forever.
void* power_main(void* arg);

// Whether the power monitor has started: from then on it keeps
// power_status_flag. Before (a start-up that failed at the camera link
// starts no monitor) nobody does.
bool power_monitor_started();
// power_main marks itself started; a test of the shutdown says which of the
// two it models.
void power_monitor_started_set(bool started);

// For a shutdown without the power monitor: power_status_flag from one
// reading of pin 26, as the monitor reads it (exactly 1 is supply present);
// left as it is when the pin cannot be read (no GPIO device: the power hold
// could not be released either).
// One reading, not the monitor's second: such a shutdown ends in a reboot
// either way, and one that took a dip for a loss looks again at each pass of
// its final loop and reboots once the supply is back.
void power_status_from_supply_pin();

// Reboots the board: the reboot command first, then the reboot line (pin 84)
// as a last resort. Returns only while the reboot has not taken effect: 0, or
// -1 when the GPIO device cannot be opened.
int reboot_set();
