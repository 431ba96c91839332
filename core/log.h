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

inline constexpr const char* kSdLogDir = "/mnt/mmc/Torvanix";
inline constexpr const char* kNandLogDir = "/mnt/nand/System";
