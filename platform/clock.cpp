#include "platform/clock.h"

#include <time.h>

#include <pthread.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {
RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};

std::uint64_t host_realtime_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

std::uint64_t RealClock::now_us() {
  const std::int64_t off_us = board_clock_offset_ms() * 1000;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(host_realtime_us()) + off_us);
}

std::uint64_t RealClock::now_ms() { return now_us() / 1000; }

std::uint64_t RealClock::mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void RealClock::sleep_us(std::uint64_t us) {
  struct timespec req {};
  req.tv_sec = static_cast<time_t>(us / 1000000u);
  req.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  // Signals (the recorder catches them all) must not shorten a sleep.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

namespace {
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~PthreadLock() { pthread_mutex_unlock(&m_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t& m_;
};
}  // namespace

Wakeup::Wakeup() {
  pthread_mutex_init(&m_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The monotonic clock: a board clock set meanwhile neither cuts a wait
  // short nor stretches it.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cv_, &attr);
  pthread_condattr_destroy(&attr);
}

Wakeup::~Wakeup() {
  pthread_cond_destroy(&cv_);
  pthread_mutex_destroy(&m_);
}

void Wakeup::give() {
  {
    PthreadLock lock(m_);
    given_ = true;
  }
  pthread_cond_signal(&cv_);
}

bool Wakeup::take() {
  PthreadLock lock(m_);
  const bool given = given_;
  given_ = false;
  return given;
}

bool RealClock::wait_us(Wakeup& w, std::uint64_t us) {
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(us / 1000000u);
  until.tv_nsec += static_cast<long>(us % 1000000u) * 1000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  PthreadLock lock(w.m_);
  while (!w.given_) {
    // A condition wait is not cut short by signals; anything but a wake-up
    // is the end of the wait.
    if (pthread_cond_timedwait(&w.cv_, &w.m_, &until) != 0) break;
  }
  const bool given = w.given_;
  w.given_ = false;
  return given;
}

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_real_clock, std::memory_order_release); }

namespace {
// mktime re-reads the time-zone setting on every call while localtime_r reads
// it; the C library's own lock around that is invisible to the thread
// sanitizer, so both go through this one.
std::mutex g_zone_mutex;
}  // namespace

std::tm local_tm(std::time_t t) {
  std::lock_guard<std::mutex> lock(g_zone_mutex);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::time_t local_mktime(std::tm* tm) {
  std::lock_guard<std::mutex> lock(g_zone_mutex);
  return std::mktime(tm);
}

// One caller at a time with the two above: the C library reads its zone
// data (the leap-second table among it) for UTC too.
std::time_t utc_mktime(std::tm* tm) {
  std::lock_guard<std::mutex> lock(g_zone_mutex);
  return ::timegm(tm);
}

std::tm utc_tm(std::time_t t) {
  std::lock_guard<std::mutex> lock(g_zone_mutex);
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

bool local_tm_within(std::time_t t, std::tm* out, std::uint32_t wait_ms) {
  // pthread_mutex_timedlock rather than a timed_mutex: the thread sanitizer
  // follows the former.
  struct timespec until {};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += static_cast<time_t>(wait_ms / 1000);
  until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  if (pthread_mutex_timedlock(g_zone_mutex.native_handle(), &until) != 0) return false;
  std::lock_guard<std::mutex> lock(g_zone_mutex, std::adopt_lock);
  localtime_r(&t, out);
  return true;
}

}  // namespace platform
