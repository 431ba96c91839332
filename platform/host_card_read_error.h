// The simulated card's read errors (host build): a card that fails a read
// with EIO, as a worn or damaged card does, for one reader of the recorder.
//
// The board and the recorder share the board root's sys/card_read_error,
// which the recorder maps once at start-up (32 bytes):
//   [0, 4)    1 while an error waits for its reader, else 0
//   [4, 8)    the reader's reads of card files that still succeed first
//   [8, 24)   the reader: a thread name, NUL-padded ("cut-complete")
//   [24, 32)  0
// The recorder's read hooks ask card_read_error_due before every read; while
// no error waits that is one load.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr const char* kCardReadErrorFile = "/sys/card_read_error";
inline constexpr std::size_t kCardReadErrorSize = 32;
// A thread name holds at most 15 characters.
inline constexpr std::size_t kCardReadErrorReaderMax = 15;

// Maps <root>/sys/card_read_error when the board has one; without it reads
// never fail. Called by init(); tests call it after set_board_root.
void card_read_error_attach();
// Forgets the mapping (tests).
void card_read_error_detach();

// Whether this read of fd must fail: an error waits for the calling thread,
// fd is a file on the card (under <root>/mnt/mmc) and the reads to let
// through first are used up. A true answer takes the error: the next read
// succeeds again.
bool card_read_error_due(int fd);

// The board's side (the board lays the file out as 32 zero bytes): arms one
// error for the thread named reader after `after` of its reads (false
// without the file or for a name no thread can have), and tells whether an
// error still waits (false once it was given).
bool card_read_error_arm(const std::string& root, const std::string& reader, std::uint32_t after);
bool card_read_error_waits(const std::string& root);

}  // namespace platform
