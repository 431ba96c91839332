// GPIO access under gio_mutex: the kit's GPIO device is opened at the first
// operation and kept open (opened again when it went away).
#pragma once

// Pins the recorder touches.
inline constexpr int GIO_SHUTDOWN_A = 22;
inline constexpr int GIO_SHUTDOWN_B = 23;
inline constexpr int GIO_GPS_POWER = 24;
inline constexpr int GIO_POWER_DETECT = 26;
inline constexpr int GIO_AVOUT_DETECT = 27;
inline constexpr int GIO_POWER_HOLD = 28;
inline constexpr int GIO_GPS_PRESENCE = 29;
inline constexpr int GIO_SPEAKER_AMP = 32;
inline constexpr int GIO_LED_SECURITY = 61;
inline constexpr int GIO_LED_RECORD = 63;
inline constexpr int GIO_LED_GPS = 64;
inline constexpr int GIO_REBOOT = 84;

// Level 0/1, or -1 when the GPIO device cannot be opened.
int get_gio_status(int gio_num);
// Levels of several pins read together: one look at the device for all of
// them (a monitor that samples two pins five times a second looked twice).
// Each level as get_gio_status gives it: all -1 when the device cannot be
// opened.
void get_gio_statuses(const int* gio_nums, int* levels, int count);
// flag 1 sets the pin, any other value clears it; 0 or -1.
int set_gio_status(int gio_num, int flag);
// Passes flag to the kit as the pin mode (1 output, 2 presence input); 0 or -1.
int set_gio_mode(int gio_num, int flag);
