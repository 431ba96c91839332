// The battery-backed real-time clock behind "/dev/rtc" (or "/dev/rtc0"): read
// and set as seconds since 1970, and the start-up plausibility check. The
// clock holds UTC; a descriptor is opened for every call and closed again.
#pragma once

#include <cstdint>
#include <ctime>

// Opens "/dev/rtc", or "/dev/rtc0" when the first cannot be opened; the
// descriptor (close it with platform::dev_close), or a negative value.
int xopen_rtc(int flags);

// The clock's time taken as UTC, in seconds since 1970 (the low 32 bits);
// 0 when the clock cannot be opened or read.
std::uint32_t read_rtc();

// Sets the clock to t, broken down as UTC when utc is nonzero, as local time
// otherwise. Nothing happens without a clock.
void write_rtc(std::time_t t, int utc);

// 0 when the clock is plausible (at most a day behind the system clock, or
// ahead of it); -1 when it was further behind and has been set from the
// system clock.
int check_rtc();
