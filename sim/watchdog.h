// The board's hardware watchdog. dev/watchdog is a FIFO; the recorder writes
// to it and the board reads: any byte but "V" feeds, "V" followed by the
// recorder closing the device disarms it. The timer starts when the device
// is opened; if it is not fed for its timeout the board resets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

class Watchdog {
 public:
  using Note = std::function<void(const std::string&)>;

  Watchdog(std::string root, std::uint64_t timeout_ms) : root_(std::move(root)), timeout_ms_(timeout_ms) {}
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Makes the FIFO (when missing) and opens its read end.
  bool open(std::string* error);
  // Reads what the recorder wrote. True when the timeout has run out: the
  // board must reset (the watchdog is disarmed by the reset).
  bool poll(std::uint64_t now_ms, const Note& note);
  // The board went off or was reset: the watchdog starts disarmed.
  void reset();
  bool armed() const { return armed_; }
  int feeds() const { return feeds_; }

 private:
  std::string root_;
  std::uint64_t timeout_ms_;
  int fd_ = -1;
  bool armed_ = false;
  bool writer_ = false;
  bool magic_ = false;
  std::uint64_t last_feed_ms_ = 0;
  int feeds_ = 0;
};

}  // namespace sim
