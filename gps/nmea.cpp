#include "gps/nmea.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view kRmc = "$GPRMC,";
constexpr std::string_view kGga = "$GPGGA";

// The sentence starting at pos: up to its line feed or the end of the text.
std::string_view line_at(std::string_view text, std::size_t pos) {
  const std::size_t lf = text.find('\n', pos);
  return text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
}

// Position just after the k-th comma of a sentence, or npos.
std::size_t after_comma(std::string_view line, int k) {
  std::size_t pos = 0;
  for (int i = 0; i < k; ++i) {
    const std::size_t c = line.find(',', pos);
    if (c == std::string_view::npos) return std::string_view::npos;
    pos = c + 1;
  }
  return pos;
}

// A field character, as opposed to a separator or the end of the sentence:
// the markers never turn one field into two or two into one.
bool field_char(char c) { return c != ',' && c != '*' && c != '\n' && c != '\r' && c != '\0'; }

// The decimal number at the start of text, read as atof reads it (0 when
// there is none), from a bounded copy.
double leading_number(std::string_view text) {
  char buf[32];
  const std::size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

std::size_t nmea_next_rmc(std::string_view text) {
  if (text.size() < 2) return std::string_view::npos;
  return text.find("$GPRMC", 1);
}

void NmeaCutter::append(const char* data, std::size_t n) {
  if (n > kCapacity - 1) {
    // Only the newest text of an oversized read can ever form a block.
    data += n - (kCapacity - 1);
    n = kCapacity - 1;
  }
  if (len_ + n > kCapacity - 1) drop_front(len_ + n - (kCapacity - 1));
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  buf_[len_] = '\0';
}

void NmeaCutter::drop_front(std::size_t n) {
  if (n >= len_) {
    clear();
    return;
  }
  std::memmove(buf_, buf_ + n, len_ - n);
  len_ -= n;
  buf_[len_] = '\0';
}

char isvalid_gps_data(std::string_view input) {
  const std::size_t g = input.find("\n$GPGGA");
  if (g == std::string_view::npos) return 0;
  const std::string_view gga = line_at(input, g + 1);
  const std::size_t q = after_comma(gga, 6);
  if (q == std::string_view::npos || q >= gga.size() || (gga[q] != '1' && gga[q] != '2')) return 0;
  const std::size_t h = after_comma(gga, 8);
  if (h == std::string_view::npos || gga.size() - h < 2) return 0;
  std::string_view hdop = gga.substr(h);
  hdop = hdop.substr(0, hdop.find(','));
  if (leading_number(hdop) > 3.5) return 0;

  const std::size_t r = input.find(kRmc);
  if (r == std::string_view::npos) return 0;
  const std::string_view rmc = line_at(input, r);
  const std::size_t s = after_comma(rmc, 2);
  if (s == std::string_view::npos || s >= rmc.size() || rmc[s] != 'A') return 0;
  return 1;
}

int Get_gps_data(std::string_view input, int index, char* output, std::size_t cap) {
  static constexpr int kPiece[] = {1, 9, 7, 3, 4, 5, 6};
  if (output == nullptr || cap == 0) return -1;
  output[0] = '\0';
  if (index < 0 || index >= static_cast<int>(sizeof kPiece / sizeof kPiece[0])) return -1;
  const std::size_t r = input.find(kRmc);
  if (r == std::string_view::npos) return -1;
  std::string_view rest = line_at(input, r);
  // Split at commas; a run of commas is one separator, as strtok reads it.
  int piece = 0;
  while (!rest.empty()) {
    const std::size_t skip = rest.find_first_not_of(',');
    if (skip == std::string_view::npos) break;
    rest.remove_prefix(skip);
    const std::size_t end = rest.find(',');
    const std::string_view field = rest.substr(0, end);
    if (piece == kPiece[index]) {
      if (field.size() >= cap) return -1;
      std::memcpy(output, field.data(), field.size());
      output[field.size()] = '\0';
      return 0;
    }
    ++piece;
    rest.remove_prefix(field.size());
  }
  return -1;
}

std::size_t nmea_mark_position(std::string_view text, int index) {
  std::size_t start = std::string_view::npos;
  int comma = 0;
  switch (index) {
    case 0:
      start = text.find(kGga);
      comma = 6;
      break;
    case 1:
      start = text.find(kGga);
      comma = 8;
      break;
    case 2:
      start = text.find(kRmc);
      comma = 2;
      break;
    default:
      return std::string_view::npos;
  }
  if (start == std::string_view::npos) return std::string_view::npos;
  const std::string_view line = line_at(text, start);
  const std::size_t at = after_comma(line, comma);
  if (at == std::string_view::npos || at >= line.size() || !field_char(line[at])) return std::string_view::npos;
  // The HDOP's first digit is marked only when a second character follows it.
  if (index == 1 && line.size() - at < 2) return std::string_view::npos;
  return start + at;
}

int Set_gps_data(char* input, std::size_t len, int index, char modify) {
  if (input == nullptr) return 0;
  const std::size_t at = nmea_mark_position(std::string_view(input, len), index);
  if (at != std::string_view::npos) input[at] = modify;
  return 0;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The checksum "*hh" at star, the last '*' of a line ending at end (no line
// feed included): its value, or -1 when it is no two hex digits ending the line.
int stated_sum(std::string_view text, std::size_t star, std::size_t end) {
  if (end - star != 3) return -1;
  const int hi = hex_value(text[star + 1]);
  const int lo = hex_value(text[star + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

NmeaChecksum nmea_checksum(std::string_view sentence) {
  const std::size_t lf = sentence.find('\n');
  if (lf != std::string_view::npos) sentence = sentence.substr(0, lf);
  const std::size_t star = sentence.rfind('*');
  if (sentence.empty() || sentence[0] != '$' || star == std::string_view::npos) return NmeaChecksum::None;
  const int want = stated_sum(sentence, star, sentence.size());
  if (want < 0) return NmeaChecksum::Bad;
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  return static_cast<int>(sum) == want ? NmeaChecksum::Good : NmeaChecksum::Bad;
}

unsigned nmea_hide_bad_sentences(char* data, std::size_t len) {
  if (data == nullptr) return 0;
  const std::string_view text(data, len);
  unsigned hidden = 0;
  std::size_t begin = 0;
  while (begin < len) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = len;
    const std::size_t star = text.substr(begin, end - begin).rfind('*');
    if (star != std::string_view::npos) {
      const std::size_t s = begin + star;
      const int want = stated_sum(text, s, end);
      // Every '$' before the star starts a sentence that runs to the line's
      // end; walking left from the star, sum is the XOR of what lies between.
      unsigned sum = 0;
      for (std::size_t p = s; p > begin;) {
        --p;
        const unsigned char c = static_cast<unsigned char>(data[p]);
        if (c == '$' && (want < 0 || static_cast<int>(sum) != want)) {
          data[p] = '#';
          ++hidden;
        }
        sum ^= c;
      }
    }
    begin = end + 1;
  }
  return hidden;
}

namespace {

// Appends to a bounded, always terminated buffer.
class Out {
 public:
  Out(char* data, std::size_t cap) : data_(data), cap_(cap) {
    if (cap_ > 0) data_[0] = '\0';
  }
  std::size_t room() const { return cap_ == 0 ? 0 : cap_ - 1 - len_; }
  bool fits(std::size_t n) const { return n <= room(); }
  void put(std::string_view s) {
    const std::size_t n = s.size() < room() ? s.size() : room();
    std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
    if (cap_ > 0) data_[len_] = '\0';
  }
  std::size_t size() const { return len_; }

 private:
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

}  // namespace

std::size_t inserttime(char* data, std::size_t cap, std::string_view input, std::string_view tag) {
  Out out(data, cap);
  const std::size_t n = input.size();
  const bool end_lflf = n > 2 && input[n - 1] == '\n' && input[n - 2] == '\n';
  if (n > 1 && input[0] == '\n' && input[1] == '\n') {
    out.put("\n\n");
    out.put(tag);
    if (n == 2) return out.size();
  } else if (n > 1 && input[0] == '\n') {
    out.put("\n");
    out.put(tag);
  } else if (n == 1 && input[0] == '\n') {
    out.put("\n");
    out.put(tag);
    return out.size();
  }
  // The closing line feeds keep their room whatever else is left out.
  const std::size_t reserve = end_lflf ? 2 : 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < n) {
    if (input[pos] == '\n') {
      ++pos;
      continue;
    }
    std::size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = n;
    const std::string_view piece = input.substr(pos, end - pos);
    const std::size_t need = (first ? 0 : 2 + tag.size()) + piece.size() + reserve;
    if (!out.fits(need)) break;
    if (!first) {
      out.put("\n\n");
      out.put(tag);
    }
    out.put(piece);
    first = false;
    pos = end;
  }
  if (end_lflf) out.put("\n\n");
  return out.size();
}
