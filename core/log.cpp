#include "core/log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/card_folders.h"
#include "core/globals.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {
// Writes every part, continuing after short writes.
void writev_all(int fd, struct iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

// What an entry needs to be stamped without the time-zone lock: the board
// clock's distance from the monotonic clock and the local time's distance
// from UTC, as the latest entry found them. Single words, so that the fault
// handler can read them.
std::atomic<std::uint32_t> g_stamp_valid{0};
std::atomic<std::uint32_t> g_stamp_wall_minus_mono_s{0};
std::atomic<std::int32_t> g_stamp_utc_offset_s{0};
static_assert(signal_safe_atomic_v<std::uint32_t> && signal_safe_atomic_v<std::int32_t>, "read by the fault handler");

// How long an entry waits for the time-zone lock before it stamps itself from
// the remembered offsets.
constexpr std::uint32_t kZoneWaitMs = 200;
// How long the fault handler waits for the log lock, once: after that the
// lock is taken to be lost and its further lines reach the console only.
constexpr int kFaultLockTries = 40;
constexpr long kFaultLockPauseNs = 5000000;
std::atomic<std::uint32_t> g_fault_lock_lost{0};

void remember_stamp(std::uint64_t now_ms, const std::tm& tm) {
  const std::uint64_t mono_s = platform::clock().mono_ms() / 1000;
  g_stamp_wall_minus_mono_s.store(static_cast<std::uint32_t>(now_ms / 1000 - mono_s), std::memory_order_relaxed);
  g_stamp_utc_offset_s.store(static_cast<std::int32_t>(tm.tm_gmtoff), std::memory_order_relaxed);
  g_stamp_valid.store(1, std::memory_order_release);
}

// Local broken-down time of t from the remembered UTC offset, by arithmetic
// alone (no lock, no time-zone file): right except across a change of the
// offset since the latest entry.
std::tm stamp_from_offset(std::time_t t) {
  const std::int64_t local = static_cast<std::int64_t>(t) + g_stamp_utc_offset_s.load(std::memory_order_relaxed);
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs % 3600 / 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  return tm;
}

void day_file_path(LogDest dest, const std::tm& tm, char* path, std::size_t cap) {
  if (dest == LogDest::SD) {
    std::snprintf(path, cap, "%s/System/%d%.2d%.2d.log", kSdLogDir, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else {
    std::snprintf(path, cap, "%s/nandlog_%d%.2d%.2d.log", kNandLogDir, tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

void log_vwrite(LogDest dest, const char* fmt, va_list ap) {
  // One time value feeds the console prefix, the file name and the file prefix.
  const std::uint64_t now_ms = platform::clock().now_ms();
  const std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm tm{};
  if (platform::local_tm_within(now, &tm, kZoneWaitMs)) {
    remember_stamp(now_ms, tm);
  } else {
    // A thread that faulted inside the time-zone lock keeps it for ever.
    tm = stamp_from_offset(now);
  }

  char prefix[32];
  const int prefix_len =
      std::snprintf(prefix, sizeof prefix, "[%.2d:%.2d:%.2d]", tm.tm_hour, tm.tm_min, tm.tm_sec);

  // Messages are formatted on the stack: the fault handler logs through here
  // and must not allocate. Only a message longer than the buffer takes the heap.
  char small[1024];
  std::string big;
  const char* msg = small;
  size_t msg_len = 0;
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) {
    small[0] = '\0';
  } else if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    msg = big.c_str();
    msg_len = big.size();
  } else {
    msg_len = static_cast<size_t>(n);
  }

  std::fwrite(prefix, 1, static_cast<size_t>(prefix_len), stdout);
  std::fwrite(msg, 1, msg_len, stdout);
  std::fflush(stdout);

  // Both names are under 50 characters; the slack only keeps the compiler sure of it.
  char path[64];
  day_file_path(dest, tm, path, sizeof path);
  char real[512];
  if (!platform::real_path_into(path, real, sizeof real)) return;

  std::string made;
  {
    MutexLock lock(log_write_flag_mutex);
    // An unmounted medium means the entry reaches the console only. A card
    // whose System folder is gone (formatted, emptied on a PC) gets it back.
    int raw = ::open(real, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (raw < 0 && errno == ENOENT && dest == LogDest::SD && card_folders_make(&made) > 0) {
      raw = ::open(real, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    Fd fd(raw);
    if (fd.get() < 0) return;
    // One write per entry keeps it whole even for a reader of a live file.
    struct iovec parts[3] = {{prefix, static_cast<size_t>(prefix_len)},
                             {const_cast<char*>(msg), msg_len},
                             {const_cast<char*>("\r\n"), 2}};
    writev_all(fd.get(), parts, 3);
  }
  // Outside the lock, into the folder just made.
  if (!made.empty()) log_write(LogDest::SD, "[%s:%d] card folders made again: %s\n", "log_write", 1, made.c_str());
}

void log_write(LogDest dest, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(dest, fmt, ap);
  va_end(ap);
}

void log_fault_stamp_init() {
  const std::uint64_t now_ms = platform::clock().now_ms();
  std::tm tm{};
  if (platform::local_tm_within(static_cast<std::time_t>(now_ms / 1000), &tm, kZoneWaitMs)) remember_stamp(now_ms, tm);
}

void log_release_if_held() {
  // The log lock checks its owner: locking it again from the thread that
  // holds it says so (EDEADLK) instead of waiting. A lock another thread
  // holds is left alone (the attempt gives up at once); a free one is only
  // taken and given back.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int r = pthread_mutex_timedlock(&log_write_flag_mutex, &now);
  if (r == 0 || r == EDEADLK) pthread_mutex_unlock(&log_write_flag_mutex);
}

void log_write_from_fault(LogDest dest, const char* fmt, ...) {
  // Stamped from the remembered offsets: no time-zone lock, no board-clock
  // file read. Before any entry was made the stamp reads the monotonic clock.
  const std::uint64_t mono_s = platform::clock().mono_ms() / 1000;
  const std::uint32_t wall_s =
      static_cast<std::uint32_t>(mono_s) + g_stamp_wall_minus_mono_s.load(std::memory_order_relaxed);
  const std::tm tm = stamp_from_offset(static_cast<std::time_t>(wall_s));

  char prefix[32];
  const int prefix_len =
      std::snprintf(prefix, sizeof prefix, "[%.2d:%.2d:%.2d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Formatted on the stack, cut to the buffer: a fault handler must not allocate.
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  const size_t msg_len = std::min(static_cast<size_t>(n), sizeof msg - 1);

  // The console without stdio: the faulting thread may hold its lock.
  struct iovec console[2] = {{prefix, static_cast<size_t>(prefix_len)}, {msg, msg_len}};
  writev_all(STDOUT_FILENO, console, 2);

  char path[64];
  day_file_path(dest, tm, path, sizeof path);
  char real[512];
  if (!platform::real_path_into(path, real, sizeof real)) return;
  if (g_fault_lock_lost.load() != 0) return;
  bool locked = false;
  for (int i = 0; i < kFaultLockTries && !locked; ++i) {
    locked = pthread_mutex_trylock(&log_write_flag_mutex) == 0;
    if (!locked) {
      struct timespec pause {0, kFaultLockPauseNs};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (!locked) {
    // Held for ever (by a thread parked in a fault, say): the line costs the
    // file, not the shutdown.
    g_fault_lock_lost = 1;
    return;
  }
  const int fd = ::open(real, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    struct iovec parts[3] = {{prefix, static_cast<size_t>(prefix_len)},
                             {msg, msg_len},
                             {const_cast<char*>("\r\n"), 2}};
    writev_all(fd, parts, 3);
    ::close(fd);
  }
  pthread_mutex_unlock(&log_write_flag_mutex);
}

LogDest card_log_dest() {
  return card_failing(closeapp_flag.load()) ? LogDest::NAND : LogDest::SD;
}

void log_card(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(card_log_dest(), fmt, ap);
  va_end(ap);
}
