// The MP4 writer byte for byte, the card write-error handling, the write
// helpers and the card remount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/mp4_recover.h"
#include "record/mp4_writer.h"
#include "storage/card_error.h"
#include "storage/sd_remount.h"
#include "support/temp_board.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds expected file bytes independently of the writer: values appended in
// order, box sizes computed from what is inside them.
struct B {
  Bytes v;
  // Keeps only the low eight bits, so the wider helpers can pass a shifted value without masking
  // it.
  B& u8(std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // High byte first: u16(0x1234) appends 0x12 and then 0x34. u32 and u64 split their value in
  // halves and end up here, so the big-endian order is decided in this one place.
  B& u16(std::uint32_t x) { return u8(x >> 8).u8(x); }
  B& u32(std::uint32_t x) { return u16(x >> 16).u16(x); }
  B& u64(std::uint64_t x) { return u32(static_cast<std::uint32_t>(x >> 32)).u32(static_cast<std::uint32_t>(x)); }
  B& str(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  B& raw(const Bytes& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  B& zeros(std::size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
  // The identity transform as nine words. The first two ones are 16.16 fixed point (0x00010000),
  // while the last is 2.30 (0x40000000).
  B& matrix() { return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000); }
};

// The size field counts its own four bytes and the four of the type. A payload of 8 bytes
// therefore gives a box of 16 with 16 in its first word. The type must be four characters long, or
// the size no longer fits.
Bytes box(const char* type, const Bytes& payload) {
  B b;
  b.u32(static_cast<std::uint32_t>(8 + payload.size())).str(type).raw(payload);
  return b.v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Does no range check: the caller must know that off + 3 lies inside the buffer.
std::uint32_t be32(const Bytes& b, std::size_t off) {
  return (static_cast<std::uint32_t>(b[off]) << 24) | (static_cast<std::uint32_t>(b[off + 1]) << 16) |
         (static_cast<std::uint32_t>(b[off + 2]) << 8) | b[off + 3];
}

// Opens the file by path with a descriptor of its own, so the writer's file position is not
// disturbed. A file that can't be opened gives the same empty result as one of zero length.
Bytes read_file(const std::string& path) {
  Bytes out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::uint8_t buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// Sets TZ for the life of the object and puts the old value back.
class ScopedTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new zone.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells a TZ that was unset from one that was set to an empty string, since the two are put back
  // differently.
  bool had_ = false;
  std::string old_;
};

// 2024-01-31 12:00:00.250 UTC.
std::uint64_t utc_noon_ms() {
  // timegm reads the fields as UTC whatever TZ says. That matters because the fixture computes its
  // start time while it is constructed, before a test body sets its zone.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000 + 250;
}

// The low five bits of the first byte give NAL type 7 here and 8 for the PPS below. The three
// bytes after 0x67 come back in the expected avcC box as profile, compatibility and level.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1F, 0xAB};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
constexpr std::uint64_t kClockMs = 1706702400000ULL;  // the close happens "now"
// MP4 times count seconds from 1904, and 2082844800 is the distance from there to 1970. The sum is
// 3789547200, which still fits in 32 unsigned bits.
constexpr std::uint32_t kCtime = static_cast<std::uint32_t>(kClockMs / 1000 + 2082844800ULL);

// n must be at least 1, because the first byte is overwritten with the NAL header. 0x65 & 0x1F is
// 5, an IDR slice, which the writer takes as an I-frame. The fill holds no zeros, so no start code
// can appear in the data.
Bytes idr(std::size_t n, std::uint8_t fill = 0x11) {
  Bytes b(n, fill);
  b[0] = 0x65;
  return b;
}
// Like idr, but 0x41 & 0x1F is 1, a slice of a non-IDR picture.
Bytes pslice(std::size_t n, std::uint8_t fill = 0x22) {
  Bytes b(n, fill);
  b[0] = 0x41;
  return b;
}
Bytes aac(std::size_t n, std::uint8_t fill = 0x33) { return Bytes(n, fill); }

// Holds one writer instance and one output file on a temporary board. A test calls setup() for the
// streams and the file, feeds samples with push(), and compares what file() reads back from disk.
// The manual clock makes the creation times in the closing boxes predictable.
class Mp4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    closeapp_flag = 0;
    platform::set_clock(&clock_);
    path_ = board_.path("/mnt/mmc/Torvanix/Record/20240131_210000_N.mp4");
  }
  // Also runs after a failed assertion, so hooks a test left installed don't leak into the next
  // one. The clock is a member of the fixture, so the global pointer to it has to be dropped
  // before the fixture is destroyed.
  void TearDown() override {
    ML_MP4_DeleteStreams(&inst_);
    if (inst_.curr_fp >= 0) ::close(inst_.curr_fp);
    platform::set_clock(nullptr);
    card_io_set_ops(nullptr);
    card_error_set_remount(nullptr);
    closeapp_flag = 0;
  }

  // Streams as the recording thread sets them up; audio when asked.
  void setup(bool audio, std::uint32_t max_record_time = 190) {
    // Decides the size of the sample tables: 32 video and 10 audio samples per unit, so the
    // default 190 gives 6080 and 1900.
    inst_.unMaxRecordTime = max_record_time;
    inst_.mp4_settings.firmware_ver = 1.5;
    // Four bytes take the terminating zero along with "ENG".
    std::memcpy(inst_.mp4_settings.firmware_lang, "ENG", 4);
    inst_.mp4_settings.aud_enable = audio;
    // A failed ASSERT in a helper only returns from the helper. The test that called it goes on
    // running with the failure recorded.
    ASSERT_EQ(0, ML_MP4_SetStream(&inst_, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1920, 1080, 0, 0, 0, 66, 1, 0, 30));
    if (audio) {
      ASSERT_EQ(0, ML_MP4_SetStream(&inst_, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 2, 0, 0, 30));
    }
    open_file();
  }
  // Puts the per-file state back to the beginning, so it also serves to start a second file on the
  // same streams. It does not close a descriptor that is still open; the caller does that first.
  void open_file() {
    inst_.curr_fp = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(inst_.curr_fp, 0);
    inst_.unOffset = 0;
    inst_.bFirstIFrame = 0;
    inst_.video_start_time = t0_;
    inst_.sps_len = static_cast<std::uint32_t>(kSps.size());
    inst_.pps_len = static_cast<std::uint32_t>(kPps.size());
    std::memcpy(inst_.sps_data, kSps.data(), kSps.size());
    std::memcpy(inst_.pps_data, kPps.data(), kPps.size());
  }
  // rel_ms counts from t0_, while the writer is given absolute milliseconds. The writer's result
  // is passed on unchanged so that tests can tell a refusal from a failure.
  int push(std::uint16_t sid, const Bytes& data, std::uint64_t rel_ms) {
    return ML_MP4_PushSample(&inst_, sid, data.data(), static_cast<std::uint32_t>(data.size()), t0_ + rel_ms);
  }
  Bytes file() const { return read_file(path_); }

  // The header the writer must produce for the streams set up (layout of
  // the file format, built field by field).
  Bytes expected_header(bool audio, std::uint64_t sttm_value) const {
    // The text has 45 characters. C adds the 4-byte size and the closing zero, which makes 50. V
    // is 24 fixed bytes plus 5 of SPS and 4 of PPS, 33 in all. A is 24 with audio and 0 without.
    const std::string text = "Copyright (c) Halvireon VK4210-FHD v1.500 ENG";
    const std::uint32_t C = static_cast<std::uint32_t>(text.size()) + 5;
    const std::uint32_t V = 24 + static_cast<std::uint32_t>(kSps.size() + kPps.size());
    const std::uint32_t A = audio ? 24 : 0;
    B h;
    h.u32(24).str("ftyp").str("mp42").u32(1).str("mp42").str("mp42");
    // 32 is the free box's own 8-byte header, the 16 bytes of sttm and the 8-byte header of qnrh.
    // With audio the size is 50 + 33 + 24 + 32 = 139.
    h.u32(C + V + A + 32).str("free");
    h.u32(C).str(text).u8(0);
    h.u32(16).str("sttm").u64(sttm_value);
    h.u32(8 + V + A).str("qnrh");
    h.u32(V).str("qnvi").u16(1).str("avc1").u16(1920).u16(1080).u16(2);
    h.u16(static_cast<std::uint32_t>(kSps.size())).raw(kSps).u16(static_cast<std::uint32_t>(kPps.size())).raw(kPps);
    if (audio) h.u32(24).str("qnso").u16(2).str("mp4a").u16(1).u16(16).u32(8000).u16(0);
    // The mdat size is still 0 at this point, because the length is known only when the file is
    // closed. The moov test checks the value that replaces it.
    h.u32(0).str("mdat");
    return h.v;
  }

  testing_support::TempBoard board_;
  platform::ManualClock clock_{kClockMs};
  ML_MP4_INST inst_;
  std::string path_;
  std::uint64_t t0_ = utc_noon_ms();
};

TEST(Mp4Bytes, BigEndianStoresAndNullBuffers) {
  std::uint8_t b[8] = {};
  SetUINT16(b, 0x1234);
  EXPECT_EQ(0x12, b[0]);
  EXPECT_EQ(0x34, b[1]);
  SetUINT32(b, 0xA1B2C3D4);
  EXPECT_EQ(Bytes({0xA1, 0xB2, 0xC3, 0xD4}), Bytes(b, b + 4));
  SetUINT64(b, 0x0102030405060708ULL);
  EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(b, b + 8));
  // These three pass by returning at all: a null buffer has to be ignored, not written through.
  SetUINT16(nullptr, 1);
  SetUINT32(nullptr, 1);
  SetUINT64(nullptr, 1);
}

TEST(Mp4Bytes, CopyrightTextAndAudioConfig) {
  char text[128];
  const std::size_t n = ML_MP4_CopyrightText(text, sizeof text, 1.5, "ENG");
  EXPECT_EQ(45u, n);
  EXPECT_STREQ("Copyright (c) Halvireon VK4210-FHD v1.500 ENG", text);
  // An unterminated four-byte language uses three characters; absurd
  // versions from a damaged version file stay short.
  const char lang[4] = {'K', 'o', 'r', 'X'};
  // A version far out of range comes out as 0.000, and the fourth language byte, 'X', must not
  // show up in the text.
  ML_MP4_CopyrightText(text, sizeof text, 1e300, lang);
  EXPECT_STREQ("Copyright (c) Halvireon VK4210-FHD v0.000 Kor", text);
  // The result is the number of characters stored, 9 in a buffer of 10. It is not the length the
  // full text would need, as snprintf would report.
  EXPECT_EQ(9u, ML_MP4_CopyrightText(text, 10, 1.5, "ENG"));

  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint8_t b0, b1;
  };
  // The two bytes pack five bits of object type (2), four of rate index and four of channel count,
  // then three zero bits. For 8000 Hz mono the index is 11, so the bits are 00010 1011 0001 000,
  // which is 0x15 0x88.
  const Case cases[] = {
      {8000, 1, 0x15, 0x88}, {48000, 2, 0x11, 0x90}, {44100, 2, 0x12, 0x10},
      {22050, 1, 0x13, 0x88}, {96000, 1, 0x10, 0x08}, {12345, 1, 0x17, 0x88},  // unlisted rate: index 15
  };
  for (const Case& c : cases) {
    std::uint8_t asc[2];
    ML_MP4_AudioSpecificConfig(c.rate, c.channels, asc);
    EXPECT_EQ(c.b0, asc[0]) << c.rate;
    EXPECT_EQ(c.b1, asc[1]) << c.rate;
  }
}

TEST_F(Mp4WriterTest, HeaderWithAudioAndStartTimeInLocalZone) {
  ScopedTz tz("KST-9");  // UTC+9 all year, with or without the zone database
  setup(true);
  const Bytes frame = idr(100);
  ASSERT_EQ(0, push(VIDEO_STREAM, frame, 0));
  // sttm holds local wall time, so nine hours are added to the UTC start: 9 * 3600 * 1000 =
  // 32400000 ms.
  const Bytes expect = expected_header(true, t0_ + 32400000ULL);
  const Bytes got = file();
  ASSERT_GE(got.size(), expect.size());
  // Only the front of the file is compared, since the first sample already follows the header.
  EXPECT_EQ(expect, Bytes(got.begin(), got.begin() + static_cast<long>(expect.size())));
  // C = 50, V = 33, A = 24: H = C + V + A + 56.
  EXPECT_EQ(50u, be32(got, 32));
  // The offset points at the mdat header: 50 + 33 + 24 + 56 = 163, where 56 is the 24-byte ftyp
  // box plus the 32 fixed bytes of free.
  EXPECT_EQ(163u, inst_.unMDATStartOffset);
  EXPECT_EQ(1u, inst_.bFirstIFrame);
}

TEST_F(Mp4WriterTest, HeaderWithoutAudioHasNoQnso) {
  ScopedTz tz("UTC");
  setup(false);
  ASSERT_EQ(0, push(VIDEO_STREAM, idr(10), 0));
  const Bytes expect = expected_header(false, t0_);
  const Bytes got = file();
  EXPECT_EQ(expect, Bytes(got.begin(), got.begin() + static_cast<long>(expect.size())));
  EXPECT_EQ(50u + 33u + 32u, be32(got, 24));  // free size C + V + 32
}

TEST_F(Mp4WriterTest, RecordsSamplesAndDropRules) {
  ScopedTz tz("UTC");
  setup(true);
  // Nothing before the first I-frame: neither audio nor P-frames.
  EXPECT_EQ(0, push(AUDIO_STREAM, aac(9), 0));
  // Dropping a sample returns 0, the same as storing it. Only the file size and the flag checked
  // below show that nothing was written, not even the header.
  EXPECT_EQ(0, push(VIDEO_STREAM, pslice(30), 0));
  EXPECT_EQ(0u, file().size());
  EXPECT_EQ(0u, inst_.bFirstIFrame);

  const Bytes frame = idr(37);
  // The first I-frame sets the zero point. Pushed at 5 ms, it is stored with time 0, and the
  // samples pushed later at 55 and 38 ms get 50 and 33.
  ASSERT_EQ(0, push(VIDEO_STREAM, frame, 5));
  const std::uint32_t H = inst_.unMDATStartOffset;
  // 8 is the mdat header. 20 is the 16-byte record header plus the 4-byte length that stands in
  // front of the NAL unit.
  EXPECT_EQ(H + 8 + 20 + 37, inst_.unOffset);  // 20 + n per H.264 frame
  // Audio earlier than the first sample is dropped even after the header.
  EXPECT_EQ(0, push(AUDIO_STREAM, aac(9), 4));
  ASSERT_EQ(0, push(AUDIO_STREAM, aac(9), 55));
  ASSERT_EQ(0, push(VIDEO_STREAM, pslice(12), 38));
  // bStop drops everything.
  inst_.bStop = 1;
  EXPECT_EQ(0, push(VIDEO_STREAM, pslice(12), 71));
  inst_.bStop = 0;
  // Unknown stream, closed file: failures.
  EXPECT_EQ(-1, push(7, pslice(12), 71));

  B e;
  // A record is stream number, I-frame flag, relative time, stored size and a zero word, 16 bytes
  // in all, followed by the data. The video size includes the length prefix, 4 + 37 = 41. Audio
  // has no prefix, so its 9 bytes stay 9. Records stand in order of arrival, which is why time 50
  // comes before time 33.
  e.u16(1).u16(1).u32(0).u32(41).u32(0).u32(37).raw(frame);  // first sample: I-frame at relative time 0
  e.u16(2).u16(0).u32(50).u32(9).u32(0).raw(aac(9));
  e.u16(1).u16(0).u32(33).u32(16).u32(0).u32(12).raw(pslice(12));
  const Bytes got = file();
  // Equal sizes prove that the dropped and refused samples left no bytes behind.
  ASSERT_EQ(H + 8 + e.v.size(), got.size());
  EXPECT_EQ(e.v, Bytes(got.begin() + H + 8, got.end()));
  EXPECT_EQ(t0_ + 5, inst_.ulRecordStartTime);
}

TEST_F(Mp4WriterTest, AnnexBFrameGetsLengthsInPlaceOfStartCodes) {
  ScopedTz tz("UTC");
  setup(false);
  // A whole access unit as an encoder emits it: SPS, PPS, IDR slice.
  const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  ASSERT_EQ(0, push(VIDEO_STREAM, au, 0));
  B e;
  // The stored size is the sum over the three units, each with a 4-byte length: 8 + 6 + 7 = 21.
  // Two units came with a four-byte start code and the last with a three-byte one, and both forms
  // are replaced by a 4-byte length.
  e.u16(1).u16(1).u32(0).u32(4 + 4 + 4 + 2 + 4 + 3).u32(0);
  e.u32(4).u8(0x67).u8(0x42).u8(0x00).u8(0x1F);
  e.u32(2).u8(0x68).u8(0xCE);
  e.u32(3).u8(0x65).u8(0x88).u8(0x84);  // the trailing zero belongs to no NAL unit
  const Bytes got = file();
  const std::uint32_t H = inst_.unMDATStartOffset;
  EXPECT_EQ(e.v, Bytes(got.begin() + H + 8, got.end()));
}

// Video at 0, 33, 66, 100, 133 ms (I-frames first and fourth), audio from
// 50 ms every 128 ms; the whole moov is compared. Every sample lasts until
// the next one of its track, the last video frame as long as the one before,
// the last AAC frame 1024 samples at 8 kHz; the sound starts 50 ms into the
// file (an empty edit), and avcC states what the SPS states.
TEST_F(Mp4WriterTest, MoovByteForByte) {
  ScopedTz tz("UTC");
  setup(true);
  // stored is what the file holds for the sample: the data plus 4 for video, the bare data for
  // audio. It is written out by hand so that the expectation doesn't lean on the writer.
  struct Push {
    std::uint16_t sid;
    Bytes data;
    std::uint32_t rel;
    std::uint32_t stored;
  };
  const std::vector<Push> pushes = {
      {VIDEO_STREAM, idr(40), 0, 44},     {VIDEO_STREAM, pslice(21), 33, 25}, {AUDIO_STREAM, aac(11), 50, 11},
      {VIDEO_STREAM, pslice(22), 66, 26}, {VIDEO_STREAM, idr(41), 100, 45},   {VIDEO_STREAM, pslice(23), 133, 27},
      {AUDIO_STREAM, aac(12), 178, 12},   {AUDIO_STREAM, aac(13), 306, 13},
  };
  for (const Push& p : pushes) ASSERT_EQ(0, push(p.sid, p.data, p.rel));
  const std::uint32_t H = inst_.unMDATStartOffset;
  // Walks the records to work out the chunk offsets, which point past the 16-byte record header.
  // With H = 163 the first sample is at 163 + 8 + 16 = 187. Its record ends at 231, so the second
  // sample is at 247.
  std::uint32_t off = H + 8;
  std::vector<std::uint32_t> voff, vsize, aoff, asize;
  for (const Push& p : pushes) {
    (p.sid == VIDEO_STREAM ? voff : aoff).push_back(off + 16);
    (p.sid == VIDEO_STREAM ? vsize : asize).push_back(p.stored);
    off += 16 + p.stored;
  }
  const std::uint32_t moov_start = off;
  ASSERT_EQ(moov_start, inst_.unOffset);
  ASSERT_EQ(0, WriteMoovBox(&inst_));

  const std::uint32_t ct = kCtime;
  auto table = [](const std::vector<std::uint32_t>& v) {
    B b;
    for (std::uint32_t x : v) b.u32(x);
    return b.v;
  };
  // Each sample is a chunk of its own, so the table has one entry per sample: chunk k, one sample,
  // description 1.
  auto stsc = [](std::size_t n) {
    B b;
    b.u32(0).u32(static_cast<std::uint32_t>(n));
    for (std::uint32_t k = 1; k <= n; ++k) b.u32(k).u32(1).u32(1);
    return box("stsc", b.v);
  };
  // Flag 1 on the url entry says that the media is in this same file, so no location string
  // follows. Both tracks share this box.
  const Bytes dinf = box("dinf", box("dref", cat({B().u32(0).u32(1).v, box("url ", B().u32(1).v)})));

  // Video trak.
  const Bytes avcc = box("avcC", B().u8(1).u8(0x42).u8(0x00).u8(0x1F).u8(0xFF).u8(0xE1).u16(5).raw(kSps).u8(1).u16(4).raw(kPps).v);
  // In the avcC box nested here, the low two bits of 0xFF are 3, which means length fields of 4
  // bytes and so must match the prefix in front of the stored units. The low five bits of 0xE1
  // count one SPS. 0x00480000 is 72 dpi in 16.16, and 0xFFFF stands for no colour table.
  const Bytes avc1 = box("avc1", cat({B().zeros(6).u16(1).zeros(16).u16(1920).u16(1080).u32(0x00480000).u32(0x00480000)
                                          .u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF).v,
                                      avcc}));
  const Bytes vstsd = box("stsd", cat({B().u32(0).u32(1).v, avc1}));
  EXPECT_EQ(121u + 5 + 4, vstsd.size());
  // The video times differ by 33, 33, 34 and 33, and the last frame repeats the 33 before it.
  // Equal neighbours merge into runs: 2 of 33, 1 of 34, 2 of 33. They cover all five samples and
  // add up to 166 ms.
  const Bytes vstts = box("stts", B().u32(0).u32(3).u32(2).u32(33).u32(1).u32(34).u32(2).u32(33).v);
  const Bytes vstsz = box("stsz", cat({B().u32(0).u32(0).u32(5).v, table(vsize)}));
  const Bytes vstco = box("stco", cat({B().u32(0).u32(5).v, table(voff)}));
  // Sample numbers start at 1, so the I-frames at 0 and 100 ms are samples 1 and 4.
  const Bytes vstss = box("stss", B().u32(0).u32(2).u32(1).u32(4).v);
  const Bytes vstbl = box("stbl", cat({vstsd, vstts, vstsz, vstco, stsc(5), vstss}));
  const Bytes vmhd = box("vmhd", B().u32(1).u16(0).zeros(6).v);
  const Bytes vminf = box("minf", cat({vmhd, dinf, vstbl}));
  const Bytes vhdlr = box("hdlr", B().u32(0).u32(0).str("vide").zeros(12).str("Halvireon Video Media Handler").v);
  EXPECT_EQ(61u, vhdlr.size());
  // The timescale is 1000, so durations are in milliseconds: 133 + 33 = 166. 0x15C7 is the
  // language "eng", packed as three letters of five bits.
  const Bytes vmdhd = box("mdhd", B().u32(0).u32(ct).u32(ct).u32(1000).u32(166).u16(0x15C7).u16(0).v);
  const Bytes vmdia = box("mdia", cat({vmdhd, vhdlr, vminf}));
  const Bytes vtkhd = box("tkhd", B().u32(1).u32(ct).u32(ct).u32(1).u32(0).u32(166).zeros(8).u16(0).u16(0).u16(0).u16(0)
                                      .matrix().u32(1920u << 16).u32(1080u << 16).v);
  EXPECT_EQ(92u, vtkhd.size());
  const Bytes vtrak = box("trak", cat({vtkhd, vmdia}));

  // Audio trak.
  const Bytes esds = box("esds", B().u32(0).u8(0x03).u8(0x19).u16(0).u8(0).u8(0x04).u8(0x11).u8(0x40).u8(0x15)
                                     .u8(0).u16(0).u32(0).u32(0).u8(0x05).u8(0x02).u8(0x15).u8(0x88).u8(0x06).u8(0x01)
                                     .u8(0x02).v);
  // The outer descriptor announces 0x19 = 25 bytes: 3 of its own, 19 for the decoder descriptor
  // with its header and 3 for the last one. With its 2-byte header, the version word and the box
  // header that makes 39. The pair 0x15 0x88 inside is the audio configuration for 8000 Hz mono.
  EXPECT_EQ(39u, esds.size());
  const Bytes mp4a = box("mp4a", cat({B().zeros(6).u16(1).zeros(8).u16(1).u16(16).u16(0).u16(0).u32(8000u << 16).v, esds}));
  const Bytes astsd = box("stsd", cat({B().u32(0).u32(1).v, mp4a}));
  EXPECT_EQ(91u, astsd.size());
  // The gaps are 178 - 50 = 128 and 306 - 178 = 128. The last frame's 1024 samples at 8 kHz also
  // last 128 ms, so a single run covers all three.
  const Bytes astts = box("stts", B().u32(0).u32(1).u32(3).u32(128).v);
  const Bytes astsz = box("stsz", cat({B().u32(0).u32(0).u32(3).v, table(asize)}));
  const Bytes astco = box("stco", cat({B().u32(0).u32(3).v, table(aoff)}));
  const Bytes astbl = box("stbl", cat({astsd, astts, astsz, astco, stsc(3)}));
  const Bytes smhd = box("smhd", B().u32(1).u16(0).u16(0).v);
  const Bytes aminf = box("minf", cat({smhd, dinf, astbl}));
  const Bytes ahdlr = box("hdlr", B().u32(0).u32(0).str("soun").zeros(12).str("Halvireon Sound Media Handler").v);
  EXPECT_EQ(61u, ahdlr.size());
  const Bytes amdhd = box("mdhd", B().u32(0).u32(ct).u32(ct).u32(1000).u32(384).u16(0x15C7).u16(0).v);
  const Bytes amdia = box("mdia", cat({amdhd, ahdlr, aminf}));
  // The track duration includes the silent lead-in, 50 + 384 = 434, whereas the media duration in
  // mdhd is only 384. The volume 0x0100 is 1.0 in 8.8 fixed point.
  const Bytes atkhd = box("tkhd", B().u32(1).u32(ct).u32(ct).u32(2).u32(0).u32(434).zeros(8).u16(0).u16(0).u16(0x0100)
                                      .u16(0).matrix().u32(0).u32(0).v);
  // The first edit lasts 50 ms with media time -1, which plays nothing. The second plays 384 ms
  // from the start of the media at rate 1.0. Without the first one the sound would start 50 ms too
  // early against the picture.
  const Bytes aedts = box("edts", box("elst", B().u32(0).u32(2).u32(50).u32(0xFFFFFFFF).u32(0x00010000)
                                                  .u32(384).u32(0).u32(0x00010000).v));
  const Bytes atrak = box("trak", cat({atkhd, aedts, amdia}));

  // The movie lasts as long as its longer track, here the audio with 434 against 166.
  const Bytes mvhd = box("mvhd", B().u32(0).u32(ct).u32(ct).u32(1000).u32(434).u32(0x00010000).u16(0x0100).zeros(10)
                                     .matrix().zeros(24).u32(3).v);
  EXPECT_EQ(108u, mvhd.size());
  const Bytes moov = box("moov", cat({mvhd, vtrak, atrak}));

  const Bytes got = file();
  // The exact size also shows that nothing follows the moov box.
  ASSERT_EQ(moov_start + moov.size(), got.size());
  EXPECT_EQ(moov, Bytes(got.begin() + moov_start, got.end()));
  // mdat size = distance from the mdat header to the moov header.
  EXPECT_EQ(moov_start - H, be32(got, H));
  EXPECT_EQ(got.size(), inst_.unOffset);

  // The tracks rewind for the next file.
  EXPECT_EQ(0, ML_MP4_RewindTrak(inst_.pVideoTrak, true));
  // The flag is true for the video trak, the one that has an stss table.
  EXPECT_EQ(0, ML_MP4_RewindTrak(inst_.pAudioTrak, false));
  // A rewind empties the tables but keeps their capacity, so the next file needs no new
  // allocation.
  EXPECT_EQ(0u, inst_.pVideoTrak->unSampleNumber);
  EXPECT_EQ(0u, inst_.pVideoTrak->STTS_Buffer.pHead->unOffset);
  EXPECT_EQ(6080u, inst_.pVideoTrak->unCapacity);
  EXPECT_EQ(1900u, inst_.pAudioTrak->unCapacity);
}

TEST_F(Mp4WriterTest, AudioDisabledWritesOnlyTheVideoTrak) {
  ScopedTz tz("UTC");
  setup(false);
  ASSERT_EQ(0, push(VIDEO_STREAM, idr(20), 0));
  ASSERT_EQ(0, push(VIDEO_STREAM, pslice(20), 33));
  const std::uint32_t moov_start = inst_.unOffset;
  ASSERT_EQ(0, WriteMoovBox(&inst_));
  const Bytes got = file();
  const Bytes moov(got.begin() + moov_start, got.end());
  ASSERT_GE(moov.size(), 8u + 108u + 8u);
  EXPECT_EQ(moov.size(), be32(moov, 0));
  // The next track ID is the last word of the 108-byte mvhd, at offset 104, behind the 8-byte moov
  // header. It stays 3 even with a single track.
  EXPECT_EQ(3u, be32(moov, 8 + 104));                        // mvhd: next track ID 3
  EXPECT_EQ(moov.size() - 8 - 108, be32(moov, 8 + 108));     // one trak fills the rest
  EXPECT_EQ(0, std::memcmp(moov.data() + 8 + 108 + 4, "trak", 4));
  EXPECT_EQ(std::string::npos, std::string(moov.begin(), moov.end()).find("soun"));
}

// A single sample, or samples sharing one time, still get their stts entry:
// the table must cover as many samples as stsz lists. A lone video frame
// lasts one frame at the nominal rate (30 per second).
TEST_F(Mp4WriterTest, SingleSampleStillHasItsTimeEntry) {
  ScopedTz tz("UTC");
  // Audio is set up but never fed, so the same file also shows what an empty audio trak looks
  // like.
  setup(true);
  ASSERT_EQ(0, push(VIDEO_STREAM, idr(20), 0));
  const std::uint32_t moov_start = inst_.unOffset;
  ASSERT_EQ(0, WriteMoovBox(&inst_));
  const Bytes got = file();
  const std::string s(got.begin() + moov_start, got.end());
  // The first match belongs to the video trak, which is written before the audio one. The box
  // starts four bytes ahead of its type, so the first entry's count is at +16 and its duration at
  // +20. The duration is 1000 / 30 = 33.
  const std::size_t stts = s.find("stts");
  ASSERT_NE(std::string::npos, stts);
  const std::size_t at = moov_start + stts - 4;
  EXPECT_EQ(24u, be32(got, at));  // one entry
  EXPECT_EQ(1u, be32(got, at + 16));
  EXPECT_EQ(33u, be32(got, at + 20));
  // The audio trak is empty: no sample-to-chunk entry that names chunk 0.
  const std::size_t last_stsc = s.rfind("stsc");
  // 16 bytes are the box header, the version word and an entry count, with no entry behind them.
  EXPECT_EQ(16u, be32(got, moov_start + last_stsc - 4));
}

TEST_F(Mp4WriterTest, FullTablesRefuseTheSampleAndTheFileStaysConsistent) {
  ScopedTz tz("UTC");
  setup(true, 1);  // 32 video and 10 audio samples
  ASSERT_EQ(0, push(VIDEO_STREAM, idr(30), 0));
  for (std::uint32_t i = 1; i < 32; ++i) ASSERT_EQ(0, push(VIDEO_STREAM, pslice(30), i * 33));
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, push(AUDIO_STREAM, aac(9), 10 + i * 128));
  EXPECT_EQ(0u, ML_MP4_SamplesLeft(&inst_, VIDEO_STREAM));
  EXPECT_TRUE(ML_MP4_TablesFull(&inst_, VIDEO_STREAM, 30));
  EXPECT_TRUE(ML_MP4_TablesFull(&inst_, AUDIO_STREAM, 9));
  const std::size_t size_before = file().size();
  // A full table has a result of its own, apart from the -1 of a failure. The refusal must come
  // before any byte is written, so both the file and unOffset have to keep their size.
  EXPECT_EQ(ML_MP4_TABLE_FULL, push(VIDEO_STREAM, pslice(30), 32 * 33));
  EXPECT_EQ(ML_MP4_TABLE_FULL, push(AUDIO_STREAM, aac(9), 2000));
  EXPECT_EQ(size_before, file().size());
  EXPECT_EQ(size_before, inst_.unOffset);
  ASSERT_EQ(0, WriteMoovBox(&inst_));

  // The closed file is complete and indexes exactly what was written.
  ML_MP4_RECOVER_INFO info;
  const Bytes got = file();
  // Reads the finished file back through the recovery scan, so the sample counts come from the
  // bytes on disk and not from the writer's own counters.
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(got), &info));
  EXPECT_EQ(Mp4FileState::Complete, info.state);
  EXPECT_EQ(32u, info.video_samples);
  EXPECT_EQ(10u, info.audio_samples);

  // After the rewind the next file takes samples again.
  ::close(inst_.curr_fp);
  // Both traks have to be rewound before the new file takes samples, otherwise the full tables
  // would go on refusing them.
  ASSERT_EQ(0, ML_MP4_RewindTrak(inst_.pVideoTrak, true));
  ASSERT_EQ(0, ML_MP4_RewindTrak(inst_.pAudioTrak, false));
  open_file();
  EXPECT_FALSE(ML_MP4_TablesFull(&inst_, VIDEO_STREAM, 30));
  EXPECT_EQ(32u, ML_MP4_SamplesLeft(&inst_, VIDEO_STREAM));
  EXPECT_EQ(0, push(VIDEO_STREAM, idr(30), 0));
}

TEST_F(Mp4WriterTest, MoovNeedsAHeaderAndATrack) {
  setup(true);
  EXPECT_EQ(-1, WriteMoovBox(&inst_));  // nothing recorded yet
  EXPECT_EQ(0u, file().size());
  // An instance that never had a stream set: no trak to write, so the close is refused as well.
  ML_MP4_INST empty;
  EXPECT_EQ(-1, WriteMoovBox(&empty));
  EXPECT_EQ(-1, WriteMoovBox(nullptr));
  EXPECT_EQ(-1, ML_MP4_PushSample(nullptr, VIDEO_STREAM, nullptr, 0, 0));
  EXPECT_EQ(-1, ML_MP4_SetStream(&inst_, 0, PM_CODEC_TYPE_AMR_NB, 0, 0, 8000, 1, 16, 0, 0, 0, 30));
}

TEST(Mp4Tables, CreateResetDelete) {
  ML_MP4_TRAK t;
  EXPECT_EQ(-1, CreateFixedSizeTrakMemory(&t, 0, 32, true));
  ASSERT_EQ(0, CreateFixedSizeTrakMemory(&t, 190, 32, true));
  // The tables are sized for the worst case of one entry per sample, 190 * 32 = 6080. An stts
  // entry takes 8 bytes and an stsc entry 12; stsz, stco and stss take 4 each.
  EXPECT_EQ(8u * 6080, t.STTS_Buffer.unBufferSize);
  EXPECT_EQ(4u * 6080, t.STSZ_Buffer.unBufferSize);
  EXPECT_EQ(12u * 6080, t.STSC_Buffer.unBufferSize);
  EXPECT_EQ(4u * 6080, t.STCO_Buffer.unBufferSize);
  EXPECT_EQ(4u * 6080, t.STSS_Buffer.unBufferSize);
  // Head and tail are the same block with no successor: the memory is one fixed block and not a
  // growing chain.
  EXPECT_EQ(t.STTS_Buffer.pHead, t.STTS_Buffer.pTail);
  EXPECT_EQ(nullptr, t.STTS_Buffer.pHead->pNext);
  EXPECT_EQ(0, ResetFixedSizeTrakMemory(&t, true));
  DeleteBufferMemory(&t.STCO_Buffer);
  EXPECT_EQ(nullptr, t.STCO_Buffer.pHead);
  // A missing block: the ones before it are freed too.
  EXPECT_EQ(-1, ResetFixedSizeTrakMemory(&t, true));
  EXPECT_EQ(nullptr, t.STTS_Buffer.pHead);
  EXPECT_EQ(nullptr, t.STSC_Buffer.pHead);
  DeleteBufferMemory(nullptr);
}

// --- card write-error handling ------------------------------------------------

int remount_ok() { return 0; }
// A remount function returns 0 for success and otherwise the errno, as the real one does when the
// mount fails.
int remount_fails() { return EBUSY; }

TEST(CardWriteError, EachErrnoHasItsReaction) {
  struct Case {
    int err;
    int (*remount)();  // null: the real remount, with no card node on the board
    // Null calls card_write_error without a code, which then logs EOUT0-1 when the remount fails.
    const char* code;
    CardWriteError result;
    std::uint32_t close;
    std::vector<std::string> lines;
  };
  // Only EROFS tries the remount. If that works, just the EROFS line is logged and no close is
  // requested. If it fails, a second line with the code follows and the card has to be checked.
  const std::vector<Case> cases = {
      {EROFS, nullptr, nullptr, CardWriteError::CheckSD, CLOSE_CHECKSD, {"[f:7]EOUT[EROFS]", "[f:7]EOUT0-1"}},
      {EROFS, remount_fails, "EOUT0-2", CardWriteError::CheckSD, CLOSE_CHECKSD, {"[f:7]EOUT[EROFS]", "[f:7]EOUT0-2"}},
      {EROFS, remount_ok, nullptr, CardWriteError::Remounted, CLOSE_NONE, {"[f:7]EOUT[EROFS]"}},
      {ENOSPC, nullptr, nullptr, CardWriteError::NoSpace, CLOSE_NOSPACE, {"[f:7]EOUT0-3"}},
      {EIO, nullptr, nullptr, CardWriteError::IoError, CLOSE_SDEIO, {"[f:7]EOUT0-5"}},
      {EAGAIN, nullptr, nullptr, CardWriteError::Again, CLOSE_NONE, {"[f:7]EOUT0-6"}},
      {EINVAL, nullptr, nullptr, CardWriteError::Invalid, CLOSE_NONE, {"[f:7]EOUT0-7"}},
      {EPERM, nullptr, nullptr, CardWriteError::Other, CLOSE_NONE, {"[f:7]EOUT0-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A new board for each case starts with empty logs and no card node, so the lines counted
    // below belong to this case alone.
    testing_support::TempBoard board;
    closeapp_flag = 0;
    card_error_set_remount(c.remount);
    const CardWriteError r =
        c.code ? card_write_error(c.err, "f", 7, c.code) : card_write_error(c.err, "f", 7);
    card_error_set_remount(nullptr);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.close, closeapp_flag.load());
    const std::string nand = board.all_nand_logs();
    for (const std::string& l : c.lines) EXPECT_NE(std::string::npos, nand.find(l)) << nand;
    // Exactly these lines, and none on the card.
    std::size_t count = 0;
    // Each expected line contains "EOUT" once, so counting the word catches extra lines that the
    // search above would let pass.
    for (std::size_t at = nand.find("EOUT"); at != std::string::npos; at = nand.find("EOUT", at + 1)) ++count;
    EXPECT_EQ(c.lines.size(), count) << nand;
    EXPECT_EQ("", board.all_sd_logs());
  }
  closeapp_flag = 0;
}

// --- write helpers --------------------------------------------------------------

// Fake system calls: at most a few bytes per call, and a budget after which
// they fail with a chosen errno (or return 0).
struct Stingy {
  static inline std::size_t per_call = 3;
  static inline long budget = -1;  // bytes before failing; -1: never
  static inline int fail_errno = ENOSPC;
  static inline bool fail_with_zero = false;
  static inline int calls = 0;
  // The settings are static and survive from test to test, so a scenario resets them before it
  // changes the budget or the errno.
  static void reset(std::size_t chunk) {
    per_call = chunk;
    budget = -1;
    fail_errno = ENOSPC;
    fail_with_zero = false;
    calls = 0;
  }
  // With 9 bytes per call and a budget of 40, the calls get 9, 9, 9, 9 and 4 bytes, and then 0,
  // which the callers turn into a failure.
  static std::size_t allow(std::size_t want) {
    std::size_t n = std::min(want, per_call);
    if (budget >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(budget));
    return n;
  }
  static ssize_t fail() {
    if (fail_with_zero) return 0;
    errno = fail_errno;
    return -1;
  }
  static ssize_t write(int fd, const void* buf, size_t len) {
    ++calls;
    const std::size_t n = allow(len);
    // A request for zero bytes is not a failure and goes through to the real call.
    if (n == 0 && len > 0) return fail();
    if (budget >= 0) budget -= static_cast<long>(n);
    return ::write(fd, buf, n);
  }
  static ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
    ++calls;
    const std::size_t n = allow(len);
    if (n == 0 && len > 0) return fail();
    if (budget >= 0) budget -= static_cast<long>(n);
    return ::pwrite(fd, buf, n, off);
  }
};

// Writes only part of the first vector, like a card that takes a little at a
// time.
ssize_t stingy_pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  ++Stingy::calls;
  if (cnt <= 0) return 0;
  // Looks at the first vector only, so the caller has to resume in the middle of a vector and must
  // skip empty ones. With an empty vector in front this would return 0 again and again without
  // progress.
  const std::size_t n = Stingy::allow(iov[0].iov_len);
  if (n == 0 && iov[0].iov_len > 0) return Stingy::fail();
  if (Stingy::budget >= 0) Stingy::budget -= static_cast<long>(n);
  return ::pwrite(fd, iov[0].iov_base, n, off);
}

const CardIoOps kStingyOps = {Stingy::write, Stingy::pwrite, stingy_pwritev};

TEST(CardWrite, ShortWritesAreContinuedUntilEveryByteIsThere) {
  testing_support::TempBoard board;
  const std::string path = board.path("/mnt/mmc/Torvanix/x.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  Bytes data(1000);
  // The pattern repeats only after 256 bytes, so a piece that is skipped, doubled or misplaced
  // shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Stingy::reset(7);
  card_io_set_ops(&kStingyOps);
  EXPECT_EQ(1000, card_write_all(fd, data.data(), data.size()));
  // 142 calls of 7 bytes leave 6 for one more, 143 in all. A further call after the last byte
  // would break the count.
  EXPECT_EQ(1000 / 7 + 1, Stingy::calls);
  EXPECT_EQ(1000, card_pwrite_all(fd, data.data(), data.size(), 1000));
  Bytes a(data.begin(), data.begin() + 10), b(data.begin() + 10, data.end());
  // The empty vector in the middle, with its null base, has to be passed over without being taken
  // for a write that stored nothing.
  struct iovec iov[3] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
  EXPECT_EQ(1000, card_pwritev_all(fd, iov, 3, 2000));
  card_io_set_ops(nullptr);
  ::close(fd);
  EXPECT_EQ(cat({data, data, data}), read_file(path));
}

TEST(CardWrite, OnlyAFailureReachesTheHandling) {
  testing_support::TempBoard board;
  const std::string path = board.path("/mnt/mmc/Torvanix/x.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const Bytes data(100, 0x5A);
  closeapp_flag = 0;
  card_io_set_ops(&kStingyOps);

  // Short writes alone: success, no log line.
  Stingy::reset(9);
  EXPECT_EQ(100, CARD_WRITE(fd, data.data(), data.size()));
  EXPECT_EQ(std::string::npos, board.all_nand_logs().find("EOUT"));

  // Card full half-way: -1 with ENOSPC after the bytes that fit.
  Stingy::reset(9);
  Stingy::budget = 40;
  EXPECT_EQ(-1, CARD_WRITE(fd, data.data(), data.size()));
  // errno must still hold the cause after the handling has written its log line, so it is checked
  // before anything else runs.
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(CLOSE_NOSPACE, closeapp_flag.load());
  EXPECT_NE(std::string::npos, board.all_nand_logs().find("EOUT0-3"));

  // A write that takes nothing and reports nothing is a failure, not a loop.
  Stingy::reset(9);
  // The call returns 0 without setting errno, so card_write_all has to supply EIO itself.
  Stingy::budget = 0;
  Stingy::fail_with_zero = true;
  EXPECT_EQ(-1, card_write_all(fd, data.data(), data.size()));
  EXPECT_EQ(EIO, errno);
  card_io_set_ops(nullptr);
  ::close(fd);
  closeapp_flag = 0;
}

TEST_F(Mp4WriterTest, FileIsTheSameWhenTheCardTakesAFewBytesAtATime) {
  ScopedTz tz("UTC");
  auto record = [&](bool stingy) {
    // Streams are freed and the file is closed before the assignment below overwrites the pointers
    // and the descriptor that lead to them.
    ML_MP4_DeleteStreams(&inst_);
    if (inst_.curr_fp >= 0) ::close(inst_.curr_fp);
    inst_ = ML_MP4_INST{};
    setup(true);
    Stingy::reset(5);
    if (stingy) card_io_set_ops(&kStingyOps);
    EXPECT_EQ(0, push(VIDEO_STREAM, idr(300), 0));
    EXPECT_EQ(0, push(AUDIO_STREAM, aac(50), 20));
    EXPECT_EQ(0, push(VIDEO_STREAM, pslice(200), 33));
    EXPECT_EQ(0, WriteMoovBox(&inst_));
    card_io_set_ops(nullptr);
    return file();
  };
  const Bytes plain = record(false);
  const Bytes stingy = record(true);
  // The count was reset at the start of the second run, so this proves that the recording really
  // went through the limited calls.
  EXPECT_GT(Stingy::calls, 100);
  EXPECT_EQ(plain, stingy);
}

TEST_F(Mp4WriterTest, FailedSampleWriteLeavesOnlyWholeSamples) {
  ScopedTz tz("UTC");
  setup(true);
  ASSERT_EQ(0, push(VIDEO_STREAM, idr(300), 0));
  ASSERT_EQ(0, push(VIDEO_STREAM, pslice(200), 33));
  const std::uint32_t end_of_whole = inst_.unOffset;
  // The card fails with an I/O error after taking part of the next sample.
  Stingy::reset(64);
  // Of the 420 bytes the record needs, 16 + 4 + 400, the card takes at most 100 and then fails.
  Stingy::budget = 100;
  Stingy::fail_errno = EIO;
  card_io_set_ops(&kStingyOps);
  EXPECT_LT(push(VIDEO_STREAM, pslice(400), 66), 0);
  card_io_set_ops(nullptr);
  EXPECT_EQ(CLOSE_SDEIO, closeapp_flag.load());
  EXPECT_NE(std::string::npos, board_.all_nand_logs().find("EOUT0-5"));
  EXPECT_EQ(end_of_whole, inst_.unOffset);
  // The partial record has to be cut off again. If it stayed, the moov box written next would not
  // start where the whole samples end.
  EXPECT_EQ(end_of_whole, file().size());
  // Closing afterwards indexes exactly the whole samples.
  ASSERT_EQ(0, WriteMoovBox(&inst_));
  ML_MP4_RECOVER_INFO info;
  const Bytes got = file();
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(got), &info));
  EXPECT_EQ(Mp4FileState::Complete, info.state);
  EXPECT_EQ(2u, info.video_samples);
}

// --- card remount -----------------------------------------------------------------

TEST(SdRemount, DeviceNodeChoice) {
  struct Case {
    std::vector<std::string> nodes;
    std::string device;  // "" = none
  };
  // A partition is preferred to the node of the whole card, and of two partitions on one card the
  // higher number wins. "/dev/mmcblk" without a card number doesn't count.
  const std::vector<Case> cases = {
      {{"/dev/mmcblk0p1"}, "/dev/mmcblk0p1"},
      {{"/dev/mmcblk0p1", "/dev/mmcblk0p5"}, "/dev/mmcblk0p5"},
      {{"/dev/mmcblk0"}, "/dev/mmcblk0"},
      {{"/dev/mmcblk0", "/dev/mmcblk0p10"}, "/dev/mmcblk0p10"},
      {{"/dev/mmcblk3p2", "/dev/mmcblk5"}, "/dev/mmcblk3p2"},
      {{"/dev/mmcblk"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    testing_support::TempBoard board;
    // These are empty ordinary files, so the choice can rest only on which names exist.
    for (const std::string& n : c.nodes) board.write(n, "");
    std::string dev;
    EXPECT_EQ(!c.device.empty(), sd_card_device(&dev));
    if (!c.device.empty()) {
      EXPECT_EQ(c.device, dev);
    } else {
      testing::internal::CaptureStdout();
      // -1 means that there is no node to mount, whereas a failed mount gives a positive errno.
      EXPECT_EQ(-1, SD_card_remount());
      EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("NOT FOUND DEV MMCBLK NODE...."));
    }
  }
  testing_support::TempBoard board;
  board.write("/dev/mmcblk1p3", "");
  // The argument is the card number and the result the partition found on it, so mmcblk1p3 gives
  // 3.
  EXPECT_EQ(3, access_mmcblkx(1));
  EXPECT_EQ(-1, access_mmcblkx(0));
}

TEST(SdRemount, FailedMountReportsItsErrno) {
  testing_support::TempBoard board;
  board.write("/dev/mmcblk0p1", "");
  // The board's card folder is no mount point, so the remount must fail.
  testing::internal::CaptureStdout();
  const int r = SD_card_remount();
  const std::string out = testing::internal::GetCapturedStdout();
  // The errno depends on the privileges the test runs with, so the test asks only for a positive
  // value and for the same number in the message.
  EXPECT_GT(r, 0);
  EXPECT_NE(std::string::npos, out.find("REMOUNT FAILED...[ERRNO:" + std::to_string(r) + "]")) << out;
}

// A card that turned read-only is made writable again by the EROFS rule.
// Runs in a child with a private mount namespace (needs privileges).
TEST(SdRemount, ReadOnlyCardIsRemountedWritable) {
  testing_support::TempBoard board;
  board.write("/dev/mmcblk0p1", "");
  const std::string card = board.path("/mnt/mmc");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 77 means that the environment does not allow the test, and the parent turns it
    // into a skip. Codes 1 to 5 name the step that failed.
    if (::unshare(CLONE_NEWNS) != 0) _exit(77);
    // Cuts mount propagation for the whole tree. Otherwise the tmpfs below could appear in the
    // parent's namespace too.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount("tmpfs", card.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) _exit(77);
    const std::string file = card + "/probe";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    // Confirms the starting point: the card must refuse the file with EROFS, or a later success
    // would prove nothing.
    if (fd >= 0 || errno != EROFS) _exit(1);
    // No replacement is installed, so this runs the real remount on the mounted tmpfs.
    if (card_write_error(EROFS, "t", 1) != CardWriteError::Remounted) _exit(2);
    if (closeapp_flag.load() != 0) _exit(3);
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) _exit(4);
    const bool ok = ::write(fd, "x", 1) == 1;
    ::close(fd);
    // _exit skips destructors and exit handlers, so the child doesn't clean up the board or finish
    // the test run that belong to the parent.
    _exit(ok ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // A child killed by a signal has no exit code, so this comes before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
