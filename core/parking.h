// Parking (motion-detection) mode as every layer sees it: the flag, and the
// window in which the G-sensor monitor counts movement to switch it on or off.
// The monitor owns the automatic switching; the prompt thread toggles the
// flag by request and restarts the window.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while parking (motion-detection) mode is active.
extern std::atomic<std::uint8_t> mod_mode_flag;

// Movement samples in the current parking window, and the window's start
// (0 = starts at the next sample).
extern std::atomic<std::uint32_t> auto_parking_count;
extern std::atomic<std::uint64_t> tcheckautoparking_old;

// Restarts the parking window at the next sample.
void reset_auto_parking();
