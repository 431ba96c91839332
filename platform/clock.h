// Wall-clock reads and sleeps go through this interface so that step
// functions and tests can run on a manual clock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform {

// A wake-up that one thread gives and another waits for through the clock
// (Clock::wait_us). A give is kept until it is taken, so one that comes
// before the wait is not lost; gives in between count once. Not for signal
// handlers (it takes a lock).
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void give();
  // Takes a give that came since the last take; false when there was none.
  bool take();

 private:
  friend class RealClock;
  // pthread's own condition on the monotonic clock: the thread sanitizer
  // follows its timed wait (not the clock wait std::condition_variable uses).
  pthread_mutex_t m_;
  pthread_cond_t cv_;
  bool given_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Board wall clock, milliseconds since 1970-01-01 UTC.
  virtual std::uint64_t now_ms() = 0;
  // Board wall clock, microseconds since 1970-01-01 UTC.
  virtual std::uint64_t now_us() = 0;
  // Monotonic milliseconds (never steps).
  virtual std::uint64_t mono_ms() = 0;
  virtual void sleep_us(std::uint64_t us) = 0;
  void sleep_ms(std::uint64_t ms) { sleep_us(ms * 1000); }
  // Waits up to us microseconds for w to be given and takes the give; true
  // when it was given. A clock that only moves when told to (the manual
  // ones) sleeps the whole time unless the give is already there, so a
  // wait costs its timeout there as a sleep does.
  virtual bool wait_us(Wakeup& w, std::uint64_t us) {
    if (w.take()) return true;
    sleep_us(us);
    return w.take();
  }
};

// The board's clock: host clock plus the offset in <root>/sys/clock (host
// build), or the system clock (target build).
class RealClock final : public Clock {
 public:
  std::uint64_t now_ms() override;
  std::uint64_t now_us() override;
  std::uint64_t mono_ms() override;
  void sleep_us(std::uint64_t us) override;
  bool wait_us(Wakeup& w, std::uint64_t us) override;
};

// Time moves only when told to, or when someone sleeps on it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_us_(start_ms * 1000) {}
  std::uint64_t now_ms() override { return now_us_.load() / 1000; }
  std::uint64_t now_us() override { return now_us_.load(); }
  std::uint64_t mono_ms() override { return now_us_.load() / 1000; }
  void sleep_us(std::uint64_t us) override {
    now_us_ += us;
    slept_us_ += us;
  }
  void set_ms(std::uint64_t ms) { now_us_ = ms * 1000; }
  void advance_ms(std::uint64_t ms) { now_us_ += ms * 1000; }
  std::uint64_t slept_ms() const { return slept_us_.load() / 1000; }

 private:
  std::atomic<std::uint64_t> now_us_;
  std::atomic<std::uint64_t> slept_us_{0};
};

// The process clock. set_clock(nullptr) restores the real one.
Clock& clock();
void set_clock(Clock* c);

// Local broken-down time of an epoch-seconds value; safe for concurrent use.
std::tm local_tm(std::time_t t);

// mktime, one caller at a time with local_tm (both read the time-zone setting).
std::time_t local_mktime(std::tm* tm);

// Broken-down UTC fields to epoch seconds (timegm: no zone rule, daylight
// saving included, can shift them); -1 when they cannot be converted.
// Normalises *tm as timegm does.
std::time_t utc_mktime(std::tm* tm);
// Epoch seconds to broken-down UTC fields (gmtime_r).
std::tm utc_tm(std::time_t t);
// local_tm that waits at most wait_ms for the time-zone lock; false (and *out
// untouched) when it did not get it: a thread that faulted inside the lock
// never gives it back, and the diagnostic log must not stop for that.
bool local_tm_within(std::time_t t, std::tm* out, std::uint32_t wait_ms);

// Offset of the board clock from the host clock in ms (host build; 0 on the
// target). Re-read from <root>/sys/clock at most once a second.
std::int64_t board_clock_offset_ms();
void invalidate_board_clock_cache();

}  // namespace platform
