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

// Reads through src, noting the first read that fails in info: a file that
// cannot be read is never taken for one that ends or is damaged there.
bool read_at(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info, std::uint64_t off, void* buf, std::size_t n) {
  if (src.read(off, buf, n)) return true;
  if (!info->read_failed) {
    info->read_failed = true;
    info->read_failed_at = off;
  }
  return false;
}

std::string read_problem(const ML_MP4_RECOVER_INFO& info) {
  return fmt("cannot read the file at byte %llu", static_cast<unsigned long long>(info.read_failed_at));
}

// Parses ftyp, free (cprt, sttm, qnrh) and the mdat header. Fills the header
// part of info; false with info->problem set when the file is not ours or the
// header cannot be used.
bool parse_header(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info) {
  const std::uint64_t size = src.size();
  std::uint8_t head[32];
  if (size < sizeof head) {
    info->foreign = true;
    info->problem = "too short to be a recording (no MP4 header)";
    return false;
  }
  if (!read_at(src, info, 0, head, sizeof head)) {
    info->problem = read_problem(*info);
    return false;
  }
  if (be32(head) != 24 || !is_type(head + 4, "ftyp") || !is_type(head + 8, "mp42")) {
    info->foreign = true;
    info->problem = "not a recording of this recorder (no 'ftyp mp42' header)";
    return false;
  }
  if (!is_type(head + 28, "free")) {
    info->foreign = true;
    info->problem = "not a recording of this recorder (no recording header after ftyp)";
    return false;
  }
  const std::uint32_t F = be32(head + 24);
  if (F < 8 + 5 + 16 + 8 + 24 || F > kMaxFreeBox) {
    info->problem = fmt("recording header damaged (header box size %u)", F);
    return false;
  }
  if (size < 24ULL + F + 8) {
    info->problem = "the file ends inside its header: nothing was recorded";
    return false;
  }
  std::uint8_t box[kMaxFreeBox];
  if (!read_at(src, info, 24, box, F)) {
    info->problem = read_problem(*info);
    return false;
  }
  // Offsets below are relative to the free box (file offset 24).
  const std::uint32_t C = be32(box + 8);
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
  if (22ULL + S + 2 > V) {
    info->problem = "recording header damaged (sequence parameter set)";
    return false;
  }
  const std::uint32_t P = be16(qnvi + 22 + S);
  if (V != 24 + S + P || S > ML_MP4_PARAM_SET_MAX || P > ML_MP4_PARAM_SET_MAX) {
    info->problem = "recording header damaged (parameter sets)";
    return false;
  }
  info->sps.assign(qnvi + 22, qnvi + 22 + S);
  info->pps.assign(qnvi + 24 + S, qnvi + 24 + S + P);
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
  const std::uint32_t H = 24 + F;
  std::uint8_t mdat[8];
  if (!read_at(src, info, H, mdat, sizeof mdat)) {
    info->problem = read_problem(*info);
    return false;
  }
  if (!is_type(mdat + 4, "mdat")) {
    info->problem = "recording header damaged (no media data box)";
    return false;
  }
  info->mdat_offset = H;
  info->mdat_size_field = be32(mdat);
  return true;
}

// A closed file: mdat size set, and right behind the media a moov that runs
// to the end of the file and starts with its movie header.
bool has_index(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info) {
  const std::uint64_t M = info->mdat_size_field;
  if (M < 8) return false;
  const std::uint64_t moov = info->mdat_offset + M;
  if (moov + 16 > src.size()) return false;
  std::uint8_t b[16];
  if (!read_at(src, info, moov, b, sizeof b)) return false;
  return is_type(b + 4, "moov") && be32(b) == src.size() - moov && be32(b) >= 8 + 108 && is_type(b + 12, "mvhd");
}

// Just past a sample.
std::uint64_t end_of(const ML_MP4_RECOVER_SAMPLE& x) { return x.unOffset + static_cast<std::uint64_t>(x.unSize); }

// One recovery record, as stored.
struct Record {
  std::uint16_t kind = 0, key = 0;
  std::uint32_t time = 0, size = 0, zero = 0;
};

Record decode(const std::uint8_t* r) {
  return Record{be16(r), be16(r + 2), be32(r + 4), be32(r + 8), be32(r + 12)};
}

// Stream, key-frame flag, zero field and a size the recorder can write.
bool shape_ok(const Record& r, bool has_audio) {
  const bool video = r.kind == ML_MP4_KIND_VIDEO;
  const bool audio = r.kind == ML_MP4_KIND_AUDIO && has_audio;
  return (video || audio) && r.key <= 1 && (video || r.key == 0) && r.zero == 0 && r.size >= (video ? 5u : 1u) &&
         r.size <= (video ? ML_MP4_MAX_VIDEO_SAMPLE : ML_MP4_MAX_AUDIO_SAMPLE);
}

// A chain that holds again after damage has this many records in a row
// (fewer only when they run to the end of the file).
constexpr int kResyncRecords = 4;
// The time stamps behind damage may jump ahead by as much as the skipped
// bytes can hold at a quarter of the bit rate seen so far, plus a second;
// before any sample, at the lowest rate the recorder writes at all.
constexpr std::uint64_t kResyncSlackMs = 1000;
constexpr std::uint64_t kLowestBytesPerSecond = 16 * 1024;
// The search for the next chain reads in blocks of this size.
constexpr std::size_t kSearchBlock = 64 * 1024;

// The walk along the chain of one file.
class Walk {
 public:
  Walk(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info, std::uint64_t limit)
      : src_(src), info_(info), limit_(limit) {}
  void run();

 private:
  enum class Fault { None, NotARecord, PastEnd, NotH264 };
  struct Resync {
    bool found = false;
    std::uint64_t chain_at = 0;  // found: where the chain holds again
    bool old_index = false;      // not found, but an unfinished index runs to the end here
    std::uint64_t index_at = 0;
  };

  bool read(std::uint64_t off, void* buf, std::size_t n) { return read_at(src_, info_, off, buf, n); }
  bool nal_units_fill(std::uint64_t off, std::uint32_t size);
  bool index_begins(const std::uint8_t* p, std::size_t avail, std::uint64_t at) const;
  bool chain_holds(std::uint64_t at, std::uint64_t bad_at);
  Resync find_chain(std::uint64_t bad_at, std::uint64_t from);
  void accept(const ML_MP4_RECOVER_SAMPLE& x);
  ML_MP4_RECOVER_SAMPLE drop_last();
  void stop(Mp4ChainEnd why, std::uint64_t index_at, std::string text) {
    info_->chain_stop = why;
    info_->index_at = index_at;
    info_->chain_break = std::move(text);
  }

  const ML_MP4_SOURCE& src_;
  ML_MP4_RECOVER_INFO* info_;
  const std::uint64_t limit_;
  std::uint32_t last_[3] = {0, 0, 0};  // time of the last sample by stream kind
  std::uint64_t off_ = 0;
};

// Whether the stored H.264 sample is a sequence of 4-byte-length NAL units
// that fills it exactly. Only the length fields matter: a block is read
// where a length field lies, so a sample of many tiny units costs a few
// blocks, and a large unit costs one small block, not its whole size (most
// of a recording is never read; on the card that is most of the time).
bool Walk::nal_units_fill(std::uint64_t off, std::uint32_t size) {
  constexpr std::size_t kBlock = 4 * 1024;
  std::vector<std::uint8_t> block;
  std::uint64_t block_at = 0;  // sample position of block[0]
  std::uint64_t pos = 0;       // next length field
  while (pos < size) {
    if (size - pos < 5) return false;
    if (block.empty() || pos < block_at || pos + 4 > block_at + block.size()) {
      block_at = pos;
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - pos)));
      if (!read(off + pos, block.data(), block.size())) return false;
    }
    const std::uint32_t len = be32(block.data() + (pos - block_at));
    if (len == 0 || len > size - pos - 4) return false;
    pos += 4ULL + len;
  }
  return pos == size;
}

// An index box that runs to the end of the file (or past it: cut off while
// it was written) begins at p: what the recorder's close or an earlier
// completion was writing when the power went. avail bytes are at p.
bool Walk::index_begins(const std::uint8_t* p, std::size_t avail, std::uint64_t at) const {
  if (avail < 8 || !is_type(p + 4, "moov")) return false;
  if (avail >= 16 && !is_type(p + 12, "mvhd")) return false;
  return be32(p) >= 8 && be32(p) >= limit_ - at;
}

// Whether a chain that goes on from the samples before holds at `at`:
// kResyncRecords records in a row (or fewer that run to the end of the
// file), each of a known stream with its flag, zero field and size right
// (a video sample beginning with a NAL unit that fits), time stamps in
// order per stream, the first no further ahead than the bytes skipped since
// bad_at can account for.
bool Walk::chain_holds(std::uint64_t at, std::uint64_t bad_at) {
  std::uint32_t last[3] = {last_[0], last_[1], last_[2]};
  const std::uint64_t latest = std::max(last[ML_MP4_KIND_VIDEO], last[ML_MP4_KIND_AUDIO]);
  const std::uint64_t walked = bad_at - (info_->mdat_offset + 8ULL);
  const std::uint64_t skipped = at - bad_at;
  const auto skipped_bytes = static_cast<double>(skipped);
  const double ahead = latest > 0 && walked > 0
                           ? skipped_bytes * static_cast<double>(latest) * 4.0 / static_cast<double>(walked)
                           : skipped_bytes * 1000.0 / kLowestBytesPerSecond;
  const double reach = static_cast<double>(latest + kResyncSlackMs) + ahead;
  std::uint64_t off = at;
  for (int n = 0; n < kResyncRecords; ++n) {
    if (off == limit_ || limit_ - off < ML_MP4_RECORD_SIZE) return n > 0;
    std::uint8_t b[ML_MP4_RECORD_SIZE];
    if (!read(off, b, sizeof b)) return false;
    const Record r = decode(b);
    if (!shape_ok(r, info_->has_audio) || r.time < last[r.kind]) return false;
    if (n == 0 && static_cast<double>(r.time) > reach) return false;
    const std::uint64_t data = off + ML_MP4_RECORD_SIZE;
    if (data + r.size > limit_) return n > 0;
    // The first sample as the walk will check it once it goes on there, so
    // that the place found is one it can walk on from (a place it would
    // reject at once would be found again, and again); behind it only the
    // first NAL unit's length: every place looked at costs a few small
    // reads, whatever a sample claims to hold.
    std::uint8_t len[4];
    if (r.kind == ML_MP4_KIND_VIDEO &&
        (n == 0 ? !nal_units_fill(data, r.size)
                : !read(data, len, sizeof len) || be32(len) == 0 || be32(len) > r.size - 4)) {
      return false;
    }
    last[r.kind] = r.time;
    off = data + r.size;
  }
  return true;
}

// Looks from `from` on for the next place where the chain holds after damage
// at bad_at, in blocks read in file order (pacing and read-ahead stay those
// of a plain read). On the way it notes an unfinished index running to the
// end.
Walk::Resync Walk::find_chain(std::uint64_t bad_at, std::uint64_t from) {
  Resync out;
  std::vector<std::uint8_t> buf;
  for (std::uint64_t base = from; base < limit_ && !info_->read_failed;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchBlock + ML_MP4_RECORD_SIZE, limit_ - base));
    buf.resize(n);
    if (!read(base, buf.data(), n)) break;
    // Every position of the block that still has its 16 bytes in it; the
    // last block also its shorter tail, where only an index can begin.
    const std::size_t last = n < kSearchBlock + ML_MP4_RECORD_SIZE ? n : kSearchBlock;
    for (std::size_t i = 0; i < last; ++i) {
      const std::uint8_t* p = buf.data() + i;
      const std::size_t avail = n - i;
      if (index_begins(p, avail, base + i)) {
        out.old_index = true;
        out.index_at = base + i;
        return out;
      }
      if (avail < ML_MP4_RECORD_SIZE || p[15] != 0 || p[14] != 0 || p[0] != 0 || p[2] != 0) continue;
      const Record r = decode(p);
      if (!shape_ok(r, info_->has_audio) || r.time < last_[r.kind]) continue;
      if (chain_holds(base + i, bad_at)) {
        out.found = true;
        out.chain_at = base + i;
        return out;
      }
      if (info_->read_failed) return out;
    }
    base += last;
  }
  return out;
}

void Walk::accept(const ML_MP4_RECOVER_SAMPLE& x) {
  info_->samples.push_back(x);
  if (x.uwKind == ML_MP4_KIND_VIDEO) {
    ++info_->video_samples;
    if (x.bIFrame) ++info_->key_frames;
  } else {
    ++info_->audio_samples;
  }
  last_[x.uwKind] = x.unTime;
}

ML_MP4_RECOVER_SAMPLE Walk::drop_last() {
  const ML_MP4_RECOVER_SAMPLE x = info_->samples.back();
  info_->samples.pop_back();
  if (x.uwKind == ML_MP4_KIND_VIDEO) {
    --info_->video_samples;
    if (x.bIFrame) --info_->key_frames;
  } else {
    --info_->audio_samples;
  }
  last_[x.uwKind] = 0;
  for (auto it = info_->samples.rbegin(); it != info_->samples.rend(); ++it) {
    if (it->uwKind != x.uwKind) continue;
    last_[x.uwKind] = it->unTime;
    break;
  }
  return x;
}

void Walk::run() {
  ML_MP4_RECOVER_INFO& info = *info_;
  off_ = info.mdat_offset + 8ULL;
  for (;;) {
    if (off_ == limit_) {
      stop(Mp4ChainEnd::EndOfMedia, off_, "the records run to the end of the media data");
      break;
    }
    if (limit_ - off_ < ML_MP4_RECORD_SIZE) {
      stop(Mp4ChainEnd::CutInRecord, off_,
           fmt("the file ends %llu bytes into a recovery record at byte %llu",
               static_cast<unsigned long long>(limit_ - off_), static_cast<unsigned long long>(off_)));
      break;
    }
    std::uint8_t b[ML_MP4_RECORD_SIZE];
    if (!read(off_, b, sizeof b)) break;
    const Record r = decode(b);
    const bool video = r.kind == ML_MP4_KIND_VIDEO;
    const std::uint64_t data = off_ + ML_MP4_RECORD_SIZE;
    Fault fault = Fault::None;
    if (!shape_ok(r, info.has_audio)) {
      fault = Fault::NotARecord;
    } else if (data + r.size > limit_) {
      fault = Fault::PastEnd;
    } else if (video && !nal_units_fill(data, r.size)) {
      fault = Fault::NotH264;
    }
    if (info.read_failed) break;
    if (fault != Fault::None) {
      if (fault == Fault::NotARecord && index_begins(b, sizeof b, off_)) {
        stop(Mp4ChainEnd::OldIndex, off_,
             fmt("an unfinished index begins at byte %llu", static_cast<unsigned long long>(off_)));
        break;
      }
      // The damage may lie in the record before: an audio sample's data says
      // nothing about its size, so a wrong size shows only here. The search
      // then starts inside that sample, which goes when the chain holds
      // again before this point.
      const bool audio_before = !info.samples.empty() && info.samples.back().uwKind == ML_MP4_KIND_AUDIO &&
                                end_of(info.samples.back()) == off_;
      const ML_MP4_RECOVER_SAMPLE before = audio_before ? drop_last() : ML_MP4_RECOVER_SAMPLE{};
      const std::uint64_t before_at = before.unOffset - ML_MP4_RECORD_SIZE;
      Resync again = audio_before ? find_chain(before_at, before_at + 1) : find_chain(off_, off_ + 1);
      if (info.read_failed) break;
      std::uint64_t bad_at = off_;
      if (audio_before) {
        if (again.found && again.chain_at < off_) {
          bad_at = before_at;
        } else {
          accept(before);
        }
      }
      if (again.found && again.chain_at <= bad_at) {
        // Nothing stepped over would mean walking the same bytes again.
        again.found = false;
      }
      if (again.found) {
        // Stepped over: the damaged bytes stay where they are, unindexed.
        std::uint8_t next[ML_MP4_RECORD_SIZE];
        if (!read(again.chain_at, next, sizeof next)) break;
        if (!info.skipped.empty() && info.skipped.back().offset + info.skipped.back().length == bad_at) {
          // The place found last time held for the search but not for the
          // walk: one damaged stretch, named once.
          info.skipped.back().length = again.chain_at - info.skipped.back().offset;
          info.skipped.back().after_ms = be32(next + 4);
        } else {
          info.skipped.push_back(ML_MP4_RECOVER_SKIP{bad_at, again.chain_at - bad_at,
                                                     std::max(last_[ML_MP4_KIND_VIDEO], last_[ML_MP4_KIND_AUDIO]),
                                                     be32(next + 4)});
        }
        off_ = again.chain_at;
        continue;
      }
      if (again.old_index && again.index_at >= off_) {
        stop(Mp4ChainEnd::OldIndex, again.index_at,
             fmt("the bytes at %llu are no recovery record, and an unfinished index begins at byte %llu",
                 static_cast<unsigned long long>(off_), static_cast<unsigned long long>(again.index_at)));
      } else if (fault == Fault::PastEnd) {
        stop(Mp4ChainEnd::CutInSample, off_,
             fmt("the file ends inside a %s sample at byte %llu (%llu of its %u bytes are there)",
                 video ? "video" : "audio", static_cast<unsigned long long>(data),
                 static_cast<unsigned long long>(limit_ - data), r.size));
      } else if (fault == Fault::NotH264) {
        stop(Mp4ChainEnd::BadRecord, limit_,
             fmt("the video sample at byte %llu is not H.264 data of this recorder, and no records follow",
                 static_cast<unsigned long long>(data)));
      } else {
        stop(Mp4ChainEnd::BadRecord, limit_,
             fmt("the bytes at %llu are not a recovery record (stream %u, key %u, size %u), and no records follow",
                 static_cast<unsigned long long>(off_), r.kind, r.key, r.size));
      }
      break;
    }
    const std::uint64_t end = data + r.size;
    const std::uint64_t count = info.samples.size() + 1;
    if ((video ? info.video_samples >= ML_MP4_RECOVER_MAX_VIDEO_SAMPLES
               : info.audio_samples >= ML_MP4_RECOVER_MAX_AUDIO_SAMPLES) ||
        end + kMoovFixed + count * kMoovPerSample > 0xFFFFFFFFULL) {
      // Left in place: the index covers what a recording of this recorder
      // can hold.
      stop(Mp4ChainEnd::Limit, limit_,
           fmt("stopped at byte %llu: more %s samples than a recording holds, or a file too large to index",
               static_cast<unsigned long long>(off_), video ? "video" : "audio"));
      break;
    }
    accept(ML_MP4_RECOVER_SAMPLE{static_cast<std::uint32_t>(data), r.size, r.time, r.kind,
                                 static_cast<std::uint8_t>(r.key)});
    off_ = end;
  }
  if (info.read_failed) {
    stop(Mp4ChainEnd::ReadError, off_, read_problem(info));
  }
  info.chain_end = info.samples.empty() ? info.mdat_offset + 8ULL : end_of(info.samples.back());
  const std::uint32_t last_video = last_[ML_MP4_KIND_VIDEO], last_audio = last_[ML_MP4_KIND_AUDIO];
  info.duration_ms = info.audio_samples > 0 ? std::max(last_video, last_audio) : last_video;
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

int ML_MP4_RecoverScan(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info) {
  if (info == nullptr) return -1;
  *info = ML_MP4_RECOVER_INFO{};
  info->file_size = src.size();
  if (!parse_header(src, info)) return fail(info, info->problem);

  const bool complete = has_index(src, info);
  if (info->read_failed) return fail(info, read_problem(*info));
  const std::uint64_t limit = complete ? info->mdat_offset + static_cast<std::uint64_t>(info->mdat_size_field)
                                       : src.size();
  Walk(src, info, limit).run();
  if (info->read_failed) return fail(info, read_problem(*info));
  if (complete) {
    info->state = Mp4FileState::Complete;
    return 0;
  }
  if (info->samples.empty()) {
    return fail(info, "no whole sample after the header (" + info->chain_break + ")");
  }
  info->state = Mp4FileState::CutOff;
  return 0;
}

Mp4FileState ML_MP4_RecoverQuickState(const ML_MP4_SOURCE& src, std::string* problem, bool* foreign) {
  ML_MP4_RECOVER_INFO info;
  info.file_size = src.size();
  const bool parsed = parse_header(src, &info);
  const bool complete = parsed && has_index(src, &info);
  if (foreign != nullptr) *foreign = info.foreign;
  if (!parsed || info.read_failed) {
    if (problem != nullptr) *problem = info.read_failed ? read_problem(info) : info.problem;
    return Mp4FileState::Unrecoverable;
  }
  return complete ? Mp4FileState::Complete : Mp4FileState::CutOff;
}

int ML_MP4_RecoverWriteIndex(const ML_MP4_RECOVER_INFO& info, int fd, std::string* error, bool durable) {
  auto set_error = [&](const std::string& e) {
    if (error != nullptr) *error = e;
  };
  if (info.state != Mp4FileState::CutOff || info.samples.empty() || info.index_at < info.chain_end ||
      info.index_at > 0xFFFFFFFFULL || info.sps.size() > ML_MP4_PARAM_SET_MAX ||
      info.pps.size() > ML_MP4_PARAM_SET_MAX) {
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
    if (PushMoovData(inst.get(), sid, s.unOffset, s.unSize, s.unTime, s.bIFrame) != 0) {
      set_error("the sample tables cannot hold the recording");
      errno = EOVERFLOW;
      return -1;
    }
  }
  // Only the cut-off last record or sample, or an unfinished index, goes.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    set_error(std::string("cannot read the file's size: ") + std::strerror(err));
    errno = err;
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_size) > info.index_at) {
    // Flushed before the file grows again: otherwise a power loss while the
    // index is written may leave the old, longer size on the card with part
    // of the index inside it, a tail the next scan cannot tell from damage
    // and keeps.
    if (::ftruncate(fd, static_cast<off_t>(info.index_at)) != 0 || (durable && ::fsync(fd) != 0)) {
      const int err = errno;
      set_error(std::string("cannot cut the file to its whole samples: ") + std::strerror(err));
      errno = err;
      return -1;
    }
  } else if (static_cast<std::uint64_t>(st.st_size) < info.index_at) {
    set_error("the file is shorter than its media");
    errno = EINVAL;
    return -1;
  }
  inst->unMDATStartOffset = info.mdat_offset;
  inst->unOffset = static_cast<std::uint32_t>(info.index_at);
  inst->bFirstIFrame = 1;
  t_write_errno = 0;
  if (WriteMoovBox(inst.get()) != 0) {
    const int err = t_write_errno != 0 ? t_write_errno : EIO;
    set_error(std::string("cannot write the index: ") + std::strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

int ML_MP4_RecoverToFd(const ML_MP4_SOURCE& src, const ML_MP4_RECOVER_INFO& info, int fd, std::string* error) {
  if (info.state != Mp4FileState::CutOff || info.index_at > src.size()) {
    if (error != nullptr) *error = "nothing to rebuild";
    errno = EINVAL;
    return -1;
  }
  constexpr std::size_t kChunk = 1u << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, info.index_at)));
  std::uint64_t off = 0;
  while (off < info.index_at) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), info.index_at - off));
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
