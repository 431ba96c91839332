/*
 * Converts between the clock device's broken-down fields and seconds since 1970. Reading and
 * setting each open the device through a guard object that closes it on every way out. The
 * start-up check joins the two: it reads the clock, compares it with the system clock and, when
 * the clock lags too far, writes the system time back as UTC. A failed read gives 0, which the
 * check takes for 1970.
 */
#include "device/rtc.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/devices.h"

namespace {

// One descriptor of the clock device for the life of the object.
class RtcFd {
 public:
  explicit RtcFd(int flags) : fd_(xopen_rtc(flags)) {}
  ~RtcFd() {
    if (fd_ >= 0) platform::dev_close(fd_);
  }
  // Not copyable: two objects holding one descriptor would both close it.
  RtcFd(const RtcFd&) = delete;
  RtcFd& operator=(const RtcFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int xopen_rtc(int flags) {
  const int fd = platform::dev_open("/dev/rtc", flags);
  if (fd >= 0) return fd;
  return platform::dev_open("/dev/rtc0", flags);
}

std::uint32_t read_rtc() {
  RtcFd fd(O_RDONLY);
  if (!fd.ok()) return 0;
  rtc_time rt{};
  if (platform::dev_ioctl(fd.get(), RTC_RD_TIME, &rt) != 0) {
    std::printf("3\n");
    std::perror("ioctl");
    return 0;
  }
  std::tm tm{};
  tm.tm_sec = rt.tm_sec;
  tm.tm_min = rt.tm_min;
  tm.tm_hour = rt.tm_hour;
  tm.tm_mday = rt.tm_mday;
  tm.tm_mon = rt.tm_mon;
  tm.tm_year = rt.tm_year;
  tm.tm_wday = rt.tm_wday;
  tm.tm_yday = rt.tm_yday;
  tm.tm_isdst = 0;
  // The clock holds UTC: converted as UTC, no local rule can move it (read as
  // local time, an hour a spring daylight-saving change skips would).
  const std::time_t t = platform::utc_mktime(&tm);
  // -1 is the error value of the conversion; it is folded into the same 0 as a failed read.
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<std::uint32_t>(t);
}

void write_rtc(std::time_t t, int utc) {
  RtcFd fd(O_WRONLY);
  if (!fd.ok()) return;
  std::tm tm{};
  if (utc != 0) {
    tm = platform::utc_tm(t);
  } else {
    tm = platform::local_tm(t);
  }
  rtc_time rt{};
  rt.tm_sec = tm.tm_sec;
  rt.tm_min = tm.tm_min;
  rt.tm_hour = tm.tm_hour;
  rt.tm_mday = tm.tm_mday;
  rt.tm_mon = tm.tm_mon;
  rt.tm_year = tm.tm_year;
  rt.tm_wday = tm.tm_wday;
  rt.tm_yday = tm.tm_yday;
  rt.tm_isdst = tm.tm_isdst;
  platform::dev_ioctl(fd.get(), RTC_SET_TIME, &rt);
}

int check_rtc() {
  const std::uint32_t rtc = read_rtc();
  const std::int64_t now = static_cast<std::int64_t>(platform::clock().now_ms() / 1000);
  // Compared in 64 bits, so adding a day cannot wrap a 32-bit clock value. With the clock at
  // 1000000, a system time of 1086400 still passes and 1086401 does not.
  if (now <= static_cast<std::int64_t>(rtc) + 86400) return 0;
  const std::time_t rt = static_cast<std::time_t>(rtc);
  char text[64] = "?\n";
  if (ctime_r(&rt, text) == nullptr) std::snprintf(text, sizeof text, "?\n");
  log_write(LogDest::SD, "rtc time is strange. (rtc time:%s)\n", text);
  // Written as UTC because read_rtc() converts the fields back as UTC.
  write_rtc(static_cast<std::time_t>(now), 1);
  return -1;
}
