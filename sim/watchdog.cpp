/*
 * Plays the board's watchdog over a FIFO that the recorder writes to. open must succeed before
 * poll does anything. Each poll drains the bytes written since the last one, updates the armed
 * state, then checks the time since the last feed. When that has run out, poll clears the state
 * itself and returns true, leaving the board's restart to its caller.
 */
#include "sim/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

Watchdog::~Watchdog() {
  if (fd_ >= 0) ::close(fd_);
}

bool Watchdog::open(std::string* error) {
  const std::string dev = root_ + "/dev/watchdog";
  struct stat st {};
  if (::lstat(dev.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(dev.c_str());
  if (::mkfifo(dev.c_str(), 0600) != 0 && errno != EEXIST) {
    *error = "cannot make " + dev + ": " + std::strerror(errno);
    return false;
  }
  // Non-blocking, so the open does not wait for a writer and poll can tell two cases apart: EAGAIN
  // means a writer holds the FIFO but has sent nothing new, 0 means there is no writer.
  fd_ = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open " + dev + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Watchdog::reset() {
  armed_ = false;
  magic_ = false;
  writer_ = false;
  // Whatever the old recorder left unread belongs to the old boot.
  char buf[256];
  while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
  }
}

bool Watchdog::poll(std::uint64_t now_ms, const Note& note) {
  if (fd_ < 0) return false;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      writer_ = true;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'V') {
          magic_ = true;
        } else {
          // A "V" counts only as the last byte before the close: "aV" disarms, "Va" stays armed.
          magic_ = false;
          if (!armed_) note("watchdog armed");
          armed_ = true;
          last_feed_ms_ = now_ms;
          ++feeds_;
          note("watchdog fed");
        }
      }
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // Open for writing, nothing new: the timer runs from the open.
      if (!writer_ && !armed_) {
        armed_ = true;
        last_feed_ms_ = now_ms;
        note("watchdog armed");
      }
      writer_ = true;
    } else if (n == 0 && writer_) {
      // The recorder closed the device.
      writer_ = false;
      if (armed_ && magic_) {
        armed_ = false;
        note("watchdog disarmed");
      } else if (armed_) {
        note("watchdog closed without V: still armed");
      }
      magic_ = false;
    }
    break;
  }
  // now_ms must not run backwards: the unsigned difference would wrap to a huge value and reset
  // the board at once.
  if (armed_ && now_ms - last_feed_ms_ >= timeout_ms_) {
    note("watchdog: not fed for " + std::to_string((now_ms - last_feed_ms_) / 1000) + " s, the board resets");
    reset();
    return true;
  }
  return false;
}

}  // namespace sim
