// The board's GPS receiver: a pseudo-terminal linked as dev/tts/0 into which
// NMEA sentences (RMC, GGA, GSA, GSV, CR LF endings) are written once a
// second along a route that follows the scenario's speed. GPS time is the
// PC's own UTC time, so a board clock set apart from it has something for the
// recorder to correct.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// One second of receiver output.
struct GpsFix {
  std::uint64_t utc_ms = 0;  // the second the sentences describe
  double lat = 0;            // degrees, north positive
  double lon = 0;            // degrees, east positive
  double speed_kmh = 0;
  double course_deg = 0;
  bool valid = true;  // a fix; false: the receiver searches (status V, quality 0)
};

// The sentences of one second, each ending in CR LF.
std::string nmea_sentences(const GpsFix& fix);
// The same second as a bad line delivers it: one character of every
// sentence changed (in RMC the tens of the year, so 2024 reads 2094; in the
// others the last digit before the checksum), the checksums as they were.
std::string garble_sentences(const std::string& sentences);
// "$" + body + "*" + the checksum of body, two upper-case hex digits.
std::string nmea_sentence(const std::string& body);
// Speed in knots written so that the recorder's truncated km/h is the
// scenario's whole km/h (knots rounded up at the third decimal).
double kmh_to_knots(double kmh);

// Default start of the route (Seoul), inside the area Korean firmware accepts.
inline constexpr double kDefaultLat = 37.5665;
inline constexpr double kDefaultLon = 126.9780;

class GpsFeed {
 public:
  GpsFeed() = default;
  ~GpsFeed();
  GpsFeed(const GpsFeed&) = delete;
  GpsFeed& operator=(const GpsFeed&) = delete;

  // Creates the pseudo-terminal and links its device as <root>/dev/tts/0.
  bool open(const std::string& root, std::string* error);
  // Removes the link and closes the terminal.
  void close();

  void set_position(double lat, double lon) {
    lat_ = lat;
    lon_ = lon;
  }
  void set_fix(bool ok) { fix_ok_ = ok; }
  // The next second sent is garbled (garble_sentences).
  void garble_next() { garble_ = true; }
  bool fix() const { return fix_ok_; }
  double lat() const { return lat_; }
  double lon() const { return lon_; }

  // Moves along the route at speed_kmh up to mono_ms and, at every new UTC
  // second while the receiver is powered (the recorder's pin 24), writes
  // that second's sentences. Reads and drops whatever the terminal sends back.
  // True when the second it sent was garbled.
  bool step(std::uint64_t mono_ms, std::uint64_t utc_ms, double speed_kmh, bool powered = true);

  // Sentences written so far (for the summary).
  unsigned long seconds_sent() const { return sent_; }

 private:
  void advance(double seconds, double speed_kmh);

  int master_ = -1;
  std::string link_;
  double lat_ = kDefaultLat;
  double lon_ = kDefaultLon;
  double course_ = 60.0;
  double speed_ = 0;
  bool fix_ok_ = true;
  bool garble_ = false;
  std::uint64_t last_mono_ = 0;
  std::uint64_t last_second_ = 0;
  unsigned long sent_ = 0;
};

// Sets the board's system clock (sys/clock) and battery clock (sys/rtc)
// seconds apart from the PC's clock (GPS time): negative = behind.
void set_board_clocks_apart(const std::string& root, std::int64_t seconds);

}  // namespace sim
