#include "record/mp4_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/card_error.h"
#include "storage/seal_format.h"

namespace {

// Seconds from 1904-01-01 to 1970-01-01: MP4 times count from 1904.
constexpr std::uint64_t kMp4EpochOffset = 2082844800ULL;
// Timestamps are in milliseconds and enter the tables without conversion, because at this
// timescale one tick is one millisecond.
constexpr std::uint32_t kTimescale = 1000;
// A track's capacity is the maximum recording time multiplied by its rate: a limit of 60 s gives
// 60 * 32 = 1920 video samples and 60 * 10 = 600 audio samples. A push beyond that returns
// ML_MP4_TABLE_FULL.
constexpr std::uint32_t kVideoRate = 32;  // table capacity per second of recording
constexpr std::uint32_t kAudioRate = 10;
// Per sample, at most one entry in each table (stts 8, stsz 4, stco 4,
// stsc 12, stss 4 bytes).
constexpr std::uint64_t kTableBytesPerSample = 32;
// Everything in a moov that is not a table entry, with room to spare.
constexpr std::uint64_t kMoovFixedBytes = 4096;
// Largest table block we agree to allocate (a 32-bit file cannot hold more
// samples than this anyway).
constexpr std::uint64_t kMaxTableBytes = 1ULL << 30;

constexpr const char kVideoHandlerName[] = "Halvireon Video Media Handler";
constexpr const char kSoundHandlerName[] = "Halvireon Sound Media Handler";
// The hdlr box is written with a fixed size of 61: 32 bytes of fields plus a name of 29 bytes. A
// name of another length would make mdia_size disagree with the bytes written, so the build stops
// here instead.
static_assert(sizeof(kVideoHandlerName) - 1 == 29 && sizeof(kSoundHandlerName) - 1 == 29);

// A cursor that stores big-endian values into a buffer the caller sized.
struct Put {
  // Every method moves p past what it stored and none checks a bound, so the buffer must be sized
  // for the whole sequence of calls beforehand.
  std::uint8_t* p;
  void u8(std::uint8_t v) { *p++ = v; }
  void u16(std::uint16_t v) {
    SetUINT16(p, v);
    p += 2;
  }
  void u24(std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
    p += 3;
  }
  void u32(std::uint32_t v) {
    SetUINT32(p, v);
    p += 4;
  }
  void u64(std::uint64_t v) {
    SetUINT64(p, v);
    p += 8;
  }
  void fourcc(const char* s) {
    std::memcpy(p, s, 4);
    p += 4;
  }
  void bytes(const void* src, std::size_t n) {
    if (n > 0) std::memcpy(p, src, n);
    p += n;
  }
  void zeros(std::size_t n) {
    std::memset(p, 0, n);
    p += n;
  }
  void matrix() {
    // An identity transform: the ones are 0x00010000 in 16.16 fixed point, except the last
    // element, which MP4 keeps in 2.30, where 1.0 is 0x40000000.
    const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (std::uint32_t v : m) u32(v);
  }
};

// Callers copy errno before they get here, since the console output or the hook may change it.
void report_error(ML_MP4_INST* p, int err, const char* func, int line) {
  if (p->mp4_settings.write_error != nullptr) {
    p->mp4_settings.write_error(err, func, line);
  } else {
    card_write_error(err, func, line);
  }
}

#define MP4_CONSOLE(p, ...)                                \
  do {                                                     \
    if ((p)->mp4_settings.console_errors) {                \
      std::printf(__VA_ARGS__);                            \
      std::fflush(stdout);                                 \
    }                                                      \
  } while (0)

// Makes the one block a table lives in for its whole life; it does not grow, and a full block
// refuses further entries. The caller must have released any earlier block, because pHead is
// simply overwritten. On failure b is left as it was.
bool create_buffer(ML_MP4_BOX_BUFFER* b, std::uint64_t bytes) {
  if (bytes == 0 || bytes > kMaxTableBytes) return false;
  auto* node = new (std::nothrow) ML_MP4_BOX_NODE{};
  if (node == nullptr) return false;
  auto* data = new (std::nothrow) std::uint8_t[bytes];
  if (data == nullptr) {
    delete node;
    return false;
  }
  node->pData = data;
  node->pDataOrg = data;
  node->unOffset = 0;
  node->pNext = nullptr;
  b->pHead = node;
  b->pTail = node;
  b->unBufferSize = static_cast<std::uint32_t>(bytes);
  return true;
}

// The sum is formed in 64 bits so that it cannot wrap. A table without a block has no room at all,
// so a track whose tables were released refuses samples instead of writing through null.
bool has_room(const ML_MP4_BOX_BUFFER& b, std::uint32_t n) {
  return b.pHead != nullptr && b.pHead->pDataOrg != nullptr &&
         static_cast<std::uint64_t>(b.pHead->unOffset) + n <= b.unBufferSize;
}

// Appends n already big-endian bytes; false (nothing stored) when full.
bool append(ML_MP4_BOX_BUFFER& b, const std::uint8_t* src, std::uint32_t n) {
  if (!has_room(b, n)) return false;
  std::memcpy(b.pHead->pDataOrg + b.pHead->unOffset, src, n);
  b.pHead->unOffset += n;
  // pDataOrg stays at the start of the block, which is what gets written out and freed; pData
  // follows the fill position, as unOffset does.
  b.pHead->pData = b.pHead->pDataOrg + b.pHead->unOffset;
  return true;
}

bool append_u32(ML_MP4_BOX_BUFFER& b, std::uint32_t v) {
  std::uint8_t tmp[4];
  SetUINT32(tmp, v);
  return append(b, tmp, 4);
}

bool track_empty(const ML_MP4_TRAK* t) { return t == nullptr || t->unSampleNumber == 0; }

// Worst-case moov size once every table of both tracks is full.
std::uint64_t moov_bound(const ML_MP4_INST* p) {
  // Counts the full capacity and not the samples taken so far, so the space reserved for the index
  // stays the same during a recording. With 1920 video and 600 audio samples it is 4096 + 2520 *
  // 32 = 84736 bytes.
  std::uint64_t n = 0;
  if (p->pVideoTrak != nullptr) n += p->pVideoTrak->unCapacity;
  if (p->pAudioTrak != nullptr) n += p->pAudioTrak->unCapacity;
  return kMoovFixedBytes + n * kTableBytesPerSample;
}

}  // namespace

// --- tables -----------------------------------------------------------------

ML_MP4_BOX_BUFFER::~ML_MP4_BOX_BUFFER() { DeleteBufferMemory(this); }

// May be called repeatedly: pHead is cleared, so a second call returns at once. One node is all
// there is to free, as create_buffer makes no chain.
void DeleteBufferMemory(ML_MP4_BOX_BUFFER* b) {
  if (b == nullptr || b->pHead == nullptr) return;
  delete[] b->pHead->pDataOrg;
  delete b->pHead;
  b->pHead = nullptr;
  b->pTail = nullptr;
  b->unBufferSize = 0;
}

int CreateFixedSizeTrakMemory(ML_MP4_TRAK* t, std::uint32_t unMaxRecordTime, std::uint32_t unMaxFrameRate,
                              bool bSTSS) {
  if (t == nullptr) return -1;
  // The product is formed in 64 bits, because both factors are 32-bit. The stsc table has the
  // largest entries at 12 bytes, so checking n * 12 bounds all five tables and also lets n fit
  // into unCapacity.
  const std::uint64_t n = static_cast<std::uint64_t>(unMaxRecordTime) * unMaxFrameRate;
  if (n == 0 || n * 12 > kMaxTableBytes) return -1;
  ML_MP4_BOX_BUFFER* order[5] = {&t->STTS_Buffer, &t->STSZ_Buffer, &t->STSC_Buffer, &t->STCO_Buffer,
                                 &t->STSS_Buffer};
  const std::uint64_t bytes[5] = {8 * n, 4 * n, 12 * n, 4 * n, 4 * n};
  const int count = bSTSS ? 5 : 4;
  for (int i = 0; i < count; ++i) {
    // Releasing the old block first makes it possible to call this again on a track that already
    // has tables.
    DeleteBufferMemory(order[i]);
    if (!create_buffer(order[i], bytes[i])) {
      // All or nothing: the tables made before the failing one are released, and has_room then
      // refuses any append to them.
      for (int k = 0; k < i; ++k) DeleteBufferMemory(order[k]);
      return -1;
    }
  }
  t->unCapacity = static_cast<std::uint32_t>(n);
  return 0;
}

// bSTSS must match the value used at creation. An audio track has no stss block, so passing true
// for it would fail here and release its other four tables.
int ResetFixedSizeTrakMemory(ML_MP4_TRAK* t, bool bSTSS) {
  if (t == nullptr) return -1;
  ML_MP4_BOX_BUFFER* order[5] = {&t->STTS_Buffer, &t->STSZ_Buffer, &t->STSC_Buffer, &t->STCO_Buffer,
                                 &t->STSS_Buffer};
  const int count = bSTSS ? 5 : 4;
  for (int i = 0; i < count; ++i) {
    ML_MP4_BOX_BUFFER* b = order[i];
    if (b->pHead == nullptr || b->pHead->pDataOrg == nullptr) {
      std::printf("ERROR : [%s : %d] \n", __func__, __LINE__);
      std::fflush(stdout);
      for (int k = 0; k < i; ++k) DeleteBufferMemory(order[k]);
      // With a capacity of 0 trak_can_take refuses every sample, so a track that lost a table
      // cannot be half filled.
      t->unCapacity = 0;
      return -1;
    }
    // The block stays allocated for the next file; its size is kept because
    // it is the bound every append is checked against.
    b->pHead->unOffset = 0;
    b->pHead->pData = b->pHead->pDataOrg;
  }
  return 0;
}

int ML_MP4_RewindTrak(ML_MP4_TRAK* t, bool bSTSS) {
  if (t == nullptr) return 0;
  const int r = ResetFixedSizeTrakMemory(t, bSTSS);
  t->unPrevTimestamp = 0;
  t->unExpectedNextOffset = 0;
  t->unSampleNumber = 0;
  t->unFirstTimestamp = 0;
  t->unSTTS_EntryCount = 0;
  t->unSTTS_SampleCount = 0;
  t->unSTTS_SampleDelta = 0;
  t->unSTSZ_SampleSize = 0;
  t->unSTSZ_SampleCount = 0;
  t->unSTSC_EntryCount = 0;
  t->unSTSC_FirstChunk = 0;
  t->unSTSC_SamplesPerChunk = 0;
  t->unSTCO_EntryCount = 0;
  t->unSTSS_EntryCount = 0;
  t->unDuration = 0;
  return r;
}

void ML_MP4_DeleteStreams(ML_MP4_INST* p) {
  if (p == nullptr) return;
  delete p->pVideoTrak;  // the tables go with the track
  p->pVideoTrak = nullptr;
  delete p->pAudioTrak;
  p->pAudioTrak = nullptr;
}

// Sets the parameters of one stream and gives it a fresh, empty track; which stream it is follows
// from the codec. p->unMaxRecordTime must be set before the call, since it fixes the table sizes
// and a value of 0 makes the call fail. Calling it again for the same stream drops the samples
// indexed so far.
int ML_MP4_SetStream(ML_MP4_INST* p, std::uint16_t uwStreamID, CODEC_TYPE CodecType, std::uint16_t uwWidth,
                     std::uint16_t uwHeight, std::uint32_t unSamplingRate, std::uint16_t uwChannelCount,
                     std::uint16_t uwBitPerSample, std::uint8_t uiProfile, std::uint8_t uiLevel,
                     std::uint8_t uiNalLengthSize, std::uint32_t unFrequency) {
  if (p == nullptr) return -1;
  if (CodecType == PM_CODEC_TYPE_H264) {
    if (uiNalLengthSize > 4 || uiNalLengthSize == 3) return -1;  // avcC can state 1, 2 or 4
    // Video is filed under VIDEO_STREAM whatever uwStreamID says, so its frames must be pushed
    // with that id.
    p->uwVideoStreamID = VIDEO_STREAM;
    p->VideoCodecType = CodecType;
    p->uwWidth = uwWidth;
    p->uwHeight = uwHeight;
    p->uiVideoProfile = uiProfile;
    p->uiVideoLevel = uiLevel;
    // 0 means the frames come without length fields, as Annex-B or as a bare NAL unit;
    // ML_MP4_PushSample then adds 4-byte lengths itself.
    p->uiNalLengthSize = uiNalLengthSize;
    p->unVideoFrequency = unFrequency;
    delete p->pVideoTrak;
    p->pVideoTrak = new (std::nothrow) ML_MP4_TRAK{};
    if (p->pVideoTrak == nullptr) return -1;
    if (CreateFixedSizeTrakMemory(p->pVideoTrak, p->unMaxRecordTime, kVideoRate, true) != 0) {
      delete p->pVideoTrak;
      // The pointer has to be cleared: other functions take a non-null track as one with usable
      // tables.
      p->pVideoTrak = nullptr;
      return -1;
    }
    return 0;
  }
  if (CodecType == PM_CODEC_TYPE_AAC) {
    p->uwAudioStreamID = uwStreamID;
    p->AudioCodecType = CodecType;
    p->unSamplingRate = unSamplingRate;
    p->uwChannelCount = uwChannelCount;
    p->uwBitPerSample = uwBitPerSample;
    p->uiAudioProfile = uiProfile;
    p->uiAudioLevel = uiLevel;
    p->unAudioFrequency = unFrequency;
    delete p->pAudioTrak;
    p->pAudioTrak = new (std::nothrow) ML_MP4_TRAK{};
    if (p->pAudioTrak == nullptr) return -1;
    // Audio gets no stss table, so each later reset of this track has to pass false as well.
    if (CreateFixedSizeTrakMemory(p->pAudioTrak, p->unMaxRecordTime, kAudioRate, false) != 0) {
      std::printf("ERROR : [%s : %d] \n", __func__, __LINE__);
      std::fflush(stdout);
      delete p->pAudioTrak;
      p->pAudioTrak = nullptr;
      return -1;
    }
    return 0;
  }
  return -1;
}

int PushSTTSData(ML_MP4_TRAK* t, std::uint32_t unTimestamp) {
  if (t == nullptr) return -1;
  if (t->unSampleNumber == 0) {
    // The track's first sample: it lasts until the next one begins.
    t->unFirstTimestamp = unTimestamp;
    t->unPrevTimestamp = unTimestamp;
    return 0;
  }
  // The previous sample lasted until this one: each sample keeps its own
  // time, none is moved onto its predecessor's.
  const std::uint32_t delta = unTimestamp - t->unPrevTimestamp;
  if (t->unSTTS_SampleCount > 0 && t->unSTTS_SampleDelta != delta) {
    std::uint8_t e[8];
    SetUINT32(e, t->unSTTS_SampleCount);
    SetUINT32(e + 4, t->unSTTS_SampleDelta);
    if (!append(t->STTS_Buffer, e, 8)) return -1;
    ++t->unSTTS_EntryCount;
    t->unSTTS_SampleCount = 0;
  }
  ++t->unSTTS_SampleCount;
  t->unSTTS_SampleDelta = delta;
  t->unPrevTimestamp = unTimestamp;
  return 0;
}

// Opens a new chunk unless the sample starts exactly where the previous one of its track ended. A
// sample of 100 bytes at 500 sets the expected offset to 600; with a recovery record in between,
// the next sample lies further on and gets its own stco entry. *pChangeChunk tells the caller
// whether that happened.
int PushSTCOData(ML_MP4_TRAK* t, std::uint32_t unOffset, std::uint32_t unSize, std::uint8_t* pChangeChunk) {
  if (t == nullptr) return -1;
  std::uint8_t change = 0;
  if (t->unExpectedNextOffset == 0 || t->unExpectedNextOffset != unOffset) {
    if (!append_u32(t->STCO_Buffer, unOffset)) return -1;
    ++t->unSTCO_EntryCount;
    change = 1;
  }
  if (pChangeChunk != nullptr) *pChangeChunk = change;
  t->unExpectedNextOffset = unOffset + unSize;
  return 0;
}

namespace {

// Null means either an unknown id or a known stream whose track does not exist; callers that need
// the difference ask known_stream first. *is_video is left untouched for an unknown id. Should
// both streams share an id, video wins.
ML_MP4_TRAK* track_of(const ML_MP4_INST* p, std::uint16_t sid, bool* is_video) {
  if (sid == p->uwVideoStreamID) {
    *is_video = true;
    return p->pVideoTrak;
  }
  if (sid == p->uwAudioStreamID) {
    *is_video = false;
    return p->pAudioTrak;
  }
  return nullptr;
}

bool known_stream(const ML_MP4_INST* p, std::uint16_t sid) {
  return sid == p->uwVideoStreamID || sid == p->uwAudioStreamID;
}

// Whether every table of the track can take one more sample.
bool trak_can_take(const ML_MP4_TRAK* t, bool video, bool iframe) {
  // Demands room for the worst case, where one sample completes a time run and a chunk as well.
  // PushMoovData can therefore ignore the results of its single appends.
  if (t->unSampleNumber >= t->unCapacity) return false;
  return has_room(t->STTS_Buffer, 8) && has_room(t->STSZ_Buffer, 4) && has_room(t->STCO_Buffer, 4) &&
         has_room(t->STSC_Buffer, 12) && (!video || !iframe || has_room(t->STSS_Buffer, 4));
}

// The first sample of a file (of either stream) sets the start time every
// relative time is measured from.
bool is_first_sample(const ML_MP4_INST* p) { return track_empty(p->pAudioTrak) && track_empty(p->pVideoTrak); }

// After a failed write: cut the file back to a length the recording state
// describes. Best effort: on a failing card this may fail too, and then the
// recovery records still tell where the whole samples end.
void cut_back(ML_MP4_INST* p, std::uint32_t length) {
  const bool ok = ::ftruncate(p->curr_fp, static_cast<off_t>(length)) == 0;
  if (p->seal_mp4 != nullptr) p->seal_mp4->truncated(length, ok);
}

// The seal follows every byte that went into the file (storage/seal.h).
void sealed(ML_MP4_INST* p, std::uint64_t offset, const void* data, std::size_t n) {
  if (p->seal_mp4 != nullptr) p->seal_mp4->written(offset, data, n);
}
void sealed(ML_MP4_INST* p, std::uint64_t offset, const struct iovec* iov, int n) {
  if (p->seal_mp4 != nullptr) p->seal_mp4->written(offset, iov, n);
}

}  // namespace

int PushMoovData(ML_MP4_INST* p, std::uint16_t uwStreamID, std::uint32_t unOffset, std::uint32_t unSize,
                 std::uint64_t ulTimestamp, std::uint8_t bIFrame) {
  if (p == nullptr) return -1;
  bool video = false;
  if (!known_stream(p, uwStreamID)) {
    MP4_CONSOLE(p, "ERROR [%s : %d] %d \n", __func__, __LINE__, uwStreamID);
    return -1;
  }
  ML_MP4_TRAK* t = track_of(p, uwStreamID, &video);
  if (t == nullptr) return -1;
  // Checked before anything changes, so a refused sample leaves no trace.
  if (!trak_can_take(t, video, bIFrame == 1)) return -1;

  if (is_first_sample(p)) p->ulRecordStartTime = ulTimestamp;
  const auto rel = static_cast<std::uint32_t>(ulTimestamp - p->ulRecordStartTime);
  PushSTTSData(t, rel);
  ++t->unSampleNumber;
  t->unDuration = rel;
  append_u32(t->STSZ_Buffer, unSize);
  ++t->unSTSZ_SampleCount;
  std::uint8_t change = 0;
  PushSTCOData(t, unOffset, unSize, &change);
  if (t->unSTSC_FirstChunk == 0) {
    t->unSTSC_FirstChunk = 1;
  } else if (change) {
    std::uint8_t e[12];
    SetUINT32(e, t->unSTSC_FirstChunk);
    SetUINT32(e + 4, t->unSTSC_SamplesPerChunk);
    SetUINT32(e + 8, 1);
    append(t->STSC_Buffer, e, 12);
    ++t->unSTSC_EntryCount;
    ++t->unSTSC_FirstChunk;
    t->unSTSC_SamplesPerChunk = 0;
  }
  ++t->unSTSC_SamplesPerChunk;
  if (video && bIFrame == 1) {
    append_u32(t->STSS_Buffer, t->unSampleNumber);
    ++t->unSTSS_EntryCount;
  }
  p->ulRecordEndTime = ulTimestamp;
  return 0;
}

std::uint32_t ML_MP4_SamplesLeft(const ML_MP4_INST* p, std::uint16_t uwStreamID) {
  if (p == nullptr || !known_stream(p, uwStreamID)) return 0;
  bool video = false;
  const ML_MP4_TRAK* t = track_of(p, uwStreamID, &video);
  if (t == nullptr || t->unSampleNumber >= t->unCapacity) return 0;
  return t->unCapacity - t->unSampleNumber;
}

namespace {

// Offsets and the mdat size are 32-bit, so a sample is accepted only if the record, the sample and
// a full-size index behind them still end below 4 GiB. That keeps WriteMoovBox from finding no
// space for the index at close.
bool file_would_overflow(const ML_MP4_INST* p, std::uint64_t stored) {
  const std::uint64_t end = static_cast<std::uint64_t>(p->unOffset) + ML_MP4_RECORD_SIZE + stored;
  return end + moov_bound(p) > 0xFFFFFFFFULL;
}

bool has_start_code(const std::uint8_t* d, std::uint32_t n) {
  // Accepts the 3-byte form 00 00 01 and the 4-byte form 00 00 00 01. The length is tested before
  // each byte that might lie past the end.
  return n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (n >= 4 && d[2] == 0 && d[3] == 1));
}

// Calls fn(nal, len) for every NAL unit of an Annex-B byte stream. Zero bytes
// in front of a start code belong to the start code (or are padding), not to
// the NAL unit before it.
template <class F>
void for_each_annexb_nal(const std::uint8_t* d, std::uint32_t n, F fn) {
  auto find_sc = [&](std::uint32_t from) -> std::uint32_t {
    // Returns n when no start code is left, which ends the loop below and also serves as the end
    // of the last NAL unit.
    for (std::uint32_t k = from; k + 3 <= n; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
    }
    return n;
  };
  // For 00 00 00 01 67 AA 00 00 00 01 65 BB the start codes are found at 1 and 7. The first unit
  // spans 4 to 7, loses the zero at 6 and is passed on as 67 AA; the second is 65 BB. Trimming
  // loses no data, since an H.264 NAL unit does not end in a zero byte.
  std::uint32_t sc = find_sc(0);
  while (sc < n) {
    const std::uint32_t start = sc + 3;
    const std::uint32_t next = find_sc(start);
    std::uint32_t end = next;
    while (end > start && d[end - 1] == 0) --end;
    if (end > start) fn(d + start, end - start);
    sc = next;
  }
}

// How a frame is stored: its size in the file and whether it is a key frame.
struct SampleShape {
  std::uint64_t stored = 0;
  bool iframe = false;
  bool annexb = false;   // convert start codes to lengths
  bool prefix = false;   // one NAL unit: put a 4-byte length in front
};

constexpr std::uint8_t kNalIdr = 5;

// Decides the stored form without copying anything, so limits and table space can be checked
// before memory is taken or bytes are written. The conversion in ML_MP4_PushSample walks the same
// NAL units and must come to exactly this size.
SampleShape shape_of(const ML_MP4_INST* p, bool video, const std::uint8_t* d, std::uint32_t n) {
  SampleShape s;
  s.stored = n;
  if (!video || n == 0) return s;
  if (p->VideoCodecType != PM_CODEC_TYPE_H264) {
    s.iframe = false;
    return s;
  }
  if (p->uiNalLengthSize != 0) {
    // Already length-prefixed: the first NAL header follows the length.
    if (n > p->uiNalLengthSize) s.iframe = (d[p->uiNalLengthSize] & 0x1F) == kNalIdr;
    return s;
  }
  if (has_start_code(d, n)) {
    s.annexb = true;
    s.stored = 0;
    for_each_annexb_nal(d, n, [&](const std::uint8_t* nal, std::uint32_t len) {
      // Two units of 2 bytes each are stored as (4 + 2) + (4 + 2) = 12 bytes.
      s.stored += 4 + static_cast<std::uint64_t>(len);
      // Every unit is looked at, since parameter sets and other units may stand in front of the
      // IDR slice.
      if ((nal[0] & 0x1F) == kNalIdr) s.iframe = true;
    });
    return s;
  }
  // No start code and no length field: the whole frame is taken as one NAL unit, so its first byte
  // is the NAL header.
  s.prefix = true;
  s.stored = static_cast<std::uint64_t>(n) + 4;
  s.iframe = (d[0] & 0x1F) == kNalIdr;
  return s;
}

std::uint16_t kind_of(bool video) { return video ? ML_MP4_KIND_VIDEO : ML_MP4_KIND_AUDIO; }

}  // namespace

// Tells early that the file should end, while there is still space to go on until a next key
// frame. It assumes that the coming interval is no longer than twice the current one.
bool ML_MP4_RunningLow(const ML_MP4_INST* p) {
  if (p == nullptr || p->curr_fp < 0 || !p->bFirstIFrame || p->pVideoTrak == nullptr) return false;
  // Samples a track took since the last key frame (that frame included),
  // and whether twice that (and the key frame about to come) still fits.
  auto low = [](const ML_MP4_TRAK* t, std::uint32_t at_key) {
    if (t == nullptr) return false;
    // With a capacity of 1920 and key frames every 30 samples, a key frame at 1831 and 1860
    // samples used give an interval of 30 and 60 places left. 60 is less than 2 * 30 + 1, so the
    // track is low; one interval earlier there were 90 left and it was not.
    const std::uint32_t used = t->unSampleNumber < t->unCapacity ? t->unSampleNumber : t->unCapacity;
    const std::uint64_t interval = used >= at_key ? used - at_key + 1 : used;
    return static_cast<std::uint64_t>(t->unCapacity - used) < 2 * interval + 1;
  };
  if (low(p->pVideoTrak, p->unKeyVideoSamples) || low(p->pAudioTrak, p->unKeyAudioSamples)) return true;
  // The same estimate in bytes, counted from just behind the last key frame and doubled.
  const std::uint64_t bytes = p->unOffset >= p->unKeyOffset ? p->unOffset - p->unKeyOffset : p->unOffset;
  return file_would_overflow(p, 2 * bytes);
}

int ML_MP4_ResetFile(ML_MP4_INST* p) {
  if (p == nullptr) return -1;
  const int v = ML_MP4_RewindTrak(p->pVideoTrak, true);
  const int a = ML_MP4_RewindTrak(p->pAudioTrak, false);
  p->bFirstIFrame = 0;
  p->unOffset = 0;
  p->unMDATStartOffset = 0;
  p->unKeyVideoSamples = p->unKeyAudioSamples = p->unKeyOffset = 0;
  if (p->curr_fp >= 0) cut_back(p, 0);
  return v == 0 && a == 0 ? 0 : -1;
}

// Lets a caller ask before pushing whether the sample would be refused. Assuming a key frame and
// the largest stored size, it may say full slightly early. Unknown or absent streams give false,
// as they are errors and not a matter of space.
bool ML_MP4_TablesFull(const ML_MP4_INST* p, std::uint16_t uwStreamID, std::uint32_t unSize) {
  if (p == nullptr || !known_stream(p, uwStreamID)) return false;
  bool video = false;
  const ML_MP4_TRAK* t = track_of(p, uwStreamID, &video);
  if (t == nullptr) return false;
  // An Annex-B frame can grow by at most one byte per 3-byte start code
  // (a 4-byte length for each), so twice its size is always enough.
  const std::uint64_t stored_bound = 2ULL * unSize + 4;
  return !trak_can_take(t, video, true) || file_would_overflow(p, stored_bound);
}

void ML_MP4_BuildRecoveryRecord(std::uint8_t out[ML_MP4_RECORD_SIZE], std::uint16_t uwKind, std::uint8_t bIFrame,
                                std::uint32_t unRelTime, std::uint32_t unStoredSize) {
  SetUINT16(out, uwKind);
  // Any nonzero flag is stored as 1, so the field holds just 0 or 1.
  SetUINT16(out + 2, bIFrame ? 1 : 0);
  SetUINT32(out + 4, unRelTime);
  SetUINT32(out + 8, unStoredSize);
  SetUINT32(out + 12, 0);
}

int WriteRecoveryHeader(ML_MP4_INST* p, std::uint16_t uwStreamID, std::uint64_t ulTimestamp, std::uint32_t unSize,
                        std::uint32_t /*unOffset*/, std::uint8_t bIFrame) {
  if (p == nullptr || !known_stream(p, uwStreamID)) return -1;
  bool video = false;
  if (track_of(p, uwStreamID, &video) == nullptr) return -1;
  if (p->curr_fp < 0) return -1;
  if (is_first_sample(p)) p->ulRecordStartTime = ulTimestamp;
  std::uint8_t rec[ML_MP4_RECORD_SIZE];
  ML_MP4_BuildRecoveryRecord(rec, kind_of(video), bIFrame,
                             static_cast<std::uint32_t>(ulTimestamp - p->ulRecordStartTime), unSize);
  if (card_pwrite_all(p->curr_fp, rec, sizeof rec, p->unOffset) < 0) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR [%s : %d] \n", __func__, __LINE__);
    report_error(p, err, __func__, __LINE__);
    return -1;
  }
  sealed(p, p->unOffset, rec, sizeof rec);
  p->unOffset += ML_MP4_RECORD_SIZE;
  return 0;
}

// Returns the length of the text actually in out, without its terminator, even when it was cut to
// fit. The header sizes are computed from it, so it must not be the untruncated length snprintf
// reports.
std::size_t ML_MP4_CopyrightText(char* out, std::size_t cap, double firmware_ver, const char* firmware_lang) {
  if (out == nullptr || cap == 0) return 0;
  char lang[4] = {};
  // At most three characters are copied into four zeroed bytes, so lang is terminated even if the
  // input is longer.
  if (firmware_lang != nullptr) std::memcpy(lang, firmware_lang, strnlen(firmware_lang, 3));
  // The version comes from a file on the card: keep absurd values from
  // turning into hundreds of digits.
  if (!std::isfinite(firmware_ver) || std::fabs(firmware_ver) >= 1e6) firmware_ver = 0.0;
  const int n = std::snprintf(out, cap, "Copyright (c) Halvireon %s v%.3f %s", ML_MP4_MODEL_NAME, firmware_ver, lang);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

// Packs 5 bits of object type, 4 bits of rate index and 4 bits of channel count into two bytes.
// The type is 2 (AAC LC), which gives 0x10 in the first byte; the index is split, three bits there
// and one on top of the second byte. 48000 Hz has index 3, so with two channels the result is 0x11
// 0x90.
void ML_MP4_AudioSpecificConfig(std::uint32_t rate, std::uint16_t channels, std::uint8_t out[2]) {
  static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
  std::uint32_t index = 15;
  for (std::uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] == rate) {
      index = i;
      break;
    }
  }
  out[0] = static_cast<std::uint8_t>(0x10 | (index >> 1));
  out[1] = static_cast<std::uint8_t>((index << 7) | (static_cast<std::uint32_t>(channels) << 3));
}

namespace {

const char* video_fourcc(CODEC_TYPE c) {
  switch (c) {
    case PM_CODEC_TYPE_MPEG4:
      return "mp4v";
    case PM_CODEC_TYPE_H263:
      return "s263";
    default:
      return "avc1";
  }
}

const char* audio_fourcc(CODEC_TYPE c) {
  switch (c) {
    case PM_CODEC_TYPE_AMR_NB:
      return "samr";
    case PM_CODEC_TYPE_EVRC:
      return "sevc";
    case PM_CODEC_TYPE_QCELP:
      return "sqcp";
    default:
      return "mp4a";
  }
}

long local_utc_offset_s(std::time_t t) { return platform::local_tm(t).tm_gmtoff; }

}  // namespace

int WriteMP4Header(ML_MP4_INST* p, std::uint64_t ulStartTime) {
  if (p == nullptr || p->curr_fp < 0) return -1;
  if (p->sps_len > ML_MP4_PARAM_SET_MAX || p->pps_len > ML_MP4_PARAM_SET_MAX) {
    MP4_CONSOLE(p, "ERROR [%s : %d] \n", __func__, __LINE__);
    return -1;
  }
  char text[101];
  const std::size_t tlen = ML_MP4_CopyrightText(text, sizeof text, p->mp4_settings.firmware_ver,
                                                p->mp4_settings.firmware_lang);
  const std::uint32_t C = static_cast<std::uint32_t>(tlen) + 5;
  const std::uint32_t S = p->sps_len;
  const std::uint32_t P = p->pps_len;
  const std::uint32_t V = 24 + S + P;
  const std::uint32_t A = p->pAudioTrak != nullptr ? 24 : 0;
  const std::uint32_t free_size = C + V + A + 32;
  const std::uint32_t H = 24 + free_size;

  // ftyp + free + mdat header: at most 32 + 105 + 16 + 8 + 280 + 24 + 8 bytes.
  std::uint8_t buf[512];
  Put w{buf};
  w.u32(24);
  w.fourcc("ftyp");
  w.fourcc("mp42");
  w.u32(1);
  w.fourcc("mp42");
  w.fourcc("mp42");
  w.u32(free_size);
  w.fourcc("free");
  w.u32(C);
  w.bytes(text, tlen);
  w.u8(0);
  const auto t = static_cast<std::time_t>(ulStartTime / 1000);
  const long gmtoff = p->mp4_settings.utc_offset_s != nullptr ? p->mp4_settings.utc_offset_s(t) : local_utc_offset_s(t);
  w.u32(16);
  w.fourcc("sttm");
  w.u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(ulStartTime) + static_cast<std::int64_t>(gmtoff) * 1000));
  w.u32(8 + V + A);
  w.fourcc("qnrh");
  w.u32(V);
  w.fourcc("qnvi");
  w.u16(ML_MP4_KIND_VIDEO);
  w.fourcc(video_fourcc(p->VideoCodecType));
  w.u16(p->uwWidth);
  w.u16(p->uwHeight);
  w.u16(2);
  w.u16(static_cast<std::uint16_t>(S));
  w.bytes(p->sps_data, S);
  w.u16(static_cast<std::uint16_t>(P));
  w.bytes(p->pps_data, P);
  if (A != 0) {
    w.u32(24);
    w.fourcc("qnso");
    w.u16(ML_MP4_KIND_AUDIO);
    w.fourcc(audio_fourcc(p->AudioCodecType));
    w.u16(p->uwChannelCount);
    w.u16(p->uwBitPerSample);
    w.u32(p->unSamplingRate);
    w.u16(0);
  }
  w.u32(0);  // mdat size: known only at close
  w.fourcc("mdat");
  const auto len = static_cast<std::size_t>(w.p - buf);
  if (len != H + 8) return -1;  // cannot happen: the layout above is the layout

  if (card_pwrite_all(p->curr_fp, buf, len, 0) < 0) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR [%s : %d] \n", __func__, __LINE__);
    report_error(p, err, __func__, __LINE__);
    errno = err;
    return -1;
  }
  sealed(p, 0, buf, len);
  p->unMDATStartOffset = H;
  p->unOffset = H + 8;
  p->unKeyVideoSamples = p->unKeyAudioSamples = 0;
  p->unKeyOffset = p->unOffset;
  return 0;
}

int ML_MP4_PushSample(ML_MP4_INST* p, std::uint16_t uwStreamID, const std::uint8_t* pData, std::uint32_t unSize,
                      std::uint64_t ulTimestamp) {
  if (p == nullptr || p->curr_fp < 0 || !known_stream(p, uwStreamID)) return -1;
  if (unSize > 0 && pData == nullptr) return -1;
  bool video = false;
  ML_MP4_TRAK* t = track_of(p, uwStreamID, &video);
  if (!video && p->bFirstIFrame && ulTimestamp < p->ulRecordStartTime) return 0;
  if (p->bStop) return 0;
  if (t == nullptr) return -1;
  // An empty frame is nothing a player could use.
  if (unSize == 0) return 0;

  const SampleShape shape = shape_of(p, video, pData, unSize);
  if (shape.stored == 0) return 0;  // start codes and nothing else
  if (shape.stored > (video ? ML_MP4_MAX_VIDEO_SAMPLE : ML_MP4_MAX_AUDIO_SAMPLE)) {
    MP4_CONSOLE(p, "ERROR [%s : %d] %u \n", __func__, __LINE__, unSize);
    return 0;
  }

  if (video && !p->bFirstIFrame) {
    // Every file begins with a key frame; the header goes out with it.
    if (!shape.iframe) return 0;
    const int r = WriteMP4Header(p, p->video_start_time);
    if (r < 0) {
      MP4_CONSOLE(p, "ERROR [%s : %d] %d \n", __func__, __LINE__, r);
      return r;
    }
    p->bFirstIFrame = 1;
  }
  if (!video && !p->bFirstIFrame) return 0;

  if (!trak_can_take(t, video, shape.iframe) || file_would_overflow(p, shape.stored)) return ML_MP4_TABLE_FULL;

  if (is_first_sample(p)) p->ulRecordStartTime = ulTimestamp;
  const std::uint32_t record_offset = p->unOffset;
  const auto stored = static_cast<std::uint32_t>(shape.stored);

  // Record, length (for a single NAL unit) and data in one gathered write.
  std::uint8_t head[ML_MP4_RECORD_SIZE + 4];
  ML_MP4_BuildRecoveryRecord(head, kind_of(video), shape.iframe ? 1 : 0,
                             static_cast<std::uint32_t>(ulTimestamp - p->ulRecordStartTime), stored);
  std::size_t head_len = ML_MP4_RECORD_SIZE;
  std::vector<std::uint8_t> converted;
  struct iovec iov[2];
  if (shape.prefix) {
    SetUINT32(head + ML_MP4_RECORD_SIZE, unSize);
    head_len += 4;
    iov[1] = {const_cast<std::uint8_t*>(pData), unSize};
  } else if (shape.annexb) {
    converted.resize(stored);
    std::uint8_t* out = converted.data();
    for_each_annexb_nal(pData, unSize, [&](const std::uint8_t* nal, std::uint32_t len) {
      SetUINT32(out, len);
      std::memcpy(out + 4, nal, len);
      out += 4 + len;
    });
    iov[1] = {converted.data(), converted.size()};
  } else {
    iov[1] = {const_cast<std::uint8_t*>(pData), unSize};
  }
  iov[0] = {head, head_len};

  if (card_pwritev_all(p->curr_fp, iov, 2, record_offset) < 0) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    report_error(p, err, __func__, __LINE__);
    // No half sample stays behind: the chain ends at the last whole sample,
    // which is also where the index will say the media ends.
    cut_back(p, record_offset);
    errno = err;
    return -1;
  }
  sealed(p, record_offset, iov, 2);
  p->unOffset = record_offset + ML_MP4_RECORD_SIZE + stored;
  const int r = PushMoovData(p, uwStreamID, record_offset + ML_MP4_RECORD_SIZE, stored, ulTimestamp,
                             shape.iframe ? 1 : 0);
  if (r < 0) {
    MP4_CONSOLE(p, "ERROR [%s : %d] %d \n", __func__, __LINE__, r);
    return r;
  }
  if (video && shape.iframe) {
    p->unKeyVideoSamples = p->pVideoTrak->unSampleNumber;
    p->unKeyAudioSamples = p->pAudioTrak != nullptr ? p->pAudioTrak->unSampleNumber : 0;
    p->unKeyOffset = p->unOffset;
  }
  return 0;
}

// --- moov -------------------------------------------------------------------

namespace {

// How long the last sample of a track lasts, which no later sample tells:
// an AAC frame (1024 samples at the track's rate); a video frame as long as
// the one before it, or one frame at the nominal rate when it is the only one.
std::uint32_t last_duration(const ML_MP4_INST* p, const ML_MP4_TRAK* t, bool video) {
  if (!video && p->unSamplingRate > 0) return (1024u * kTimescale + p->unSamplingRate / 2) / p->unSamplingRate;
  if (t->unSTTS_SampleCount > 0) return t->unSTTS_SampleDelta;
  return video && p->unVideoFrequency > 0 ? kTimescale / p->unVideoFrequency : 0;
}

// Entry counts and times of a track as they go into the moov: the stored
// entries plus the run, the last sample and the chunk still pending at close.
struct TrakCounts {
  std::uint32_t stts = 0, stsz = 0, stco = 0, stsc = 0, stss = 0;
  bool pending_stts = false, pending_stsc = false;
  bool last_stts = false;    // the last sample has an stts entry of its own
  std::uint32_t last = 0;    // its duration
  std::uint32_t media = 0;   // the samples' durations together (mdhd)
  std::uint32_t track = 0;   // until the last sample ends, from the file's start (tkhd)
  bool edit = false;         // the first sample starts later than the file: an edit list says so
};

constexpr std::uint32_t kEdtsSize = 8 + 16 + 2 * 12;

TrakCounts counts_of(const ML_MP4_INST* p, const ML_MP4_TRAK* t, bool video) {
  TrakCounts c;
  c.pending_stts = t->unSTTS_SampleCount > 0;
  c.pending_stsc = t->unSTSC_SamplesPerChunk > 0;
  if (t->unSampleNumber > 0) {
    c.last = last_duration(p, t, video);
    // The last sample joins the pending run when it lasts as long.
    c.last_stts = !c.pending_stts || t->unSTTS_SampleDelta != c.last;
    c.media = t->unDuration - t->unFirstTimestamp + c.last;
    c.track = t->unDuration + c.last;
    c.edit = t->unFirstTimestamp > 0;
  }
  c.stts = t->unSTTS_EntryCount + (c.pending_stts ? 1 : 0) + (c.last_stts ? 1 : 0);
  c.stsz = t->unSTSZ_SampleCount;
  c.stco = t->unSTCO_EntryCount;
  c.stsc = t->unSTSC_EntryCount + (c.pending_stsc ? 1 : 0);
  c.stss = video ? t->unSTSS_EntryCount : 0;
  return c;
}

std::uint32_t stsd_size(const ML_MP4_INST* p, bool video) { return video ? 121 + p->sps_len + p->pps_len : 91; }

// This and the three functions below must match add_trak byte for byte, because the sizes are
// written before the contents. With S = 10, P = 4 and a single key frame, stbl is 8 + 135 + 24 +
// 24 + 20 + 28 + 20 = 259 bytes, which makes a trak of 524 and a moov of 640.
std::uint32_t stbl_size(const ML_MP4_INST* p, const TrakCounts& c, bool video) {
  std::uint32_t n = 8 + stsd_size(p, video) + (16 + 8 * c.stts) + (20 + 4 * c.stsz) + (16 + 4 * c.stco) +
                    (16 + 12 * c.stsc);
  if (video) n += 16 + 4 * c.stss;
  return n;
}

std::uint32_t minf_size(const ML_MP4_INST* p, const TrakCounts& c, bool video) {
  return 8 + (video ? 20 : 16) + 36 + stbl_size(p, c, video);
}
std::uint32_t mdia_size(const ML_MP4_INST* p, const TrakCounts& c, bool video) {
  return 8 + 32 + 61 + minf_size(p, c, video);
}
std::uint32_t trak_size(const ML_MP4_INST* p, const TrakCounts& c, bool video) {
  return 8 + 92 + (c.edit ? kEdtsSize : 0) + mdia_size(p, c, video);
}

// Asked by both ML_MP4_MoovSize and WriteMoovBox, so that the announced size and the written
// tracks agree. With aud_enable off, audio samples stay in the media without a track.
bool write_audio_trak(const ML_MP4_INST* p) { return p->mp4_settings.aud_enable && p->pAudioTrak != nullptr; }

// The moov as a list of pieces: box headers built in a small scratch area,
// table entries taken straight from the table blocks.
class MoovPieces {
 public:
  // Reserves n bytes and returns where to fill them in. Reservations with no table between them
  // grow into one piece, which keeps the list short: two full tracks need 19 pieces. The array
  // does not move, so earlier pointers stay valid.
  std::uint8_t* scratch(std::size_t n) {
    if (used_ + n > sizeof scratch_ || count_ >= kMaxPieces) {
      overflow_ = true;
      used_ = 0;  // keep going harmlessly; the result is discarded
      return scratch_;
    }
    std::uint8_t* at = scratch_ + used_;
    if (count_ > 0 && pieces_[count_ - 1].in_scratch &&
        pieces_[count_ - 1].off + pieces_[count_ - 1].len == used_) {
      pieces_[count_ - 1].len += n;
    } else {
      pieces_[count_++] = Piece{true, used_, nullptr, n};
    }
    used_ += n;
    return at;
  }
  // Keeps only the pointer, so the track's tables must not be changed or freed until the write is
  // over.
  void table(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (count_ >= kMaxPieces) {
      overflow_ = true;
      return;
    }
    pieces_[count_++] = Piece{false, 0, data, n};
  }
  bool overflow() const { return overflow_; }
  // The entries point into this object and into the tables, so both have to outlive the write. out
  // must have space for kMaxPieces entries.
  int iovecs(struct iovec* out) const {
    for (int i = 0; i < count_; ++i) {
      const Piece& pc = pieces_[i];
      out[i].iov_base = pc.in_scratch ? const_cast<std::uint8_t*>(scratch_ + pc.off) : const_cast<std::uint8_t*>(pc.data);
      out[i].iov_len = pc.len;
    }
    return count_;
  }
  std::uint64_t total() const {
    std::uint64_t n = 0;
    for (int i = 0; i < count_; ++i) n += pieces_[i].len;
    return n;
  }
  static constexpr int kMaxPieces = 64;

 private:
  struct Piece {
    bool in_scratch;
    std::size_t off;
    const std::uint8_t* data;
    std::size_t len;
  };
  std::uint8_t scratch_[4096];
  std::size_t used_ = 0;
  Piece pieces_[kMaxPieces];
  int count_ = 0;
  bool overflow_ = false;
};

// A table holding fewer bytes than its counter claims clears *ok, which makes WriteMoovBox give up
// before it writes anything. *ok is not set to true here, so one flag collects the result of
// several calls.
const std::uint8_t* table_data(const ML_MP4_BOX_BUFFER& b, std::uint64_t bytes, bool* ok) {
  if (bytes == 0) return nullptr;
  if (b.pHead == nullptr || b.pHead->pDataOrg == nullptr || b.pHead->unOffset < bytes) {
    *ok = false;
    return nullptr;
  }
  return b.pHead->pDataOrg;
}

// One trak (WriteVideoTrakBox / WriteAudioTrakBox of the layout).
bool add_trak(MoovPieces& m, const ML_MP4_INST* p, bool video, std::uint32_t ctime, std::uint32_t mtime) {
  const ML_MP4_TRAK* t = video ? p->pVideoTrak : p->pAudioTrak;
  const TrakCounts c = counts_of(p, t, video);
  bool ok = true;

  Put w{m.scratch(8 + 92 + (c.edit ? kEdtsSize : 0) + 8 + 32 + 61 + 8 + (video ? 20 : 16) + 36 + 8)};
  w.u32(trak_size(p, c, video));
  w.fourcc("trak");
  // tkhd
  w.u32(92);
  w.fourcc("tkhd");
  w.u32(0x00000001);
  w.u32(ctime);
  w.u32(mtime);
  w.u32(video ? 1 : 2);
  w.u32(0);
  w.u32(c.track);
  w.zeros(8);
  w.u16(0);
  w.u16(0);
  w.u16(video ? 0 : 0x0100);
  w.u16(0);
  w.matrix();
  w.u32(video ? static_cast<std::uint32_t>(p->uwWidth) << 16 : 0);
  w.u32(video ? static_cast<std::uint32_t>(p->uwHeight) << 16 : 0);
  if (c.edit) {
    // Nothing of the track plays before its first sample (the sound that
    // began a little after the opening key frame), then all of it.
    w.u32(kEdtsSize);
    w.fourcc("edts");
    w.u32(kEdtsSize - 8);
    w.fourcc("elst");
    w.u32(0);
    w.u32(2);
    w.u32(t->unFirstTimestamp);
    w.u32(0xFFFFFFFF);  // empty
    w.u32(0x00010000);  // rate 1
    w.u32(c.media);
    w.u32(0);
    w.u32(0x00010000);
  }
  // mdia
  w.u32(mdia_size(p, c, video));
  w.fourcc("mdia");
  w.u32(32);
  w.fourcc("mdhd");
  w.u32(0);
  w.u32(ctime);
  w.u32(mtime);
  w.u32(kTimescale);
  w.u32(c.media);
  w.u16(0x15C7);  // "eng"
  w.u16(0);
  w.u32(61);
  w.fourcc("hdlr");
  w.u32(0);
  w.u32(0);
  w.fourcc(video ? "vide" : "soun");
  w.zeros(12);
  w.bytes(video ? kVideoHandlerName : kSoundHandlerName, 29);
  // minf
  w.u32(minf_size(p, c, video));
  w.fourcc("minf");
  if (video) {
    w.u32(20);
    w.fourcc("vmhd");
    w.u32(0x00000001);
    w.u16(0);
    w.zeros(6);
  } else {
    w.u32(16);
    w.fourcc("smhd");
    w.u32(0x00000001);
    w.u16(0);
    w.u16(0);
  }
  w.u32(36);
  w.fourcc("dinf");
  w.u32(28);
  w.fourcc("dref");
  w.u32(0);
  w.u32(1);
  w.u32(12);
  w.fourcc("url ");
  w.u32(0x00000001);
  // stbl
  w.u32(stbl_size(p, c, video));
  w.fourcc("stbl");

  const std::uint32_t S = p->sps_len, P = p->pps_len;
  Put d{m.scratch(stsd_size(p, video) + 16)};
  d.u32(stsd_size(p, video));
  d.fourcc("stsd");
  d.u32(0);
  d.u32(1);
  if (video) {
    d.u32(105 + S + P);
    d.fourcc(video_fourcc(p->VideoCodecType));
    d.zeros(6);
    d.u16(1);
    d.zeros(16);
    d.u16(p->uwWidth);
    d.u16(p->uwHeight);
    d.u32(0x00480000);
    d.u32(0x00480000);
    d.u32(0);
    d.u16(1);
    d.zeros(32);
    d.u16(0x0018);
    d.u16(0xFFFF);
    d.u32(19 + S + P);
    d.fourcc("avcC");
    d.u8(1);
    // Profile, constraints and level as the stream's own sequence parameter
    // set states them (its NAL header byte comes first).
    const bool sps_says = S >= 4 && (p->sps_data[0] & 0x1F) == 7;
    d.u8(sps_says ? p->sps_data[1] : 0x42);
    d.u8(sps_says ? p->sps_data[2] : 0x80);
    d.u8(sps_says ? p->sps_data[3] : p->uiVideoLevel);
    d.u8(p->uiNalLengthSize == 0 ? 0xFF : static_cast<std::uint8_t>((p->uiNalLengthSize - 1) | 0xFC));
    d.u8(0xE1);
    d.u16(static_cast<std::uint16_t>(S));
    d.bytes(p->sps_data, S);
    d.u8(1);
    d.u16(static_cast<std::uint16_t>(P));
    d.bytes(p->pps_data, P);
  } else {
    d.u32(75);
    d.fourcc(audio_fourcc(p->AudioCodecType));
    d.zeros(6);
    d.u16(1);
    d.zeros(8);
    d.u16(p->uwChannelCount);
    d.u16(16);
    d.u16(0);
    d.u16(0);
    d.u32(p->unSamplingRate << 16);
    d.u32(39);
    d.fourcc("esds");
    d.u32(0);
    d.u8(0x03);
    d.u8(0x19);
    d.u16(0);
    d.u8(0);
    d.u8(0x04);
    d.u8(0x11);
    d.u8(0x40);
    d.u8(0x15);
    d.u24(0);
    d.u32(0);
    d.u32(0);
    d.u8(0x05);
    d.u8(0x02);
    std::uint8_t asc[2];
    ML_MP4_AudioSpecificConfig(p->unSamplingRate, p->uwChannelCount, asc);
    d.bytes(asc, 2);
    d.u8(0x06);
    d.u8(0x01);
    d.u8(0x02);
  }
  // stts
  d.u32(16 + 8 * c.stts);
  d.fourcc("stts");
  d.u32(0);
  d.u32(c.stts);
  m.table(table_data(t->STTS_Buffer, 8ULL * t->unSTTS_EntryCount, &ok), 8ULL * t->unSTTS_EntryCount);
  if (c.pending_stts) {
    Put e{m.scratch(8)};
    e.u32(t->unSTTS_SampleCount + (c.last_stts ? 0 : 1));
    e.u32(t->unSTTS_SampleDelta);
  }
  if (c.last_stts) {
    Put e{m.scratch(8)};
    e.u32(1);
    e.u32(c.last);
  }
  // stsz
  Put z{m.scratch(20)};
  z.u32(20 + 4 * c.stsz);
  z.fourcc("stsz");
  z.u32(0);
  z.u32(t->unSTSZ_SampleSize);
  z.u32(c.stsz);
  m.table(table_data(t->STSZ_Buffer, 4ULL * c.stsz, &ok), 4ULL * c.stsz);
  // stco
  Put o{m.scratch(16)};
  o.u32(16 + 4 * c.stco);
  o.fourcc("stco");
  o.u32(0);
  o.u32(c.stco);
  m.table(table_data(t->STCO_Buffer, 4ULL * c.stco, &ok), 4ULL * c.stco);
  // stsc
  Put s{m.scratch(16)};
  s.u32(16 + 12 * c.stsc);
  s.fourcc("stsc");
  s.u32(0);
  s.u32(c.stsc);
  m.table(table_data(t->STSC_Buffer, 12ULL * t->unSTSC_EntryCount, &ok), 12ULL * t->unSTSC_EntryCount);
  if (c.pending_stsc) {
    Put e{m.scratch(12)};
    e.u32(t->unSTSC_FirstChunk);
    e.u32(t->unSTSC_SamplesPerChunk);
    e.u32(1);
  }
  // stss
  if (video) {
    Put y{m.scratch(16)};
    y.u32(16 + 4 * c.stss);
    y.fourcc("stss");
    y.u32(0);
    y.u32(c.stss);
    m.table(table_data(t->STSS_Buffer, 4ULL * c.stss, &ok), 4ULL * c.stss);
  }
  return ok;
}

}  // namespace

std::uint32_t ML_MP4_MoovSize(const ML_MP4_INST* p) {
  if (p == nullptr) return 0;
  std::uint64_t n = 8 + 108;
  if (p->pVideoTrak != nullptr) n += trak_size(p, counts_of(p, p->pVideoTrak, true), true);
  if (write_audio_trak(p)) n += trak_size(p, counts_of(p, p->pAudioTrak, false), false);
  return static_cast<std::uint32_t>(n);
}

int WriteMoovBox(ML_MP4_INST* p) {
  if (p == nullptr) return -1;
  if (p->pVideoTrak == nullptr && p->pAudioTrak == nullptr) return -1;
  // Without a header there is no mdat to index (the file never saw its
  // first key frame).
  if (p->curr_fp < 0 || !p->bFirstIFrame || p->unOffset < p->unMDATStartOffset + 8) return -1;

  const std::uint32_t mdat_size = p->unOffset - p->unMDATStartOffset;
  const auto now_s = static_cast<std::uint32_t>(platform::clock().now_ms() / 1000 + kMp4EpochOffset);
  const std::uint32_t ctime = now_s, mtime = now_s;

  // The movie lasts until the end of its longer track.
  std::uint32_t duration = 0;
  if (p->pVideoTrak != nullptr) duration = counts_of(p, p->pVideoTrak, true).track;
  if (p->pAudioTrak != nullptr) duration = std::max(duration, counts_of(p, p->pAudioTrak, false).track);

  const std::uint32_t moov_size = ML_MP4_MoovSize(p);
  if (static_cast<std::uint64_t>(p->unOffset) + moov_size > 0xFFFFFFFFULL) {
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    report_error(p, EFBIG, __func__, __LINE__);
    return -1;
  }

  MoovPieces m;
  Put w{m.scratch(8 + 108)};
  w.u32(moov_size);
  w.fourcc("moov");
  w.u32(108);
  w.fourcc("mvhd");
  w.u32(0);
  w.u32(ctime);
  w.u32(mtime);
  w.u32(kTimescale);
  w.u32(duration);
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  w.matrix();
  w.zeros(24);
  w.u32(3);
  bool ok = true;
  if (p->pVideoTrak != nullptr) ok = add_trak(m, p, true, ctime, mtime) && ok;
  if (write_audio_trak(p)) ok = add_trak(m, p, false, ctime, mtime) && ok;
  if (!ok || m.overflow() || m.total() != moov_size) {
    // The tables disagree with their counters: writing would produce an
    // index that lies about the media.
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    return -1;
  }

  struct iovec iov[MoovPieces::kMaxPieces];
  const int n = m.iovecs(iov);
  const std::uint32_t moov_start = p->unOffset;
  if (card_pwritev_all(p->curr_fp, iov, n, moov_start) < 0) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    report_error(p, err, __func__, __LINE__);
    // Leave a clean cut-off file (mdat size 0, no moov): it can be rebuilt.
    cut_back(p, moov_start);
    errno = err;
    return -1;
  }
  sealed(p, moov_start, iov, n);
  p->unOffset = moov_start + moov_size;
  // Without the flush the card may take the size field before the index it
  // announces.
  if (p->mp4_settings.sync_index && ::fdatasync(p->curr_fp) != 0) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    report_error(p, err, __func__, __LINE__);
    errno = err;
    return -1;
  }

  // The mdat size goes in last: a file whose mdat size is set has its index.
  std::uint8_t size_field[4];
  SetUINT32(size_field, mdat_size);
  if (card_pwrite_all(p->curr_fp, size_field, sizeof size_field, p->unMDATStartOffset) < 0 ||
      (p->mp4_settings.sync_index && ::fdatasync(p->curr_fp) != 0)) {
    const int err = errno;
    MP4_CONSOLE(p, "ERROR : [%s : %d] : %d\n", __func__, __LINE__, -1);
    report_error(p, err, __func__, __LINE__);
    // Whether the size reached the file is not known.
    if (p->seal_mp4 != nullptr) p->seal_mp4->lose();
    errno = err;
    return -1;
  }
  sealed(p, p->unMDATStartOffset, size_field, sizeof size_field);
  return 0;
}
