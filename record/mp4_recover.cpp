/*
 * Finds the samples of a recording that has no index and writes the index for them. The header is
 * parsed first, as it gives the stream parameters and the place of the media data; from there the
 * records are walked one after another, each telling where the next begins, until one does not
 * fit. ML_MP4_RECOVER_INFO carries the result from the scan to the write, which accepts it only in
 * state CutOff. The index goes into the recording itself or, through ML_MP4_RecoverToFd, into a
 * copy.
 */
#include "record/mp4_recover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "storage/card_error.h"

namespace {

// The free box of this recorder's header is a few hundred bytes.
constexpr std::uint32_t kMaxFreeBox = 1024;
// Room the rebuilt moov needs per sample and in total, to keep every offset
// within 32 bits.
constexpr std::uint64_t kMoovPerSample = 32;
// walk_chain reserves this plus 32 bytes per sample: for 100000 samples that is 3204096 bytes, so
// their media must end at or below byte 4291763199.
constexpr std::uint64_t kMoovFixed = 4096;
// avcC level the recorder writes.
constexpr std::uint8_t kRecorderVideoLevel = 1;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift: as an int, a first byte of 0x80 or more shifted by 24
// would reach the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }

bool is_type(const std::uint8_t* p, const char* t) { return std::memcmp(p, t, 4) == 0; }

// These bytes come from the file and end up in messages and in info, so whatever is outside
// printable ASCII becomes '?'.
std::string printable(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
  return s;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off by vsnprintf.
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Returns -1 so that a scan can end with it directly. why is taken by value, so a caller may pass
// info->problem itself.
int fail(ML_MP4_RECOVER_INFO* info, std::string why) {
  info->state = Mp4FileState::Unrecoverable;
  info->problem = std::move(why);
  return -1;
}

// Parses ftyp, free (cprt, sttm, qnrh) and the mdat header. Fills the header
// part of info; false with info->problem set when the file is not ours or the
// header cannot be used.
bool parse_header(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info) {
  const std::uint64_t size = src.size();
  std::uint8_t head[32];
  if (size < sizeof head || !src.read(0, head, sizeof head)) {
    info->problem = "too short to be a recording (no MP4 header)";
    return false;
  }
  if (be32(head) != 24 || !is_type(head + 4, "ftyp") || !is_type(head + 8, "mp42")) {
    info->problem = "not a recording of this recorder (no 'ftyp mp42' header)";
    return false;
  }
  if (!is_type(head + 28, "free")) {
    info->problem = "not a recording of this recorder (no recording header after ftyp)";
    return false;
  }
  const std::uint32_t F = be32(head + 24);
  if (F < 8 + 5 + 16 + 8 + 24 || F > kMaxFreeBox) {
    info->problem = fmt("recording header damaged (header box size %u)", F);
    return false;
  }
  // This also ensures that the 8 bytes of the mdat header exist, so the walk cannot start behind
  // the end of the file.
  if (size < 24ULL + F + 8) {
    info->problem = "the file ends inside its header: nothing was recorded";
    return false;
  }
  std::uint8_t box[kMaxFreeBox];
  if (!src.read(24, box, F)) {
    info->problem = "cannot read the recording header";
    return false;
  }
  // Offsets below are relative to the free box (file offset 24).
  const std::uint32_t C = be32(box + 8);
  // C counts a 4-byte size, the text and its final zero: C = 25 means 20 characters from box + 12.
  // The sum is taken in 64 bits so that a huge C cannot wrap past the check, and it shows that
  // sttm, the qnrh header and 24 more bytes lie inside the box.
  if (C < 5 || 8ULL + C + 16 + 8 + 24 > F || box[8 + C - 1] != 0) {
    info->problem = "recording header damaged (copyright text)";
    return false;
  }
  info->copyright = printable(box + 12, C - 5);
  const std::uint8_t* sttm = box + 8 + C;
  if (be32(sttm) != 16 || !is_type(sttm + 4, "sttm")) {
    info->problem = "recording header damaged (no start time)";
    return false;
  }
  info->has_start_time = true;
  info->start_local_ms = be64(sttm + 8);
  const std::uint8_t* qnrh = sttm + 16;
  const std::uint32_t Q = be32(qnrh);
  // qnrh must end exactly where the free box ends. Together with the lower bound on Q this puts
  // the fixed fields of qnvi, read next, inside the box.
  if (!is_type(qnrh + 4, "qnrh") || 8ULL + C + 16 + Q != F || Q < 8 + 24) {
    info->problem = "recording header damaged (no stream description)";
    return false;
  }
  const std::uint8_t* qnvi = qnrh + 8;
  const std::uint32_t V = be32(qnvi);
  if (!is_type(qnvi + 4, "qnvi") || V < 24 || 8ULL + V > Q || be16(qnvi + 8) != ML_MP4_KIND_VIDEO ||
      be16(qnvi + 18) != 2) {
    info->problem = "recording header damaged (video description)";
    return false;
  }
  if (!is_type(qnvi + 10, "avc1")) {
    info->problem = "video codec '" + printable(qnvi + 10, 4) + "' is not H.264: this tool rebuilds H.264 recordings only";
    return false;
  }
  info->video_codec = PM_CODEC_TYPE_H264;
  info->width = be16(qnvi + 14);
  info->height = be16(qnvi + 16);
  const std::uint32_t S = be16(qnvi + 20);
  // S comes from the file: the length field of the picture parameter set, which lies behind the
  // sequence parameter set, must be within qnvi before it is read.
  if (22ULL + S + 2 > V) {
    info->problem = "recording header damaged (sequence parameter set)";
    return false;
  }
  const std::uint32_t P = be16(qnvi + 22 + S);
  // The two sets must fill qnvi exactly: S = 12 and P = 4 need V = 40.
  if (V != 24 + S + P || S > ML_MP4_PARAM_SET_MAX || P > ML_MP4_PARAM_SET_MAX) {
    info->problem = "recording header damaged (parameter sets)";
    return false;
  }
  info->sps.assign(qnvi + 22, qnvi + 22 + S);
  info->pps.assign(qnvi + 24 + S, qnvi + 24 + S + P);
  // What qnvi leaves of qnrh is the audio description: 24 bytes, or 0 for a recording without
  // sound. Q = 72 and V = 40 leave 24.
  const std::uint32_t A = Q - 8 - V;
  if (A == 24) {
    const std::uint8_t* qnso = qnvi + V;
    if (be32(qnso) != 24 || !is_type(qnso + 4, "qnso") || be16(qnso + 8) != ML_MP4_KIND_AUDIO) {
      info->problem = "recording header damaged (audio description)";
      return false;
    }
    if (!is_type(qnso + 10, "mp4a")) {
      info->problem = "audio codec '" + printable(qnso + 10, 4) + "' is not AAC: this tool rebuilds AAC audio only";
      return false;
    }
    info->has_audio = true;
    info->audio_codec = PM_CODEC_TYPE_AAC;
    info->channels = be16(qnso + 14);
    info->bits_per_sample = be16(qnso + 16);
    info->sampling_rate = be32(qnso + 18);
  } else if (A != 0) {
    info->problem = "recording header damaged (stream description size)";
    return false;
  }
  // The mdat box follows the free box directly: F = 100 puts it at byte 124.
  const std::uint32_t H = 24 + F;
  std::uint8_t mdat[8];
  if (!src.read(H, mdat, sizeof mdat) || !is_type(mdat + 4, "mdat")) {
    info->problem = "recording header damaged (no media data box)";
    return false;
  }
  info->mdat_offset = H;
  info->mdat_size_field = be32(mdat);
  return true;
}

// A closed file: mdat size set, and right behind the media a moov that runs
// to the end of the file and starts with its movie header.
bool has_index(const ML_MP4_SOURCE& src, const ML_MP4_RECOVER_INFO& info) {
  const std::uint64_t M = info.mdat_size_field;
  // A size below 8 cannot even cover the mdat header, so the file counts as not closed.
  if (M < 8) return false;
  const std::uint64_t moov = info.mdat_offset + M;
  if (moov + 16 > src.size()) return false;
  std::uint8_t b[16];
  if (!src.read(moov, b, sizeof b)) return false;
  // The moov must end at the last byte of the file; one that was written only in part does not
  // match its size field, and the file is then treated as cut off. The least size is its own
  // 8-byte header and 108 bytes for mvhd.
  return is_type(b + 4, "moov") && be32(b) == src.size() - moov && be32(b) >= 8 + 108 && is_type(b + 12, "mvhd");
}

// Whether the stored H.264 sample is a sequence of 4-byte-length NAL units
// that fills it exactly. Only the length fields matter: a block is read
// where a length field lies, so a sample of many tiny units costs a few
// blocks, and a large unit costs one small block, not its whole size (most
// of a recording is never read; on the card that is most of the time).
bool nal_units_fill(const ML_MP4_SOURCE& src, std::uint64_t off, std::uint32_t size) {
  constexpr std::size_t kBlock = 4 * 1024;
  std::vector<std::uint8_t> block;
  std::uint64_t block_at = 0;  // sample position of block[0]
  std::uint64_t pos = 0;       // next length field
  while (pos < size) {
    // A unit needs its 4 length bytes and at least one byte of data.
    if (size - pos < 5) return false;
    // The block is kept as long as the next length field lies whole inside it. Example: after a
    // first unit of 10000 bytes the next length is at 10004, beyond the 4096 bytes held, so a new
    // block is read from there and the bytes between are skipped.
    if (block.empty() || pos < block_at || pos + 4 > block_at + block.size()) {
      block_at = pos;
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - pos)));
      if (!src.read(off + pos, block.data(), block.size())) return false;
    }
    const std::uint32_t len = be32(block.data() + (pos - block_at));
    // size - pos is at least 5 here, so the subtraction cannot wrap, while adding 4 to a 32-bit
    // length near its maximum could.
    if (len == 0 || len > size - pos - 4) return false;
    pos += 4ULL + len;
  }
  return pos == size;
}

// Collects whole samples into info up to limit and notes why it stopped. It does not search for a
// later record after a bad one: the place of each record follows from the size of the one before,
// so nothing behind a break can be located. chain_end becomes the end of the last accepted sample,
// or the start of the media data when there is none; the rebuild cuts the file there.
void walk_chain(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info, std::uint64_t limit) {
  // off never passes limit: parse_header made sure of the 8 header bytes, has_index accepts only
  // an mdat size of at least 8, and each sample is checked against limit before off moves. So
  // limit - off below cannot wrap.
  std::uint64_t off = info->mdat_offset + 8ULL;
  std::uint32_t last_video = 0, last_audio = 0;
  bool any_audio = false;
  auto stop = [&](Mp4ChainEnd why, std::string text) {
    info->chain_stop = why;
    info->chain_break = std::move(text);
  };
  for (;;) {
    if (off == limit) {
      stop(Mp4ChainEnd::EndOfMedia, "the records run to the end of the media data");
      break;
    }
    if (limit - off < ML_MP4_RECORD_SIZE) {
      stop(Mp4ChainEnd::CutInRecord, fmt("the file ends %llu bytes into a recovery record at byte %llu",
                                         static_cast<unsigned long long>(limit - off),
                                         static_cast<unsigned long long>(off)));
      break;
    }
    std::uint8_t r[ML_MP4_RECORD_SIZE];
    if (!src.read(off, r, sizeof r)) {
      stop(Mp4ChainEnd::BadRecord, fmt("cannot read the record at byte %llu", static_cast<unsigned long long>(off)));
      break;
    }
    const std::uint16_t kind = be16(r);
    const std::uint16_t key = be16(r + 2);
    const std::uint32_t time = be32(r + 4);
    const std::uint32_t size = be32(r + 8);
    const bool video = kind == ML_MP4_KIND_VIDEO;
    const bool audio = kind == ML_MP4_KIND_AUDIO && info->has_audio;
    // Only video may carry the key flag, and audio is a known kind only when the header describes
    // an audio stream. The least video size, 5, is one NAL unit: 4 length bytes and one byte of
    // data.
    const bool shape_ok = (video || audio) && key <= 1 && (video || key == 0) && be32(r + 12) == 0 &&
                          size >= (video ? 5u : 1u) && size <= (video ? ML_MP4_MAX_VIDEO_SAMPLE : ML_MP4_MAX_AUDIO_SAMPLE);
    if (!shape_ok) {
      stop(Mp4ChainEnd::BadRecord,
           fmt("the bytes at %llu are not a recovery record (stream %u, key %u, size %u)",
               static_cast<unsigned long long>(off), kind, key, size));
      break;
    }
    const std::uint64_t data = off + ML_MP4_RECORD_SIZE;
    if (data + size > limit) {
      stop(Mp4ChainEnd::CutInSample,
           fmt("the file ends inside a %s sample at byte %llu (%llu of its %u bytes are there)",
               video ? "video" : "audio", static_cast<unsigned long long>(data),
               static_cast<unsigned long long>(limit - data), size));
      break;
    }
    // Checked only after the sample is known to lie whole before limit, so a failure here means
    // wrong contents or a failed read, not a cut file.
    if (video && !nal_units_fill(src, data, size)) {
      stop(Mp4ChainEnd::BadRecord, fmt("the video sample at byte %llu is not H.264 data of this recorder",
                                       static_cast<unsigned long long>(data)));
      break;
    }
    const std::uint64_t end = data + size;
    const std::uint64_t count = info->samples.size() + 1;
    // Offsets are kept in 32 bits and the index must still fit behind the media. The walk ends
    // before the sample that would break this, and the samples found so far stay usable.
    if (count > ML_MP4_RECOVER_MAX_SAMPLES || end + kMoovFixed + count * kMoovPerSample > 0xFFFFFFFFULL) {
      stop(Mp4ChainEnd::Limit, fmt("stopped at byte %llu: the file is too large to index",
                                   static_cast<unsigned long long>(off)));
      break;
    }
    info->samples.push_back(ML_MP4_RECOVER_SAMPLE{static_cast<std::uint32_t>(data), size, time, kind,
                                                  static_cast<std::uint8_t>(key)});
    if (video) {
      ++info->video_samples;
      if (key) ++info->key_frames;
      last_video = time;
    } else {
      ++info->audio_samples;
      last_audio = time;
      any_audio = true;
    }
    off = end;
  }
  info->chain_end = off;
  // The time of the latest sample in either stream; how long that sample itself lasts is not
  // added. Last times of 59967 for video and 59990 for audio give 59990.
  info->duration_ms = any_audio ? std::max(last_video, last_audio) : last_video;
}

// errno of the last failed write of a rebuild (the rebuild runs in one
// thread at a time per info, the tool and the fuzzer are single-threaded).
thread_local int t_write_errno = 0;
// Installed as the write_error callback, so that ML_MP4_RecoverWriteIndex can name the cause after
// WriteMoovBox has failed.
void note_write_error(int err, const char*, int) { t_write_errno = err; }

// Releases the streams on every way out of the rebuild. It must be declared after the instance it
// points to, so that it runs while the instance still exists.
struct StreamsGuard {
  ML_MP4_INST* inst;
  ~StreamsGuard() { ML_MP4_DeleteStreams(inst); }
};

}  // namespace

bool ML_MP4_SPAN_SOURCE::read(std::uint64_t off, void* buf, std::size_t n) const {
  // off is tested first so that the subtraction cannot wrap; a test of off + n could wrap for a
  // huge n.
  if (off > data_.size() || n > data_.size() - off) return false;
  if (n > 0) std::memcpy(buf, data_.data() + off, n);
  return true;
}

// The size is taken once, here, so bytes appended later are not seen. Only a regular file sets
// ok_, which read requires.
ML_MP4_FD_SOURCE::ML_MP4_FD_SOURCE(int fd) : fd_(fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    ok_ = true;
  }
}

bool ML_MP4_FD_SOURCE::read(std::uint64_t off, void* buf, std::size_t n) const {
  if (!ok_ || off > size_ || n > size_ - off) return false;
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    // pread may return fewer bytes than asked, hence the loop. It leaves the descriptor's file
    // position alone.
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;  // shrank under us
    p += r;
    off += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Returns 0 for both Complete and CutOff, so the caller must still look at info->state; -1 means
// Unrecoverable or a null info. A complete file is walked too, up to the end of its mdat, and
// stays Complete however the walk ends.
int ML_MP4_RecoverScan(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info) {
  if (info == nullptr) return -1;
  *info = ML_MP4_RECOVER_INFO{};
  info->file_size = src.size();
  if (!parse_header(src, info)) return fail(info, info->problem);

  const bool complete = has_index(src, *info);
  const std::uint64_t limit = complete ? info->mdat_offset + static_cast<std::uint64_t>(info->mdat_size_field)
                                       : src.size();
  walk_chain(src, info, limit);
  if (complete) {
    info->state = Mp4FileState::Complete;
    return 0;
  }
  // An index without samples would be of no use, so the reason the walk stopped becomes part of
  // the problem text.
  if (info->samples.empty()) {
    return fail(info, "no whole sample after the header (" + info->chain_break + ")");
  }
  info->state = Mp4FileState::CutOff;
  return 0;
}

// Reads only the header and the place where the moov would start. CutOff is provisional here: the
// full scan may still find no whole sample and answer Unrecoverable.
Mp4FileState ML_MP4_RecoverQuickState(const ML_MP4_SOURCE& src, std::string* problem) {
  ML_MP4_RECOVER_INFO info;
  info.file_size = src.size();
  if (!parse_header(src, &info)) {
    if (problem != nullptr) *problem = info.problem;
    return Mp4FileState::Unrecoverable;
  }
  return has_index(src, info) ? Mp4FileState::Complete : Mp4FileState::CutOff;
}

// Works in place on fd. The sample tables are filled before the file is cut, so a refused info, a
// lack of memory or a full table leaves the file unchanged. A failure sets errno as well as
// *error.
int ML_MP4_RecoverWriteIndex(const ML_MP4_RECOVER_INFO& info, int fd, std::string* error, bool durable) {
  auto set_error = [&](const std::string& e) {
    if (error != nullptr) *error = e;
  };
  // A file that already has its index is in state Complete and is refused here, before anything is
  // cut from it.
  if (info.state != Mp4FileState::CutOff || info.samples.empty() || info.chain_end > 0xFFFFFFFFULL ||
      info.sps.size() > ML_MP4_PARAM_SET_MAX || info.pps.size() > ML_MP4_PARAM_SET_MAX) {
    set_error("nothing to rebuild");
    errno = EINVAL;
    return -1;
  }
  auto inst = std::make_unique<ML_MP4_INST>();
  StreamsGuard guard{inst.get()};
  inst->curr_fp = fd;
  inst->mp4_settings.console_errors = false;
  inst->mp4_settings.write_error = note_write_error;
  inst->mp4_settings.sync_index = durable;
  inst->mp4_settings.aud_enable = info.audio_samples > 0;
  // Tables big enough for every sample found.
  const std::uint32_t seconds = std::max(info.video_samples / 32u, info.audio_samples / 10u) + 1u;
  // The sample counts decide this, not the recorded times: 900 video and 1400 audio samples give
  // max(28, 140) + 1 = 141. The added one keeps a very short recording from asking for zero.
  inst->unMaxRecordTime = seconds;
  if (info.video_samples > 0 &&
      ML_MP4_SetStream(inst.get(), VIDEO_STREAM, PM_CODEC_TYPE_H264, info.width, info.height, 0, 0, 0, 0x42,
                       kRecorderVideoLevel, 0, 30) != 0) {
    set_error("out of memory for the video index");
    errno = ENOMEM;
    return -1;
  }
  if (info.audio_samples > 0 &&
      ML_MP4_SetStream(inst.get(), AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, info.sampling_rate, info.channels,
                       info.bits_per_sample, 0, 0, 0, 30) != 0) {
    set_error("out of memory for the audio index");
    errno = ENOMEM;
    return -1;
  }
  // Only tracks with samples exist, so the stream ids must not collide.
  inst->uwVideoStreamID = info.video_samples > 0 ? VIDEO_STREAM : 0xFFFF;
  inst->uwAudioStreamID = info.audio_samples > 0 ? AUDIO_STREAM : 0xFFFE;
  inst->sps_len = static_cast<std::uint32_t>(info.sps.size());
  inst->pps_len = static_cast<std::uint32_t>(info.pps.size());
  if (!info.sps.empty()) std::memcpy(inst->sps_data, info.sps.data(), info.sps.size());
  if (!info.pps.empty()) std::memcpy(inst->pps_data, info.pps.data(), info.pps.size());
  for (const ML_MP4_RECOVER_SAMPLE& s : info.samples) {
    const std::uint16_t sid = s.uwKind == ML_MP4_KIND_VIDEO ? inst->uwVideoStreamID : inst->uwAudioStreamID;
    // Samples go in by file order, as the walk found them, with offsets counted from the start of
    // the file. That is why the media must keep its place, in the recording or in a copy.
    if (PushMoovData(inst.get(), sid, s.unOffset, s.unSize, s.unTime, s.bIFrame) != 0) {
      set_error("the sample tables cannot hold the recording");
      errno = EOVERFLOW;
      return -1;
    }
  }
  // Whatever followed the last whole sample goes.
  if (::ftruncate(fd, static_cast<off_t>(info.chain_end)) != 0) {
    // errno is saved first, since building the message may change it, and is set again for the
    // caller.
    const int err = errno;
    set_error(std::string("cannot cut the file to its whole samples: ") + std::strerror(err));
    errno = err;
    return -1;
  }
  inst->unMDATStartOffset = info.mdat_offset;
  // The write position is set to the end of the last whole sample, which is where the file now
  // ends.
  inst->unOffset = static_cast<std::uint32_t>(info.chain_end);
  inst->bFirstIFrame = 1;
  t_write_errno = 0;
  if (WriteMoovBox(inst.get()) != 0) {
    // EIO is reported when WriteMoovBox fails without the callback having noted an error.
    const int err = t_write_errno != 0 ? t_write_errno : EIO;
    set_error(std::string("cannot write the index: ") + std::strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

// Copies everything up to chain_end to the same offsets in fd and then builds the index there; src
// is only read. A failure part-way leaves an unfinished copy in fd for the caller to deal with.
int ML_MP4_RecoverToFd(const ML_MP4_SOURCE& src, const ML_MP4_RECOVER_INFO& info, int fd, std::string* error) {
  // A chain_end beyond the source means that info was not scanned from these bytes.
  if (info.state != Mp4FileState::CutOff || info.chain_end > src.size()) {
    if (error != nullptr) *error = "nothing to rebuild";
    errno = EINVAL;
    return -1;
  }
  constexpr std::size_t kChunk = 1u << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, info.chain_end)));
  std::uint64_t off = 0;
  while (off < info.chain_end) {
    // A chain_end of 2621440 is copied in steps of 1048576, 1048576 and 524288 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), info.chain_end - off));
    if (!src.read(off, buf.data(), n)) {
      if (error != nullptr) *error = "cannot read the recording";
      errno = EIO;
      return -1;
    }
    if (card_pwrite_all(fd, buf.data(), n, static_cast<off_t>(off)) < 0) {
      const int err = errno;
      if (error != nullptr) *error = std::string("cannot write the repaired file: ") + std::strerror(err);
      errno = err;
      return -1;
    }
    off += n;
  }
  return ML_MP4_RecoverWriteIndex(info, fd, error);
}
