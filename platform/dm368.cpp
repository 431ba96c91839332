// Target build of the platform seam: real paths, real commands, real clock.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/platform.h"

namespace platform {

void trace_add(std::string entry);

namespace {
const std::string kEmpty;

// What "killall -SIG NAME" does: the signal to every other process whose
// command name (as /proc/PID/stat gives it, at most 15 characters) is NAME.
// 0 when one was signalled, 1 when none was.
int kill_named(const std::string& name, int sig) {
  const std::string want = name.substr(0, 15);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 1;
  const pid_t self = ::getpid();
  int status = 1;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "%ld/stat", pid);
    const int fd = ::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    if (comm_of_stat(std::string_view(buf, static_cast<std::size_t>(n))) == want &&
        ::kill(static_cast<pid_t>(pid), sig) == 0) {
      status = 0;
    }
  }
  ::closedir(proc);
  return status;
}
// Where the file-based stand-ins of the chip-support kit live on the board.
constexpr const char* kKitBase = "/var/run/dashcam-kit/";
}  // namespace

bool is_host_build() { return false; }
bool init(std::string*) { return true; }
void set_board_root(const std::string&) {}
const std::string& board_root() { return kEmpty; }
unsigned board_generation() { return 0; }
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
  int sig = 0;
  std::string name;
  if (parse_simple_killall(cmd, &sig, &name)) return kill_named(name, sig);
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

// Zero because set_system_time_ms moves the kernel's own clock, so RealClock's host reading
// already is board time and there is no offset to cache.
std::int64_t board_clock_offset_ms() { return 0; }
void invalidate_board_clock_cache() {}

}  // namespace platform
