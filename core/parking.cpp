/*
 * Holds the shared parking flag and counting window; a restart leaves the flag alone.
 */
#include "core/parking.h"

std::atomic<std::uint8_t> mod_mode_flag{0};
std::atomic<std::uint32_t> auto_parking_count{0};
std::atomic<std::uint64_t> tcheckautoparking_old{0};

void reset_auto_parking() {
  auto_parking_count = 0;
  tcheckautoparking_old = 0;
}
