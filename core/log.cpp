#include "core/log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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
  const std::time_t now = static_cast<std::time_t>(platform::clock().now_ms() / 1000);
  const std::tm tm = platform::local_tm(now);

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
  if (dest == LogDest::SD) {
    std::snprintf(path, sizeof path, "%s/System/%d%.2d%.2d.log", kSdLogDir, tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
  } else {
    std::snprintf(path, sizeof path, "%s/nandlog_%d%.2d%.2d.log", kNandLogDir, tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
  }
  char real[512];
  if (!platform::real_path_into(path, real, sizeof real)) return;

  MutexLock lock(log_write_flag_mutex);
  // The logger never creates directories: a missing or unmounted medium means
  // the entry reaches the console only.
  Fd fd(::open(real, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  // One write per entry keeps it whole even for a reader of a live file.
  struct iovec parts[3] = {{prefix, static_cast<size_t>(prefix_len)},
                           {const_cast<char*>(msg), msg_len},
                           {const_cast<char*>("\r\n"), 2}};
  writev_all(fd.get(), parts, 3);
}

void log_write(LogDest dest, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(dest, fmt, ap);
  va_end(ap);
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
