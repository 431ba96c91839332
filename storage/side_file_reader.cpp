/*
 * Parses two kinds of side file held in memory: binary accelerometer records of fixed size, and
 * text made of NMEA sentences behind bracketed time tags. Both readers clear the output first and
 * return -1 on damage, leaving in the output what they had accepted. The accelerometer reader
 * stops at the first bad record, while the GPS reader notes the problem and goes on at the next
 * line or tag. Its sentences are checked, split into fields and gathered into blocks, and whether
 * a block has a fix is decided only once the text has been read, as the answer needs more than one
 * sentence.
 */
#include "storage/side_file_reader.h"

#include <charconv>
#include <cstdio>

namespace {

// Each high byte is widened before its shift; promoted to a signed int instead, a byte of 0x80 or
// more shifted by 24 would reach the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The cast to a signed type brings back negative values: bytes FF 38 give -200.
std::int16_t be16s(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

// The file stores the bitwise complement of each 10-bit reading, so a stored
// value outside the 10-bit range cannot come from the accelerometer.
bool reading_of(std::int16_t stored, std::int16_t* reading) {
  // The complement of v is -v - 1, which maps -512..511 onto itself, so the stored value can be
  // tested before it is inverted. A stored -200 becomes 199.
  if (stored < -512 || stored > 511) return false;
  *reading = static_cast<std::int16_t>(~stored);
  return true;
}

std::string at_byte(std::size_t off) { return "at byte " + std::to_string(off); }

}  // namespace

int read_3gf(std::span<const std::uint8_t> data, Accel3gfFile* out) {
  *out = Accel3gfFile{};
  // Rounds down; a partial record at the end is dealt with after the loop.
  const std::size_t whole = data.size() / SIDE_3GF_RECORD_SIZE;
  out->records.reserve(whole);
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint8_t* p = data.data() + i * SIDE_3GF_RECORD_SIZE;
    Accel3gfRecord r{be32(p), 0, 0, 0};
    // The first bad axis ends the chain and leaves the later ones at 0, which does not matter
    // because such a record is never stored.
    const bool axes_ok = reading_of(be16s(p + 4), &r.x) && reading_of(be16s(p + 6), &r.y) &&
                         reading_of(be16s(p + 8), &r.z);
    std::string why;
    // The first record needs its own time test, since back() on the still empty list would be
    // undefined. Later times must rise strictly: 0, 10, 10 fails at the third record.
    if (!axes_ok) {
      why = "an axis value outside the accelerometer's 10-bit range";
    } else if (i == 0 && r.offset_ms != 0) {
      why = "a first record whose time is " + std::to_string(r.offset_ms) + " ms instead of 0";
    } else if (i > 0 && r.offset_ms <= out->records.back().offset_ms) {
      // Samples are written strictly in time order; zeros left by a cut
      // write land here too.
      why = "a time (" + std::to_string(r.offset_ms) + " ms) not after the record before (" +
            std::to_string(out->records.back().offset_ms) + " ms)";
    }
    // Only the first reason found is reported. Index 2 is named as record 3, with 2 records kept
    // before it.
    if (!why.empty()) {
      out->damaged = true;
      out->problem = i == 0 ? "not an accelerometer file of this camera: " + why
                            : "record " + std::to_string(i + 1) + " " + at_byte(i * SIDE_3GF_RECORD_SIZE) +
                                  " is not an accelerometer record (" + why + "); " + std::to_string(i) +
                                  " records before it kept";
      return -1;
    }
    out->records.push_back(r);
  }
  // Reached only when every whole record passed. Empty input has no remainder and returns 0 with
  // no records.
  const std::size_t rest = data.size() % SIDE_3GF_RECORD_SIZE;
  if (rest != 0) {
    out->damaged = true;
    out->problem = "cut off: the last " + std::to_string(rest) + " bytes are not a whole record (" +
                   std::to_string(whole) + " whole records kept)";
    return -1;
  }
  return 0;
}

// --- .gps --------------------------------------------------------------------

namespace {

// Longest sentence taken: NMEA allows 82 characters; receivers overrun a bit.
constexpr std::size_t kMaxSentence = 160;
// Digits of a time tag: a 64-bit millisecond count.
constexpr std::size_t kMaxTagDigits = 20;

bool all_digits(std::string_view s) {
  // An empty field is not a number, so a missing value fails here instead of reading as 0.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain decimal number ("12.5", "-3", "007.30"): no signs but a leading
// minus, no exponent, no "inf".
bool parse_decimal(std::string_view s, bool allow_minus, double* out) {
  // The form is checked by hand because from_chars alone would also take "inf" and "nan". The sign
  // is dropped only for this check; the conversion below reads all of s.
  std::string_view body = s;
  if (allow_minus && !body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  int dots = 0, digits = 0;
  for (char c : body) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass, "." and "1.2.3" do not.
  if (dots > 1 || digits == 0) return false;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool parse_int(std::string_view s, int* out) {
  // Six digits give at most 999999, which fits an int, so the conversion below cannot fail and its
  // result is not tested.
  if (!all_digits(s) || s.size() > 6) return false;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // From March on, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days in five months;
  // the integer division yields the days before the month.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// RMC time "hhmmss[.sss]" and date "ddmmyy" as UTC milliseconds.
bool nmea_utc(std::string_view time, std::string_view date, std::int64_t* out) {
  // The lengths are tested first, as two() and substr() below index without checks.
  if (time.size() < 6 || date.size() != 6 || !all_digits(date) || !all_digits(time.substr(0, 6))) return false;
  const auto two = [](std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  const int hh = two(time, 0), mi = two(time, 2), ss = two(time, 4);
  int ms = 0;
  if (time.size() > 6) {
    if (time[6] != '.' || time.size() == 7 || !all_digits(time.substr(7))) return false;
    const std::string_view frac = time.substr(7);
    // The fraction is padded or cut to three digits: ".5" is 500 ms and ".1234" is 123 ms.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  const int dd = two(date, 0), mo = two(date, 2), yy = two(date, 4);
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (hh > 23 || mi > 59 || ss > 60 || dd < 1 || dd > 31 || mo < 1 || mo > 12) return false;
  const std::int64_t days = days_from_civil(2000 + yy, mo, dd);
  *out = ((days * 24 + hh) * 60 + mi) * 60000 + static_cast<std::int64_t>(ss) * 1000 + ms;
  return true;
}

// Empty fields are kept so that positions stay right: "a,,b" gives three. The result has at least
// one element, even for empty input. The views point into s and must not outlive its text.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> f;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = s.find(',', at);
    if (comma == std::string_view::npos) {
      f.push_back(s.substr(at));
      return f;
    }
    f.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
}

// A sentence with fewer fields reads as if the rest were empty, which the parsers reject, so the
// matching has_ flags stay false.
std::string_view field(const std::vector<std::string_view>& f, std::size_t i) {
  return i < f.size() ? f[i] : std::string_view();
}

// Walks the text once, from tag to tag, and writes into out_. It copies neither the text nor the
// output, so both must outlive it.
class GpsReader {
 public:
  GpsReader(std::string_view text, GpsFile* out) : text_(text), out_(out) {}

  void run() {
    std::size_t pos = 0;
    const std::size_t n = text_.size();
    while (pos < n) {
      const char c = text_[pos];
      if (c == '\n' || c == '\r') {
        ++pos;
        continue;
      }
      std::uint64_t tag = 0;
      std::size_t after = 0;
      if (c != '[' || !read_tag(pos, &tag, &after)) {
        pos = skip_garbage(pos);
        continue;
      }
      // The sentence runs to the end of its line.
      std::size_t end = after;
      while (end < n && text_[end] != '\n' && text_[end] != '[') ++end;
      std::string_view sentence = text_.substr(after, end - after);
      while (!sentence.empty() && sentence.back() == '\r') sentence.remove_suffix(1);
      // A tag with nothing behind it is not counted as damage.
      if (sentence.empty() && (end == n || text_[end] == '\n')) {
        pos = end;  // a tag in front of an empty line
        continue;
      }
      // Without a newline the end of the sentence cannot be relied on, so it is dropped even if
      // its checksum would match.
      if (end == n) {
        problem(after, "the last sentence is cut off");
        ++out_->bad_sentences;
        break;
      }
      if (text_[end] == '[') {
        problem(after, "a sentence runs into the next time tag");
        ++out_->bad_sentences;
      } else {
        take_sentence(after, tag, sentence);
      }
      // Leaves pos on the newline or on the '[' that ended the sentence, so a tag that cut into a
      // line is still read as the start of the next one.
      pos = end;
    }
    if (out_->bad_sentences > 0 || out_->garbage_bytes > 0) out_->damaged = true;
    for (GpsBlock& b : out_->blocks) finish(&b);
  }

 private:
  void problem(std::size_t at, const std::string& what) {
    // Only the messages are capped; the counters that decide damaged go on counting.
    if (out_->problems.size() < GPS_READER_MAX_PROBLEMS) out_->problems.push_back(at_byte(at) + ": " + what);
  }

  bool read_tag(std::size_t pos, std::uint64_t* tag, std::size_t* after) const {
    const std::size_t close = text_.find(']', pos + 1);
    // The length is capped before parsing, but 20 digits can still exceed 64 bits; from_chars
    // reports that below.
    if (close == std::string_view::npos || close - pos - 1 > kMaxTagDigits) return false;
    const std::string_view digits = text_.substr(pos + 1, close - pos - 1);
    if (!all_digits(digits)) return false;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), *tag);
    if (r.ec != std::errc()) return false;
    *after = close + 1;
    return true;
  }

  // Skips text that is no tagged sentence, up to the next line or tag.
  std::size_t skip_garbage(std::size_t pos) {
    // Starts one past pos so that a '[' with a bad tag is stepped over; otherwise run() would meet
    // it again forever.
    std::size_t end = pos + 1;
    while (end < text_.size() && text_[end] != '\n' && text_[end] != '[') ++end;
    problem(pos, "text that is not a tagged NMEA sentence");
    out_->garbage_bytes += end - pos;
    return end;
  }

  // Checks a sentence's form and checksum; the part before "*hh" or "".
  std::string_view checked(std::size_t at, std::string_view s) {
    if (s.size() > kMaxSentence) {
      problem(at, "a sentence longer than " + std::to_string(kMaxSentence) + " characters");
      return {};
    }
    if (s.size() < 7 || s[0] != '$') {
      problem(at, "a line that is not an NMEA sentence");
      return {};
    }
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        problem(at, "a sentence with characters NMEA does not use");
        return {};
      }
    }
    const std::size_t star = s.rfind('*');
    if (star == std::string_view::npos) return s;  // sentences without a checksum are allowed
    // Exactly two hex digits must end the sentence. The length test comes first and keeps both
    // index accesses in range.
    if (star + 3 != s.size() || hex_digit(s[star + 1]) < 0 || hex_digit(s[star + 2]) < 0) {
      problem(at, "a sentence with a malformed checksum");
      return {};
    }
    unsigned sum = 0;
    // The sum is the XOR of the characters between '$' and '*', both left out: "$ABC*40" matches,
    // as 41 ^ 42 ^ 43 is 40 in hex.
    for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
    const unsigned want = static_cast<unsigned>(hex_digit(s[star + 1]) * 16 + hex_digit(s[star + 2]));
    if (sum != want) {
      problem(at, "a sentence whose checksum does not match");
      return {};
    }
    // Never empty, since s starts with '$'; an empty result therefore always means rejected.
    return s.substr(0, star);
  }

  void take_sentence(std::size_t at, std::uint64_t tag, std::string_view raw) {
    // Counts rejected sentences too, but not those run() drops as cut off or run together.
    ++out_->sentences;
    const std::string_view s = checked(at, raw);
    if (s.empty()) {
      ++out_->bad_sentences;
      return;
    }
    const std::vector<std::string_view> f = split_fields(s);
    const std::string_view name = f[0];
    // "$GPRMC", "$GNRMC", ...: a talker of two letters and the type.
    const std::string_view type = name.size() == 6 ? name.substr(3) : std::string_view();
    // A block begins at its RMC sentence; its other sentences share its tag.
    if (out_->blocks.empty() || type == "RMC" || out_->blocks.back().tag_ms != tag ||
        (type == "GGA" && out_->blocks.back().has_gga)) {
      // With equal tags, RMC, GGA, RMC still makes two blocks, and so does a second GGA.
      out_->blocks.emplace_back();
      out_->blocks.back().tag_ms = tag;
    }
    GpsBlock& b = out_->blocks.back();
    if (type == "RMC" && !b.has_rmc) {
      b.has_rmc = true;
      const std::string_view st = field(f, 2);
      // Anything but a single character becomes 0, which finish() does not accept as valid.
      b.status = st.size() == 1 ? st[0] : 0;
      double lat = 0, lon = 0;
      // Both halves are parsed into locals first, so the block never gets a latitude without its
      // longitude.
      if (nmea_degrees(field(f, 3), field(f, 4), false, &lat) && nmea_degrees(field(f, 5), field(f, 6), true, &lon)) {
        b.has_position = true;
        b.latitude = lat;
        b.longitude = lon;
      }
      b.has_speed = parse_decimal(field(f, 7), false, &b.speed_knots);
      b.has_course = parse_decimal(field(f, 8), false, &b.course_deg) && b.course_deg < 360.0;
      b.has_utc = nmea_utc(field(f, 1), field(f, 9), &b.utc_ms);
    } else if (type == "GGA" && !b.has_gga) {
      b.has_gga = true;
      // -1 marks an unreadable count, as 0 is a value the field can hold.
      if (!parse_int(field(f, 6), &b.quality)) b.quality = -1;
      if (!parse_int(field(f, 7), &b.satellites)) b.satellites = -1;
      b.has_hdop = parse_decimal(field(f, 8), false, &b.hdop);
      b.has_altitude = parse_decimal(field(f, 9), true, &b.altitude_m);
      double lat = 0, lon = 0;
      // The GGA position only fills in when the RMC sentence gave none.
      if (!b.has_position && nmea_degrees(field(f, 2), field(f, 3), false, &lat) &&
          nmea_degrees(field(f, 4), field(f, 5), true, &lon)) {
        b.has_position = true;
        b.latitude = lat;
        b.longitude = lon;
      }
    } else if (type == "GSA" && b.gsa_mode == 0) {
      int mode = 0;
      // 0 stands for not read yet, so the first valid mode stays and later GSA sentences of the
      // block are ignored.
      if (parse_int(field(f, 2), &mode) && mode >= 1 && mode <= 3) b.gsa_mode = mode;
    }
  }

  static void finish(GpsBlock* b) {
    // Both sentences are needed: a block with status A and quality 1 but HDOP 3.6, or without a
    // GGA, has no fix.
    b->fix = b->has_rmc && b->has_gga && b->status == 'A' && (b->quality == 1 || b->quality == 2) && b->has_hdop &&
             b->hdop <= 3.5;
  }

  std::string_view text_;
  GpsFile* out_;
};

}  // namespace

bool nmea_degrees(std::string_view value, std::string_view hemisphere, bool longitude, double* out) {
  const std::size_t deg_digits = longitude ? 3 : 2;
  const std::size_t dot = value.find('.');
  const std::size_t int_len = dot == std::string_view::npos ? value.size() : dot;
  // The digits before the dot must fill the degrees and two minute digits exactly, so leading
  // zeros are required. This also keeps the substr and from_chars ranges below inside value.
  if (int_len != deg_digits + 2 || hemisphere.size() != 1) return false;
  const char h = hemisphere[0];
  if (longitude ? (h != 'E' && h != 'W') : (h != 'N' && h != 'S')) return false;
  if (!all_digits(value.substr(0, deg_digits))) return false;
  double minutes = 0;
  if (!parse_decimal(value.substr(deg_digits), false, &minutes) || minutes >= 60.0) return false;
  int degrees = 0;
  std::from_chars(value.data(), value.data() + deg_digits, degrees);
  // "3730.0" with N is 37 + 30 / 60 = 37.5; with S it becomes -37.5.
  const double v = degrees + minutes / 60.0;
  // The limit itself passes: "9000.0" is 90 degrees, "9000.1" is rejected.
  if (v > (longitude ? 180.0 : 90.0)) return false;
  *out = (h == 'S' || h == 'W') ? -v : v;
  return true;
}

int read_gps(std::string_view text, GpsFile* out) {
  *out = GpsFile{};
  GpsReader(text, out).run();
  return out->damaged ? -1 : 0;
}
