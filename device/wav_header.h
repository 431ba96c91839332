// The WAV header walk of the prompt player: RIFF/WAVE, chunks up to "fmt "
// and then up to "data". Everything it reads comes from a file on NAND, so
// every length is bounded by what was actually read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

enum class WavSampleFormat { U8, S16_LE, S24_3LE, S24_LE, S32_LE };

struct WavParams {
  WavSampleFormat format = WavSampleFormat::U8;
  unsigned channels = 1;
  unsigned rate = 8000;
};

// Where the player's bytes come from (a file; a buffer in tests and fuzzing).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // As read(2): bytes read, 0 at the end, -1 on error (errno set).
  virtual ssize_t read(void* buf, std::size_t n) = 0;
};

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ssize_t read(void* buf, std::size_t n) override;

 private:
  int fd_;
};

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ssize_t read(void* buf, std::size_t n) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Reads n bytes unless the end comes first or an error occurs: the count
// read, or -1 on an error before anything was read.
ssize_t safe_read(ByteReader& in, void* buf, std::size_t n);

// Bytes to play when no "data" chunk lowers it: 2^63 - 1.
inline constexpr std::int64_t kPlayAll = INT64_MAX;
// Largest "data" length taken as the count.
inline constexpr std::uint32_t kMaxDataLength = 0x7FFFFFFD;

// What the speaker's codec plays; a header outside these is damaged.
inline constexpr unsigned kWavMinChannels = 1;
inline constexpr unsigned kWavMaxChannels = 2;
inline constexpr unsigned kWavMinRate = 8000;
inline constexpr unsigned kWavMaxRate = 48000;

enum class WavCheck {
  Playable,  // a WAV file the player plays with its own parameters
  NotWav,    // no header the player can use: played as raw audio with the defaults
  Damaged,   // a RIFF/WAVE header whose channel count or rate is out of range:
             // its sizes cannot be trusted, nothing of it is played
};

// Walks the header. `head` holds the first bytes of the file (24 read by
// the player); further bytes come from `in`. When Playable, fills *params,
// lowers *count to the "data" length and puts the bytes read beyond the
// "data" header into *data (played first). Otherwise prints why.
WavCheck test_wavefile(ByteReader& in, const std::uint8_t* head, std::size_t head_len, WavParams* params,
                       std::int64_t* count, std::vector<std::uint8_t>* data);

// Bits of one sample of the format as the device holds it.
unsigned wav_physical_bits(WavSampleFormat f);

// The bytes of `frames` frames of `channels` samples of `bits` each (a
// period, the player's buffer): false when the product does not fit in
// kMaxPeriodBytes.
inline constexpr std::size_t kMaxPeriodBytes = std::size_t{1} << 20;
bool wav_frames_bytes(std::uint64_t frames, unsigned channels, unsigned bits, std::size_t* bytes);
