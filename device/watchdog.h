// Watchdog and health monitor: the hardware watchdog is fed only while every
// worker loop proves it is alive through its bit of echo_thre_flag.
#pragma once

// Supervisor cycle period (ms).
inline constexpr unsigned kWatchdogCycleMs = 10000;

// The supervisor on an open watchdog device: sets the health word so that
// the first cycle feeds, then every 10 s kills the remote-login daemons,
// feeds when all seven bits are set (and clears them) or logs the late
// loops, until a power loss or a close reason disarms it ("V") or a feed
// fails. Logs OUT1-0 and closes the device at the end.
void watchdog_run(int fd);

// Watchdog thread entry. Without a watchdog device the process ends with
// status 1.
void* watchdog_main(void* arg);
