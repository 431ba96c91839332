// The simulated card's stalls (host build): an SD card that stops taking
// writes for a while (its garbage collection, a failing card).
//
// The board tells the recorder through one 32-bit word in the board root's
// sys/card_stall, which the recorder maps once at start-up: 0 while the card
// takes writes, otherwise the low 32 bits of the monotonic clock (ms) at
// which the stall ends. A write to a file on the card waits until then. The
// word is read with one load per write, so the check costs nothing worth
// measuring while no stall is on; only during a stall does a write look at
// where its descriptor leads.
#pragma once

#include <cstdint>

namespace platform {

// The board's file with the stall word, relative to the board root.
inline constexpr const char* kCardStallFile = "/sys/card_stall";

// Maps <root>/sys/card_stall when the board has one (a board laid out by
// dashcam-sim does); without it writes never wait. Called by init(); tests
// call it after set_board_root.
void card_stall_attach();
// Forgets the mapping (tests).
void card_stall_detach();

// Waits while the board says the card stalls and fd is a file on the card
// (under <root>/mnt/mmc). Called before every write by the host build's
// write hooks.
void card_stall_gate(int fd);

// The stall word the board writes for a stall that ends at mono_end_ms
// (never 0, which means no stall).
inline std::uint32_t card_stall_word(std::uint64_t mono_end_ms) {
  const auto w = static_cast<std::uint32_t>(mono_end_ms);
  return w == 0 ? 1 : w;
}

}  // namespace platform
