// The simulator's GPS and clock words, and the receiver it plays through a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "sim/gps_feed.h"
#include "sim/scenario.h"
#include "support/temp_board.h"

namespace {

// One script holds every GPS and clock word and is parsed once; the table after it holds scripts
// that must be refused.
TEST(ScenarioGps, StartPositionClockAndFixWords) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("gps on\n"
                                  "gps at -33.8688 151.2093\n"
                                  "clock behind 1h\n"
                                  "at 0s power on\n"
                                  "at 20s fix lost\n"
                                  "at 30s fix ok\n"
                                  "at 40s clock ahead 90s\n",
                                  &sc, &error))
      << error;
  EXPECT_TRUE(sc.gps);
  EXPECT_TRUE(sc.gps_start_set);
  EXPECT_DOUBLE_EQ(sc.gps_lat, -33.8688);
  EXPECT_DOUBLE_EQ(sc.gps_lon, 151.2093);
  EXPECT_TRUE(sc.clock_set);
  // "behind" gives a negative offset and "ahead" a positive one, in seconds: 1h behind is -3600.
  EXPECT_EQ(sc.clock_offset_s, -3600);
  // Only the four "at" lines become events; the three lines before them are settings. This must
  // hold before events[1] and events[3] are indexed.
  ASSERT_EQ(sc.events.size(), 4u);
  EXPECT_EQ(sc.events[1].action, "fix");
  EXPECT_EQ(sc.events[1].args, std::vector<std::string>{"lost"});
  EXPECT_EQ(sc.events[3].action, "clock");
  std::int64_t s = 0;
  // A timed clock event keeps its words as text, here "ahead" and "90s", so they are converted
  // separately.
  ASSERT_TRUE(sim::parse_clock_offset(sc.events[3].args[0], sc.events[3].args[1], &s));
  EXPECT_EQ(s, 90);

  // The reason needs only to occur somewhere in the error message, so the rest of its wording is
  // free.
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"gps at 91 10\n", "gps at LAT LON"},
      {"gps at 10 east\n", "gps at LAT LON"},
      {"gps at 10\n", "gps at LAT LON"},
      {"clock behind\n", "clock behind|ahead"},
      {"clock sideways 5s\n", "clock behind|ahead"},
      {"at 0s power on\nclock behind 5s\n", "before the first 'at'"},
      {"at 5s fix maybe\n", "fix lost|ok"},
      {"at 5s clock ahead\n", "clock behind|ahead"},
  };
  for (const auto& b : bad) {
    sim::Scenario x;
    EXPECT_FALSE(sim::parse_scenario(b.text, &x, &error)) << b.text;
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.text << ": " << error;
  }
}

TEST(SimGps, RouteFollowsTheSpeedAndTheTerminalDeliversLfLf) {
  testing_support::TempBoard board;
  sim::GpsFeed feed;
  std::string error;
  ASSERT_TRUE(feed.open(board.root(), &error)) << error;
  const std::string link = board.path("/dev/tts/0");
  ASSERT_TRUE(std::filesystem::is_symlink(link));

  // The recorder's side of the line, set up as the recorder sets it up.
  const int fd = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios t {};
  // The struct starts zeroed, so ICANON and ECHO are off and bytes arrive without line buffering.
  // ICRNL turns each CR into LF, which is why CR LF is read as two LFs.
  t.c_cflag = CS8 | CLOCAL | CREAD;
  t.c_iflag = IGNPAR | ICRNL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 1;
  ::tcflush(fd, TCIFLUSH);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);

  // Ten seconds at 72 km/h: 200 m along the route, one write a second.
  const std::uint64_t utc0 = 1710504000000ull;
  const double lat0 = feed.lat(), lon0 = feed.lon();
  // Eleven calls span ten intervals: 72 km/h is 20 m/s, so 10 s gives 200 m, while the sentences
  // number 11.
  for (int i = 0; i <= 10; ++i) feed.step(1000 + i * 1000u, utc0 + i * 1000u, 72);
  EXPECT_EQ(feed.seconds_sent(), 11u);
  const double dlat_m = (feed.lat() - lat0) * 111320.0;
  // A degree of longitude shrinks with the cosine of the latitude; without that factor the
  // east-west part would come out too long.
  const double dlon_m = (feed.lon() - lon0) * 111320.0 * std::cos(lat0 * M_PI / 180);
  EXPECT_NEAR(std::hypot(dlat_m, dlon_m), 200.0, 2.0);

  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The terminal stays open, so no end of file marks the last sentence; 200 ms without data ends
  // the loop.
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got.find('\r'), std::string::npos);
  std::size_t rmc = 0;
  for (std::size_t pos = 0; (pos = got.find("$GPRMC,", pos)) != std::string::npos; ++pos) ++rmc;
  EXPECT_EQ(rmc, 11u);
  EXPECT_NE(got.find("\n\n$GPGGA,"), std::string::npos);

  feed.close();
  // symlink_status looks at the link itself. Following it would report a dangling link as absent
  // and hide a missed removal.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(SimGps, ClocksSetApartFromGpsTime) {
  testing_support::TempBoard board;
  sim::set_board_clocks_apart(board.root(), -3600);
  // The same offset is kept in milliseconds here and in seconds in the rtc file.
  EXPECT_EQ(board.read("/sys/clock"), "-3600000\n");
  EXPECT_EQ(board.read("/sys/rtc"), "-3600\n");
}

}  // namespace
