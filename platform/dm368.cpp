// Target build of the platform seam: real paths, real commands, real clock.
#include <sys/mount.h>
#include <sys/stat.h>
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
  tv.tv_sec = static_cast<time_t>(epoch_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((epoch_ms % 1000) * 1000);
  return ::settimeofday(&tv, nullptr);
}

int remount(const char* device, const char* mount_point, const char* fstype, unsigned long flags) {
  trace_add(std::string("remount: ") + mount_point + " from " + device);
  return ::mount(device, mount_point, fstype, MS_REMOUNT | flags, nullptr);
}

int umount(const char* logical) {
  trace_add(std::string("umount: ") + logical);
  return ::umount2(logical, 0);
}

bool is_mounted(const char* logical_mount_point) {
  // A mounted file system lies on another device than the folder holding its
  // mount point; once unmounted, the mount point is a plain folder of that one.
  std::string parent(logical_mount_point);
  const std::size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos) return false;
  parent.erase(slash == 0 ? 1 : slash);
  struct stat mp {};
  struct stat up {};
  return ::stat(logical_mount_point, &mp) == 0 && ::stat(parent.c_str(), &up) == 0 && mp.st_dev != up.st_dev;
}

std::string kit_path(std::string_view rel) { return std::string(kKitBase) + std::string(rel); }

void board_log(std::string_view) {}

std::int64_t board_clock_offset_ms() { return 0; }
void invalidate_board_clock_cache() {}

}  // namespace platform
