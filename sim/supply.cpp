/*
 * Switches the supply pin and remembers when the supply went and when a dip ends, with 0 meaning
 * neither; step has to be called regularly to end a dip.
 */
#include "sim/supply.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host_card_stall.h"
#include "sim/board.h"

namespace sim {

void Supply::set(bool on, std::uint64_t now_ms) {
  write_pin(root_, 26, on ? 1 : 0);
  dip_ends_ms_ = 0;
  if (on) {
    gone_at_ms_ = 0;
  } else if (gone_at_ms_ == 0) {
    // Time 0 is stored as 1, since 0 means present. A repeated "off" keeps the first time.
    gone_at_ms_ = now_ms == 0 ? 1 : now_ms;
  }
}

void Supply::dip(std::uint64_t now_ms, std::uint64_t d_ms) {
  set(false, now_ms);
  // Has to follow set, which clears the end time.
  dip_ends_ms_ = now_ms + d_ms;
}

bool Supply::step(std::uint64_t now_ms) {
  if (dip_ends_ms_ == 0 || now_ms < dip_ends_ms_) return false;
  set(true, now_ms);
  return true;
}

bool stall_card(const std::string& root, std::uint64_t mono_end_ms) {
  const std::string file = root + platform::kCardStallFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* map = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  // The recorder maps the same word and reads it with single loads.
  __atomic_store_n(static_cast<std::uint32_t*>(map), platform::card_stall_word(mono_end_ms), __ATOMIC_RELAXED);
  ::munmap(map, sizeof(std::uint32_t));
  return true;
}

}  // namespace sim
