// A manual clock whose sleeps advance time and may make things happen: a
// test's stand-in for the world moving on while the code under test waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace testing_support {

class ScriptedClock final : public platform::Clock {
 public:
  explicit ScriptedClock(std::uint64_t start_ms) : now_us_(start_ms * 1000) {}
  std::uint64_t now_ms() override { return now_us_.load() / 1000; }
  std::uint64_t now_us() override { return now_us_.load(); }
  std::uint64_t mono_ms() override { return now_us_.load() / 1000; }
  void sleep_us(std::uint64_t us) override {
    now_us_ += us;
    slept_us_ += us;
    std::function<void(std::uint64_t)> cb;
    {
      std::lock_guard<std::mutex> lock(m_);
      cb = on_sleep_;
    }
    if (cb) cb(slept_us_.load() / 1000);
  }
  // Called after every sleep with the total time slept so far (ms).
  void on_sleep(std::function<void(std::uint64_t)> cb) {
    std::lock_guard<std::mutex> lock(m_);
    on_sleep_ = std::move(cb);
  }
  std::uint64_t slept_ms() const { return slept_us_.load() / 1000; }

 private:
  std::atomic<std::uint64_t> now_us_;
  std::atomic<std::uint64_t> slept_us_{0};
  std::mutex m_;
  std::function<void(std::uint64_t)> on_sleep_;
};

// A board clock that can be set (stepped) while the monotonic clock runs on:
// sleeps advance both, step_ms moves only the board clock, as setting the
// time does.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(std::uint64_t start_ms) : start_ms_(start_ms) {}
  std::uint64_t now_ms() override { return now_us() / 1000; }
  std::uint64_t now_us() override {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(start_ms_ * 1000 + mono_us_.load()) +
                                      offset_ms_.load() * 1000);
  }
  std::uint64_t mono_ms() override { return mono_us_.load() / 1000; }
  void sleep_us(std::uint64_t us) override {
    mono_us_ += us;
    std::function<void(std::uint64_t)> cb;
    {
      std::lock_guard<std::mutex> lock(m_);
      cb = on_sleep_;
    }
    if (cb) cb(mono_us_.load() / 1000);
  }
  // The board clock set by ms (back when negative).
  void step_ms(std::int64_t ms) { offset_ms_ += ms; }
  // Called after every sleep with the monotonic time (ms since the start).
  void on_sleep(std::function<void(std::uint64_t)> cb) {
    std::lock_guard<std::mutex> lock(m_);
    on_sleep_ = std::move(cb);
  }

 private:
  const std::uint64_t start_ms_;
  std::atomic<std::uint64_t> mono_us_{0};
  std::atomic<std::int64_t> offset_ms_{0};
  std::mutex m_;
  std::function<void(std::uint64_t)> on_sleep_;
};

// Installs a clock for the life of the object.
class ClockScope {
 public:
  explicit ClockScope(platform::Clock* c) { platform::set_clock(c); }
  ~ClockScope() { platform::set_clock(nullptr); }
};

}  // namespace testing_support
