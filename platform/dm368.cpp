// Target build of the platform seam: real paths, real commands, real clock.
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/platform.h"

namespace platform {

void trace_add(std::string entry);

namespace {
// board_root() returns a reference, so the empty string must outlive the call.
const std::string kEmpty;
// Where the file-based stand-ins of the chip-support kit live on the board.
constexpr const char* kKitBase = "/var/run/dashcam-kit/";
}  // namespace

bool is_host_build() { return false; }
bool init(std::string*) { return true; }
void set_board_root(const std::string&) {}
const std::string& board_root() { return kEmpty; }
std::string real_path(std::string_view logical) { return std::string(logical); }

bool real_path_into(const char* logical, char* out, std::size_t cap) {
  // The terminator counts towards cap: "/dev/rtc" has 8 characters and needs 9 bytes. When it does
  // not fit, out is left untouched.
  const std::size_t len = std::strlen(logical);
  if (len + 1 > cap) return false;
  std::memcpy(out, logical, len + 1);
  return true;
}

int shell(const std::string& cmd) {
  trace_add("sh: " + cmd);
  return std::system(cmd.c_str());
}

void sync_fs() {
  trace_add("sync");
  ::sync();
}

int set_system_time_ms(std::uint64_t epoch_ms) {
  struct timeval tv {};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(epoch_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((epoch_ms % 1000) * 1000);
  return ::settimeofday(&tv, nullptr);
}

int remount(const char* device, const char* mount_point, const char* fstype, unsigned long flags) {
  trace_add(std::string("remount: ") + mount_point + " from " + device);
  // MS_REMOUNT changes the flags of the existing mount instead of stacking a new one on it.
  return ::mount(device, mount_point, fstype, MS_REMOUNT | flags, nullptr);
}

int umount(const char* logical) {
  trace_add(std::string("umount: ") + logical);
  // With flags 0 the unmount is not lazy: a file system still in use fails with EBUSY and stays
  // mounted.
  return ::umount2(logical, 0);
}

std::string kit_path(std::string_view rel) { return std::string(kKitBase) + std::string(rel); }

void board_log(std::string_view) {}

// Zero because set_system_time_ms moves the kernel's own clock, so RealClock's host reading
// already is board time and there is no offset to cache.
std::int64_t board_clock_offset_ms() { return 0; }
void invalidate_board_clock_cache() {}

}  // namespace platform
