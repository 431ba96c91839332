// Host build of the platform seam: everything lands under the board root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/board_root.h"
#include "platform/clock.h"
#include "platform/host_card_read_error.h"
#include "platform/commands.h"
#include "platform/host_card_stall.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

void trace_add(std::string entry);

namespace {
std::string g_root;  // set once at start-up (or by a test before its threads run)
std::atomic<unsigned> g_generation{0};

std::uint64_t host_now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The board's mount points. A lazy unmount (the board's "umount" command, or
// umount() below) makes everything under one unreachable to this process
// until the next boot, as on the board: the board notes the mount point in
// run/unmounted, which the simulator empties at every boot. The note is read
// when the board root is set and after every command run and unmount, the
// only ways a mount can go away under the recorder; path lookups then only
// test a bit.
constexpr const char* kMountPoints[] = {"/mnt/mmc", "/mnt/nand"};
constexpr const char* kUnmountedNote = "/run/unmounted";
// A place that never exists: paths under an unmounted point lead there.
constexpr const char* kNowhere = "/.unmounted";
std::atomic<unsigned> g_unmounted{0};

// Index of the mount point that holds the logical path, or -1.
int mount_point_of(std::string_view logical) {
  for (int i = 0; i < static_cast<int>(sizeof kMountPoints / sizeof kMountPoints[0]); ++i) {
    const std::string_view mp = kMountPoints[i];
    if (logical.substr(0, mp.size()) == mp && (logical.size() == mp.size() || logical[mp.size()] == '/')) return i;
  }
  return -1;
}

bool unreachable(std::string_view logical) {
  const unsigned mask = g_unmounted.load(std::memory_order_relaxed);
  if (mask == 0) return false;
  const int i = mount_point_of(logical);
  return i >= 0 && (mask & (1u << i)) != 0;
}

void refresh_unmounted() {
  unsigned mask = 0;
  if (!g_root.empty()) {
    const std::string p = g_root + kUnmountedNote;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
      while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        while (!line.empty() && (line.back() == '/' || line.back() == '\r')) line.remove_suffix(1);
        for (int i = 0; i < static_cast<int>(sizeof kMountPoints / sizeof kMountPoints[0]); ++i) {
          if (line == kMountPoints[i]) mask |= 1u << i;
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
  }
  g_unmounted = mask;
}

std::mutex g_offset_mutex;
std::int64_t g_offset_ms = 0;
std::uint64_t g_offset_read_mono = 0;
bool g_offset_valid = false;

std::int64_t read_offset_file() {
  char p[512];
  if (g_root.empty() || !real_path_into("/sys/clock", p, sizeof p)) return 0;
  int fd = ::open(p, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return std::strtoll(buf, nullptr, 10);
}
}  // namespace

bool is_host_build() { return true; }

bool init(std::string* error) {
  std::string root;
  if (!check_board_root(std::getenv("DASHCAM_BOARD_ROOT"), &root, error)) return false;
  set_board_root(root);
  card_stall_attach();
  card_read_error_attach();
  return true;
}

void set_board_root(const std::string& root) {
  g_root = root;
  g_generation.fetch_add(1, std::memory_order_release);
  invalidate_board_clock_cache();
  refresh_unmounted();
}

const std::string& board_root() { return g_root; }

bool is_mounted(const char* logical_mount_point) {
  // A board's mount point is mounted until the board's umount took it away;
  // its folder then leads nowhere.
  const int i = mount_point_of(logical_mount_point);
  if (i < 0 || std::string_view(logical_mount_point) != kMountPoints[i] || unreachable(logical_mount_point)) {
    return false;
  }
  struct stat st {};
  return ::stat(real_path(logical_mount_point).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
unsigned board_generation() { return g_generation.load(std::memory_order_acquire); }

std::string real_path(std::string_view logical) {
  std::string out;
  out.reserve(g_root.size() + logical.size() + 16);
  out = g_root;
  if (unreachable(logical)) out += kNowhere;
  if (!logical.empty() && logical.front() != '/') out.push_back('/');
  out.append(logical);
  return out;
}

bool real_path_into(const char* logical, char* out, std::size_t cap) {
  const std::size_t root_len = g_root.size();
  const std::size_t len = std::strlen(logical);
  const bool slash = len == 0 || logical[0] != '/';
  const bool away = unreachable(std::string_view(logical, len));
  const std::size_t away_len = away ? std::strlen(kNowhere) : 0;
  if (root_len + away_len + (slash ? 1 : 0) + len + 1 > cap) return false;
  std::memcpy(out, g_root.data(), root_len);
  std::size_t at = root_len;
  if (away) {
    std::memcpy(out + at, kNowhere, away_len);
    at += away_len;
  }
  if (slash) out[at++] = '/';
  std::memcpy(out + at, logical, len + 1);
  return true;
}

int shell(const std::string& cmd) {
  trace_add("sh: " + cmd);
  int sig = 0;
  std::string name;
  if (parse_simple_killall(cmd, &sig, &name)) {
    // Carried out here, as on the board, without a shell: no remote-login
    // daemon runs on the simulated board, so the act is only noted, as the
    // board's own killall notes it.
    board_log("killall -" + std::to_string(sig) + " " + name);
    return 0;
  }
  const std::string sh = g_root + "/bin/sh";
  if (g_root.empty() || ::access(sh.c_str(), X_OK) != 0) {
    // No board shell: the command is only recorded. Never fall back to the host's.
    return 0;
  }
  if (!is_board_shell(sh)) {
    // Whatever else sits there (the PC's own shell, say) is never run.
    trace_add("refused: " + sh + " is not the board's shell");
    return -1;
  }
  const std::string path_env = "PATH=" + g_root + "/bin";
  const std::string root_env = "DASHCAM_BOARD_ROOT=" + g_root;
  std::vector<std::string> env_store{path_env, root_env};
  // The speaker's ALSA configuration and the terminal type are the only other
  // things the board's commands may need from us.
  for (const char* keep : {"ALSA_CONFIG_PATH", "TZ", "HOME"}) {
    if (const char* v = std::getenv(keep)) env_store.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = sh, arg1 = "-c", arg2 = cmd;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  int r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // The command may have unmounted something (the board's umount). Read the
  // note also when the child could not be waited for (children reaped by
  // the system): it has ended either way.
  refresh_unmounted();
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sync_fs() {
  trace_add("sync");
  ::sync();
}

int set_system_time_ms(std::uint64_t epoch_ms) {
  if (g_root.empty()) {
    errno = EPERM;
    return -1;
  }
  const std::int64_t off = static_cast<std::int64_t>(epoch_ms) - static_cast<std::int64_t>(host_now_ms());
  const std::string p = g_root + "/sys/clock";
  const std::string tmp = p + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld\n", static_cast<long long>(off));
  bool ok = ::write(fd, buf, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) return -1;
  invalidate_board_clock_cache();
  char line[96];
  std::snprintf(line, sizeof line, "recorder: clock set to %llu ms (offset %lld ms)",
                static_cast<unsigned long long>(epoch_ms), static_cast<long long>(off));
  board_log(line);
  return 0;
}

namespace {

// Undoes the octal escapes (\040 for a space, ...) of a mountinfo field.
std::string unescape_mount_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && std::isdigit(static_cast<unsigned char>(f[i + 1]))) {
      out.push_back(static_cast<char>(std::strtol(f.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

// True when real (a resolved path) is a mount point of this thread's mount
// namespace (a test may have entered a private one on its own thread).
bool is_mount_point(const std::string& real) {
  std::FILE* f = std::fopen("/proc/thread-self/mountinfo", "re");
  if (f == nullptr) f = std::fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    // id parent major:minor root mount-point ...
    char root[1024], point[1024];
    if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) == 2 && unescape_mount_field(point) == real) {
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

int remount(const char* device, const char* mount_point, const char* /*fstype*/, unsigned long flags) {
  trace_add(std::string("remount: ") + mount_point + " from " + device);
  // Only a mount point inside the board root is ever touched: the resolved
  // path must lie under the resolved root and be mounted on its own.
  char root_buf[PATH_MAX], point_buf[PATH_MAX];
  const std::string wanted = real_path(mount_point);
  const bool resolved = !g_root.empty() && ::realpath(g_root.c_str(), root_buf) != nullptr &&
                        ::realpath(wanted.c_str(), point_buf) != nullptr;
  const std::string root = resolved ? root_buf : "", point = resolved ? point_buf : "";
  const bool inside = resolved && point.size() > root.size() && point.compare(0, root.size(), root) == 0 &&
                      point[root.size()] == '/';
  std::string what = std::string("recorder: remount ") + mount_point + " from " + device;
  if (!inside || !is_mount_point(point)) {
    board_log(what + ": refused, not a mount point inside the board");
    errno = EINVAL;
    return -1;
  }
  const std::string dev = real_path(device);
  const int r = ::mount(dev.c_str(), point.c_str(), nullptr, MS_REMOUNT | flags, nullptr);
  const int err = errno;
  board_log(what + (r == 0 ? ": ok" : std::string(": failed (") + std::strerror(err) + ")"));
  errno = err;
  return r;
}

int umount(const char* logical) {
  trace_add(std::string("umount: ") + logical);
  const std::string real = real_path(logical);
  struct stat st {}, parent {};
  if (::stat(real.c_str(), &st) != 0) return -1;
  // A real file system mounted there (a test's tmpfs) is really unmounted.
  if (::stat((real + "/..").c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return ::umount2(real.c_str(), 0);
  // One of the board's own mount points: the board notes it gone.
  const int i = mount_point_of(logical);
  if (i < 0 || std::string_view(logical) != kMountPoints[i]) {
    errno = EINVAL;
    return -1;
  }
  const std::string note = g_root + kUnmountedNote;
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const std::string line = std::string(kMountPoints[i]) + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  refresh_unmounted();
  board_log(std::string("recorder: umount ") + logical);
  return ok ? 0 : -1;
}

std::string kit_path(std::string_view rel) {
  std::string out = g_root + "/sys/";
  out.append(rel);
  return out;
}

void board_log(std::string_view line) {
  if (g_root.empty()) return;
  const std::string p = g_root + "/run/board.log";
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // only when the board has one
  if (fd < 0) return;
  const std::uint64_t now = host_now_ms();
  const std::tm tm = local_tm(static_cast<std::time_t>(now / 1000));
  char prefix[48];
  int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03u ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<unsigned>(now % 1000));
  std::string all(prefix, static_cast<size_t>(n));
  all.append(line);
  all.push_back('\n');
  ssize_t w = ::write(fd, all.data(), all.size());  // one write: lines of several writers stay whole
  (void)w;
  ::close(fd);
}

std::int64_t board_clock_offset_ms() {
  std::lock_guard<std::mutex> lock(g_offset_mutex);
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t mono = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  if (!g_offset_valid || mono - g_offset_read_mono >= 1000) {
    g_offset_ms = read_offset_file();
    g_offset_read_mono = mono;
    g_offset_valid = true;
  }
  return g_offset_ms;
}

void invalidate_board_clock_cache() {
  std::lock_guard<std::mutex> lock(g_offset_mutex);
  g_offset_valid = false;
}

}  // namespace platform
