// The diagnostic log: one operation, two daily files (card and NAND), every
// entry appended with its own open/append/close so that a power cut loses at
// most the entry being written.
#pragma once

#include <cstdarg>

enum class LogDest { SD, NAND };

// Echoes "[hh:mm:ss]" + message on stdout and appends the same, followed by
// "\r\n", to the day's file of the destination. Never fails to its caller.
void log_write(LogDest dest, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(LogDest dest, const char* fmt, va_list ap);

// The card-state choice: the SD log, or the NAND log while the card is failing
// (closeapp_flag is CLOSE_CHECKSD or CLOSE_SDEIO).
LogDest card_log_dest();
void log_card(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The fault handler's own entry: stamped without the time-zone lock, echoed
// on the console with plain writes, and appended to the file only when the
// log lock can be had within a short wait (after one such miss the later
// lines go to the console only). Messages are cut at 511 characters.
void log_write_from_fault(LogDest dest, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Gives the log lock back when the calling thread holds it: a fault in the
// middle of an entry must not leave every other thread's logging stuck.
void log_release_if_held();
// Remembers the offsets log_write_from_fault stamps with before any entry
// has been made (called once at start-up; every entry refreshes them).
void log_fault_stamp_init();

inline constexpr const char* kSdLogDir = "/mnt/mmc/Torvanix";
inline constexpr const char* kNandLogDir = "/mnt/nand/System";
