// The NMEA text of one GPS block (one second of receiver output, starting at
// its "$GPRMC" sentence): the block cutter that turns the serial stream into
// blocks, the field readers of the fix evaluation, the in-place markers and
// the time tagging of the stored text.
//
// Everything here takes the text with its length and never reads or writes
// outside it: the text comes from a serial port, and a receiver (or a cable)
// can send anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Collects serial text and cuts it into blocks at "$GPRMC". Bounded: the
// buffer keeps at most kCapacity - 1 characters, and when a read would pass
// that the oldest text goes first (a block is lost, never memory).
class NmeaCutter {
 public:
  static constexpr std::size_t kCapacity = 2048;
  // Text without "$GPRMC" longer than this is cut at its last line feed.
  static constexpr std::size_t kGarbageLimit = 600;

  // Appends the bytes and calls on_block(const char* text, std::size_t len)
  // for every block that is complete.
  template <typename F>
  void feed(const char* data, std::size_t n, F&& on_block) {
    append(data, n);
    cut(on_block);
  }
  void clear() {
    len_ = 0;
    buf_[0] = '\0';
  }
  std::string_view pending() const { return {buf_, len_}; }

 private:
  void append(const char* data, std::size_t n);
  void drop_front(std::size_t n);
  template <typename F>
  void cut(F& on_block);

  char buf_[kCapacity] = {};
  std::size_t len_ = 0;
};

// Position of "$GPRMC" in the buffer searched from its second character on,
// or npos.
std::size_t nmea_next_rmc(std::string_view text);

template <typename F>
void NmeaCutter::cut(F& on_block) {
  if (nmea_next_rmc(pending()) == std::string_view::npos && len_ > 0 && len_ - 1 > kGarbageLimit) {
    const std::size_t lf = pending().rfind('\n');
    if (lf == std::string_view::npos || lf == 0) {
      clear();
    } else {
      on_block(static_cast<const char*>(buf_), lf);
      drop_front(lf);
    }
  }
  for (std::size_t at; (at = nmea_next_rmc(pending())) != std::string_view::npos;) {
    on_block(static_cast<const char*>(buf_), at);
    drop_front(at);
  }
}

// 1 when the block holds a valid fix: a GGA sentence after the first line
// with fix quality 1 or 2 and HDOP at most 3.5, and an RMC sentence with
// status 'A'. Else 0.
char isvalid_gps_data(std::string_view input);

// Copies a field of the block's "$GPRMC," sentence into output (cap bytes,
// terminated): index 0 time, 1 date, 2 speed in knots, 3 latitude, 4 N/S,
// 5 longitude, 6 E/W, counted over the non-empty fields. 0, or -1 when there
// is no such sentence, too few fields, or the field does not fit.
int Get_gps_data(std::string_view input, int index, char* output, std::size_t cap);

// Overwrites one character of the block in place: index 0 the GGA fix
// quality, 1 the first digit of the GGA HDOP, 2 the RMC status. Nothing
// happens when the sentence or the field is missing. Always 0.
int Set_gps_data(char* input, std::size_t len, int index, char modify);
// Where Set_gps_data(index) writes in this text, or npos.
std::size_t nmea_mark_position(std::string_view input, int index);

// What the "*hh" at the end of a sentence says of it: the sentence runs from
// its '$' to the end of its line.
enum class NmeaChecksum {
  None,  // no '*': a receiver that sends none, taken as it is
  Good,  // the two hex digits are the XOR of the characters between '$' and '*'
  Bad,   // they are not, or they are no two hex digits ending the line
};
NmeaChecksum nmea_checksum(std::string_view sentence);

// Makes every sentence of the text whose checksum is Bad unrecognisable to
// the readers above (its '$' becomes '#'), in place; positions stay as they
// were. One flipped character on the line would otherwise reach the clock
// or the speed alert. Returns the number of sentences hidden.
unsigned nmea_hide_bad_sentences(char* text, std::size_t len);

// Builds the tagged text of a block into data (cap bytes, terminated): the
// tag in front of every sentence but the first, every sentence followed by
// two line feeds as the port delivers them. Only whole sentences go in;
// what does not fit is left out. Returns the length of data.
std::size_t inserttime(char* data, std::size_t cap, std::string_view input, std::string_view tag);
