/*
 * Plays a GPS receiver on a pseudo-terminal: a position moved by dead reckoning is turned into
 * NMEA text and written to the master end, while a reader opens the other end through a link under
 * the board root. Opening comes first, since a step without a terminal does nothing, not even move
 * the position. A step advances the route by the monotonic clock but decides from UTC when to
 * send. A pending garble request alters the finished text of the next second sent.
 */
#include "sim/gps_feed.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "sim/board.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr double kTurnDegPerSecond = 0.3;  // a long, gentle curve

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut to 255 characters, so a sentence must fit with its frame or it loses its
  // checksum.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : (static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1));
}

// ddmm.mmmm (latitude) or dddmm.mmmm (longitude) and the hemisphere letter.
std::string angle(double deg, int deg_digits) {
  // The sign is dropped here and the caller adds the letter: 37.5665 gives 37 and 0.5665 * 60,
  // printed as 3733.9900.
  const double a = std::fabs(deg);
  int d = static_cast<int>(a);
  double m = (a - d) * 60.0;
  if (m >= 59.99995) {  // would print as 60.0000
    m = 0;
    ++d;
  }
  return format("%0*d%07.4f", deg_digits, d, m);
}

}  // namespace

std::string nmea_sentence(const std::string& body) {
  unsigned char sum = 0;
  // XOR over the body alone; "$" and "*" are not part of the sum.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return format("$%s*%02X", body.c_str(), sum);
}

double kmh_to_knots(double kmh) {
  if (kmh <= 0) return 0;
  // 60 km/h is 32.3974 knots; 32.397 would convert back to 59.999 and truncate to 59, while 32.398
  // gives 60.001. The 1e-6 keeps rounding noise from lifting an exact thousandth by one.
  return std::ceil(kmh / 1.852 * 1000.0 - 1e-6) / 1000.0;
}

std::string nmea_sentences(const GpsFix& f) {
  const std::time_t secs = static_cast<std::time_t>(f.utc_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const std::string hms = format("%02d%02d%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(f.utc_ms % 1000));
  const std::string date = format("%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  std::string out;
  const auto add = [&](const std::string& body) { out += nmea_sentence(body) + "\r\n"; };
  if (f.valid) {
    const std::string lat = angle(f.lat, 2) + (f.lat >= 0 ? ",N" : ",S");
    const std::string lon = angle(f.lon, 3) + (f.lon >= 0 ? ",E" : ",W");
    add("GPRMC," + hms + ",A," + lat + "," + lon + "," + format("%.3f,%.1f", kmh_to_knots(f.speed_kmh), f.course_deg) +
        "," + date + ",,,A");
    // The satellite data is fixed and must agree across sentences: the count 08 here, eight
    // numbers in GSA, and the same eight split four and four over two GSV.
    add("GPGGA," + hms + "," + lat + "," + lon + ",1,08,0.9,35.0,M,18.5,M,,");
    add("GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5");
    add("GPGSV,2,1,08,04,45,078,42,05,31,301,40,09,18,156,38,12,67,220,45");
    add("GPGSV,2,2,08,24,12,040,35,25,54,110,44,29,23,280,39,31,08,330,31");
  } else {
    // The empty fields keep their commas, so the date is still the ninth field, where
    // garble_sentences looks for it.
    add("GPRMC," + hms + ",V,,,,,,," + date + ",,,N");
    add("GPGGA," + hms + ",,,,,0,00,,,M,,M,,");
    add("GPGSA,A,1,,,,,,,,,,,,,,,");
    add("GPGSV,1,1,00");
  }
  return out;
}

std::string garble_sentences(const std::string& sentences) {
  std::string out = sentences;
  std::size_t start = 0;
  while ((start = out.find('$', start)) != std::string::npos) {
    const std::size_t star = out.find('*', start);
    if (star == std::string::npos) break;
    std::size_t at = std::string::npos;
    if (out.compare(start, 7, "$GPRMC,") == 0) {
      // The date is the ninth field: ddmmyy; its fifth digit is the year's tens.
      std::size_t field = start;
      for (int i = 0; i < 9 && field != std::string::npos && field < star; ++i) field = out.find(',', field + 1);
      // field is now the comma before the date, so field + 5 is its fifth digit; the test makes
      // sure all six digits lie before the star.
      if (field != std::string::npos && field + 7 <= star) at = field + 5;
    }
    if (at == std::string::npos) {
      for (std::size_t i = star; i > start + 1; --i) {
        if (std::isdigit(static_cast<unsigned char>(out[i - 1]))) {
          at = i - 1;
          break;
        }
      }
    }
    if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(out[at]))) {
      // Adding 7 modulo 10 always yields a different digit and keeps the length: 2 becomes 9, 5
      // becomes 2.
      out[at] = static_cast<char>('0' + (out[at] - '0' + 7) % 10);
    }
    start = star;
  }
  return out;
}

GpsFeed::~GpsFeed() { close(); }

bool GpsFeed::open(const std::string& root, std::string* error) {
  close();
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) {
    *error = std::string("cannot create the GPS terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    *error = std::string("cannot set up the GPS terminal: ") + std::strerror(errno);
    ::close(m);
    return false;
  }
  // Until the recorder sets its port up the line neither echoes nor waits
  // for whole lines; a receiver talking to nobody must not stall the board.
  const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    struct termios t {};
    if (::tcgetattr(s, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(s, TCSANOW, &t);
    }
    ::close(s);
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  std::error_code ec;
  const fs::path link = fs::path(root) / "dev/tts/0";
  fs::create_directories(link.parent_path(), ec);
  // A link left in a reused board folder would make create_symlink fail.
  fs::remove(link, ec);
  fs::create_symlink(name, link, ec);
  // Holds the result of create_symlink alone, which also fails if the folder could not be made.
  if (ec) {
    *error = "cannot link " + link.string() + ": " + ec.message();
    ::close(m);
    return false;
  }
  // Members are set after the last step that can fail, so a failed open leaves the feed closed.
  master_ = m;
  link_ = link.string();
  last_mono_ = 0;
  last_second_ = 0;
  return true;
}

void GpsFeed::close() {
  if (!link_.empty()) {
    std::error_code ec;
    fs::remove(link_, ec);
    link_.clear();
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

void GpsFeed::advance(double seconds, double speed_kmh) {
  if (seconds <= 0 || speed_kmh <= 0) return;
  const double metres = speed_kmh / 3.6 * seconds;
  const double rad = course_ * M_PI / 180.0;
  lat_ += metres * std::cos(rad) / kMetresPerDegree;
  const double c = std::cos(lat_ * M_PI / 180.0);
  // A degree of longitude shrinks with the cosine of the latitude, to about 88 km at 37.5665; the
  // test avoids dividing by nearly zero at a pole.
  if (c > 1e-6) lon_ += metres * std::sin(rad) / (kMetresPerDegree * c);
  if (lat_ > 89.9) lat_ = 89.9;
  if (lat_ < -89.9) lat_ = -89.9;
  if (lon_ > 180) lon_ -= 360;
  if (lon_ < -180) lon_ += 360;
  // Turned after the move, so each step is a straight piece on the old course. At 0.3 degrees a
  // second the circle closes in 1200 s, about 20 km at a steady 60 km/h.
  course_ = std::fmod(course_ + kTurnDegPerSecond * seconds, 360.0);
}

bool GpsFeed::step(std::uint64_t mono_ms, std::uint64_t utc_ms, double speed_kmh, bool powered) {
  if (master_ < 0) return false;
  // The time since the last call is driven at the speed given then, not the new one; the first
  // step after opening just sets the starting time.
  if (last_mono_ != 0 && mono_ms > last_mono_) advance(static_cast<double>(mono_ms - last_mono_) / 1000.0, speed_);
  last_mono_ = mono_ms;
  speed_ = speed_kmh;

  char scratch[512];
  // The master is non-blocking, so read fails once the input is empty and the loop ends.
  while (::read(master_, scratch, sizeof scratch) > 0) {
  }

  const std::uint64_t second = utc_ms / 1000;
  if (second == last_second_) return false;
  // Marked as handled before the power check, so a receiver switched on mid-second starts with the
  // next one.
  last_second_ = second;
  if (!powered) return false;
  GpsFix f;
  f.utc_ms = second * 1000;
  f.lat = lat_;
  f.lon = lon_;
  f.speed_kmh = speed_;
  f.course_deg = course_;
  f.valid = fix_ok_;
  const bool garbled = garble_;
  // Cleared only here, past the power check, so a request made while the receiver is off waits for
  // the next second sent.
  garble_ = false;
  const std::string text = garbled ? garble_sentences(nmea_sentences(f)) : nmea_sentences(f);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nobody reads the line: this second is lost, as on a real port
    done += static_cast<std::size_t>(n);
  }
  ++sent_;
  return garbled;
}

void set_board_clocks_apart(const std::string& root, std::int64_t seconds) {
  // The two files differ in unit: -90 seconds is written as -90000 milliseconds here and as -90 in
  // sys/rtc.
  write_text(root + "/sys/clock", std::to_string(seconds * 1000) + "\n");
  write_text(root + "/sys/rtc", std::to_string(seconds) + "\n");
}

}  // namespace sim
