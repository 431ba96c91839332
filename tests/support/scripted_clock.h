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

// Installs a clock for the life of the object.
class ClockScope {
 public:
  explicit ClockScope(platform::Clock* c) { platform::set_clock(c); }
  ~ClockScope() { platform::set_clock(nullptr); }
};

}  // namespace testing_support
