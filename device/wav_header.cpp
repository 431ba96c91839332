/*
 * Walks a RIFF/WAVE header from a byte stream and gives the player the sample format, the length
 * and any sound bytes already read. The walk goes through a cursor that starts on the caller's
 * first bytes and fetches more only on demand, using a read loop that joins short reads. The
 * stream is never rewound, so what the cursor still holds at the end has to be played before the
 * rest of the stream. Separate helpers turn a format and a frame count into bounded buffer sizes.
 */
#include "device/wav_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

ssize_t FdReader::read(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t MemoryReader::read(void* buf, std::size_t n) {
  // pos_ never passes size_, so this cannot wrap; at the end it is 0, and so is the result.
  const std::size_t left = size_ - pos_;
  const std::size_t k = n < left ? n : left;
  if (k > 0) std::memcpy(buf, data_ + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

ssize_t safe_read(ByteReader& in, void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  while (done < n) {
    const ssize_t r = in.read(p + done, n - done);
    // Bytes already read win over the error: the caller sees a short count, and -1 comes only when
    // nothing was read.
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

namespace {

// Built byte by byte, so neither the host's byte order nor alignment matters: 44 AC 00 00 (hex)
// gives 44100.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Chunk lengths are padded to an even number of bytes.
std::uint64_t padded(std::uint32_t len) { return (static_cast<std::uint64_t>(len) + 1) & ~std::uint64_t{1}; }

void complain(const char* what) { std::printf("%s: %s\n", what, std::strerror(errno)); }

// A read position over the bytes of the file seen so far. Only the bytes not
// yet consumed are kept, so the buffer stays as small as the largest piece
// looked at (a chunk header or the 16 bytes of "fmt ").
class Cursor {
 public:
  Cursor(ByteReader& in, const std::uint8_t* head, std::size_t len) : in_(in), buf_(head, head + len) {}

  // At least n unconsumed bytes; false when the file ends first.
  bool ensure(std::size_t n) {
    if (buf_.size() - pos_ >= n) return true;
    // Consumed bytes are dropped and the buffer may move, so a pointer from at() is not valid
    // after this.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    const std::size_t have = buf_.size();
    buf_.resize(n);
    // Reads just what is lacking: of a 24-byte head, 4 bytes remain after the RIFF and "fmt "
    // headers, so asking for 16 reads 12.
    const ssize_t r = safe_read(in_, buf_.data() + have, n - have);
    // Cut back to what really arrived, so that zeros from the resize never pass for file data.
    buf_.resize(have + (r > 0 ? static_cast<std::size_t>(r) : 0));
    return buf_.size() >= n;
  }
  const std::uint8_t* at() const { return buf_.data() + pos_; }
  // The caller must have had ensure() confirm at least n bytes.
  void advance(std::size_t n) { pos_ += n; }

  // Skips n bytes, reading past the buffer when needed; false at the end.
  bool skip(std::uint64_t n) {
    const std::size_t here = buf_.size() - pos_;
    if (n <= here) {
      pos_ += static_cast<std::size_t>(n);
      return true;
    }
    n -= here;
    // The buffered bytes are all part of the skipped stretch; the remainder is read and thrown
    // away, as the stream may not be seekable.
    buf_.clear();
    pos_ = 0;
    std::uint8_t scratch[4096];
    while (n > 0) {
      const std::size_t k = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
      const ssize_t r = safe_read(in_, scratch, k);
      if (r <= 0) return false;
      n -= static_cast<std::uint64_t>(r);
      // A short count means the end or an error came first: bytes are still owed, so the result is
      // false.
      if (static_cast<std::size_t>(r) < k) return n == 0;
    }
    return true;
  }
  // The unconsumed bytes.
  void take_rest(std::vector<std::uint8_t>* out) {
    out->assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  }

 private:
  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kFmtMin = 16;

}  // namespace

// The outputs are written only in the last lines, once every test has passed, so a rejected file
// leaves the caller's defaults as they were.
WavCheck test_wavefile(ByteReader& in, const std::uint8_t* head, std::size_t head_len, WavParams* params,
                       std::int64_t* count, std::vector<std::uint8_t>* data) {
  Cursor c(in, head, head_len);
  if (!c.ensure(12) || std::memcmp(c.at(), "RIFF", 4) != 0 || std::memcmp(c.at() + 8, "WAVE", 4) != 0) {
    return WavCheck::NotWav;
  }
  c.advance(12);

  // Chunks up to "fmt ".
  std::uint32_t len = 0;
  for (;;) {
    if (!c.ensure(kChunkHeader)) {
      complain("read error");
      return WavCheck::NotWav;
    }
    const bool fmt = std::memcmp(c.at(), "fmt ", 4) == 0;
    // Taken before advance(), which moves at() past the header.
    len = le32(c.at() + 4);
    c.advance(kChunkHeader);
    if (fmt) break;
    // The length is widened to 64 bits: 5 skips 6 bytes, and 0xFFFFFFFF skips 2^32 instead of
    // wrapping to 0.
    if (!c.skip(padded(len))) {
      complain("read error");
      return WavCheck::NotWav;
    }
  }
  if (len < kFmtMin) {
    complain("unknown length of 'fmt ' chunk");
    return WavCheck::NotWav;
  }
  if (!c.ensure(kFmtMin)) {
    complain("read error");
    return WavCheck::NotWav;
  }
  // Points into the cursor's buffer, so all fields are read before the skip below. The 16 bytes
  // are not consumed, which lets that skip take the full chunk length from its start.
  const std::uint8_t* f = c.at();
  if (le16(f) != 1) {
    complain("can't play not PCM-coded WAVE-files");
    return WavCheck::NotWav;
  }
  const unsigned channels = le16(f + 2);
  // Tested before anything else uses it: the channel count is a divisor further down.
  if (channels == 0) {
    complain("can't play WAVE-files");
    return WavCheck::Damaged;
  }
  const unsigned rate = le32(f + 4);
  // A prompt the codec cannot play is a damaged file: its channel count and
  // rate would size the player's buffers (65535 channels of 32-bit samples
  // at 192 kHz ask for gigabytes).
  if (channels > kWavMaxChannels || rate < kWavMinRate || rate > kWavMaxRate) {
    std::printf("can't play WAVE-files with %u channels at %u Hz\n", channels, rate);
    return WavCheck::Damaged;
  }
  const unsigned align = le16(f + 12);
  const unsigned bits = le16(f + 14);
  WavSampleFormat format;
  switch (bits) {
    case 8: format = WavSampleFormat::U8; break;
    case 16: format = WavSampleFormat::S16_LE; break;
    case 24:
      // The bytes per sample tell the two 24-bit layouts apart: for stereo, an align of 6 means 3
      // packed bytes and 8 means 4-byte containers.
      if (align / channels == 3) {
        format = WavSampleFormat::S24_3LE;
      } else if (align / channels == 4) {
        format = WavSampleFormat::S24_LE;
      } else {
        complain(" can't play WAVE-files");
        return WavCheck::NotWav;
      }
      break;
    case 32: format = WavSampleFormat::S32_LE; break;
    default: complain(" can't play WAVE-files"); return WavCheck::NotWav;
  }
  if (!c.skip(padded(len))) {
    complain("read error");
    return WavCheck::NotWav;
  }

  // Chunks up to "data".
  for (;;) {
    if (!c.ensure(kChunkHeader)) {
      complain("read error");
      return WavCheck::NotWav;
    }
    const bool is_data = std::memcmp(c.at(), "data", 4) == 0;
    len = le32(c.at() + 4);
    c.advance(kChunkHeader);
    if (is_data) break;
    if (!c.skip(padded(len))) {
      complain("read error");
      return WavCheck::NotWav;
    }
  }
  // Only ever lowers the count: a length of 1000 replaces kPlayAll, while 0xFFFFFFFF is above
  // kMaxDataLength and leaves the file to play to its end.
  if (static_cast<std::int64_t>(len) < *count && len <= kMaxDataLength) *count = len;
  params->format = format;
  params->channels = channels;
  params->rate = rate;
  // Empty after a 24-byte head, since the cursor never reads ahead; a head reaching past the
  // "data" header leaves sound here.
  c.take_rest(data);
  return WavCheck::Playable;
}

unsigned wav_physical_bits(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::U8: return 8;
    case WavSampleFormat::S16_LE: return 16;
    case WavSampleFormat::S24_3LE: return 24;
    // 24 significant bits held in a 32-bit word, hence not 24.
    case WavSampleFormat::S24_LE: return 32;
    case WavSampleFormat::S32_LE: return 32;
  }
  return 8;
}

bool wav_frames_bytes(std::uint64_t frames, unsigned channels, unsigned bits, std::size_t* bytes) {
  std::uint64_t frame_bits = 0, total_bits = 0;
  // Both products are checked before use. For 1024 frames of 2 channels at 16 bits: 32 bits a
  // frame, 32768 in all, 4096 bytes.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(channels), static_cast<std::uint64_t>(bits), &frame_bits) ||
      __builtin_mul_overflow(frames, frame_bits, &total_bits)) {
    return false;
  }
  const std::uint64_t n = total_bits / 8;
  // On either failure *bytes keeps its old value, so the result must be tested first.
  if (n > kMaxPeriodBytes) return false;
  *bytes = static_cast<std::size_t>(n);
  return true;
}
