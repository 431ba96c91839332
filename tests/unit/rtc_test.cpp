// The battery clock through the device seam: reading and setting it in any
// process time zone, which node opens, and the plausibility check at start.
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "device/rtc.h"
#include "platform/clock.h"
#include "support/scoped_tz.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ScopedTz;
using testing_support::ClockScope;
using testing_support::TempBoard;

namespace {

std::int64_t host_s() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// f(now) from a run that began and ended within one second of the host
// clock: the clock model counts whole host seconds, and a tick in the middle
// would move the figures by one.
template <typename F>
auto in_one_host_second(F f) {
  for (int i = 0;; ++i) {
    const std::int64_t before = host_s();
    auto r = f(before);
    if (host_s() == before || i == 4) return r;
  }
}

TEST(RtcDriver, ReadsAndWritesUtcInAnyTimeZone) {
  TempBoard b;
  b.write("/dev/rtc", "");
  for (const char* zone : {"UTC0", "KST-9", "EST5EDT", "NZST-12NZDT", "<-0330>3:30"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    // 2020-01-01 00:00:00 held by the clock reads as 1577836800.
    EXPECT_EQ(in_one_host_second([&](std::int64_t now) {
                b.write("/sys/rtc", std::to_string(1577836800 - now));
                return read_rtc();
              }),
              1577836800u);
    // Written as UTC it holds the same instant; written as local time it
    // holds the local fields.
    EXPECT_EQ(in_one_host_second([&](std::int64_t) {
                write_rtc(1710504000, 1);
                return read_rtc();
              }),
              1710504000u);
    std::tm local{};
    const std::time_t t = 1710504000;
    localtime_r(&t, &local);
    EXPECT_EQ(in_one_host_second([&](std::int64_t) {
                write_rtc(t, 0);
                return read_rtc();
              }),
              static_cast<std::uint32_t>(t + local.tm_gmtoff));
  }
}

// The clock's fields are UTC. In a zone with daylight saving they read and
// write as the same instant also where, taken as local time, they would fall
// into the hour the spring change skips (02:00 to 03:00 on 2024-03-31).
TEST(RtcDriver, UtcInsideAndOutsideTheSpringGap) {
  TempBoard b;
  b.write("/dev/rtc", "");
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* name;
    std::int64_t utc;
    const char* board_line;
  } cases[] = {
      {"02:30, in the gap", 1711852200, "rtc set to 2024-03-31 02:30:00 UTC"},
      {"01:59:59, before it", 1711850399, "rtc set to 2024-03-31 01:59:59 UTC"},
      {"03:00, after it", 1711854000, "rtc set to 2024-03-31 03:00:00 UTC"},
      {"summer", 1719835200, "rtc set to 2024-07-01 12:00:00 UTC"},
      {"winter", 1705320000, "rtc set to 2024-01-15 12:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_one_host_second([&](std::int64_t now) {
                b.write("/sys/rtc", std::to_string(c.utc - now));
                return read_rtc();
              }),
              static_cast<std::uint32_t>(c.utc));
    b.write("/run/board.log", "");
    EXPECT_EQ(in_one_host_second([&](std::int64_t) {
                write_rtc(static_cast<std::time_t>(c.utc), 1);
                return read_rtc();
              }),
              static_cast<std::uint32_t>(c.utc));
    EXPECT_NE(b.read("/run/board.log").find(c.board_line), std::string::npos) << b.read("/run/board.log");
  }
}

TEST(RtcDriver, SecondNodeWhenTheFirstIsMissingNothingWithout) {
  TempBoard b;
  b.write("/dev/rtc0", "");
  EXPECT_EQ(in_one_host_second([&](std::int64_t now) {
              b.write("/sys/rtc", std::to_string(1577836800 - now));
              return read_rtc();
            }),
            1577836800u);
  write_rtc(1710504000, 1);
  EXPECT_NE(b.read("/run/board.log").find("rtc set to 2024-03-15 12:00:00 UTC"), std::string::npos);

  b.remove("/dev/rtc0");
  b.remove("/sys/rtc");
  EXPECT_LT(xopen_rtc(0), 0);
  EXPECT_EQ(read_rtc(), 0u);
  write_rtc(1710504000, 1);
  EXPECT_FALSE(b.exists("/sys/rtc"));
}

TEST(RtcDriver, CheckAcceptsUpToADayBehindAndSetsAClockFurtherBack) {
  TempBoard b;
  b.write("/dev/rtc", "");
  platform::ManualClock clock;
  ClockScope scope(&clock);
  const struct {
    std::int64_t behind;
    int result;
  } cases[] = {{-3600, 0}, {0, 0}, {86400, 0}, {86401, -1}, {86400 * 400, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behind);
    struct Outcome {
      int result;
      std::int64_t now;
      std::uint32_t rtc_after;
      bool set;
    };
    const Outcome o = in_one_host_second([&](std::int64_t now) {
      clock.set_ms(static_cast<std::uint64_t>(now) * 1000 + 500);
      b.write("/sys/rtc", std::to_string(-c.behind));
      b.write("/run/board.log", "");
      const int r = check_rtc();
      return Outcome{r, now, read_rtc(), b.read("/run/board.log").find("rtc set to") != std::string::npos};
    });
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.set, c.result == -1);
    // A clock found behind is set from the system clock, as UTC.
    if (c.result == -1) {
      EXPECT_EQ(o.rtc_after, static_cast<std::uint32_t>(o.now));
    }
  }
  EXPECT_NE(b.all_sd_logs().find("rtc time is strange. (rtc time:"), std::string::npos);
}

}  // namespace
