// Rebuilding the index of a recording that was cut off before it was closed.
//
// Such a file has its header (ftyp, free with cprt/sttm/qnrh, mdat header with
// size 0) and then the chain of recovery records, each followed by its sample,
// up to wherever the power went. ML_MP4_RecoverScan reads the header and walks
// the chain. Where the bytes are not a record of this recorder (a damaged
// record, a damaged sample), it steps over them to the next place where the
// chain holds again (several records in a row of a known stream, with their
// flags, zero field and sizes right and their time stamps going on from the
// samples before), so that one damaged record costs its own sample, not the
// rest of the recording; what it stepped over is listed in `skipped`. The
// walk ends at the end of the file, inside the last record or sample (the
// cut), in front of an index written before the power went, or where nothing
// behind the damage holds. ML_MP4_RecoverWriteIndex then appends a moov built
// by the recorder's own MP4 writer, so the result is the file the recorder
// would have closed.
//
// Nothing of the file is ever dropped but the cut-off last record or sample
// at its very end (or an unfinished index there): bytes the walk could not
// use stay in the media data, in front of the new index.
//
// The scanner treats its input as untrusted: every read is bounds-checked and
// nothing in the file can make it read or allocate without limit: it takes
// at most as many samples as the recorder's own tables hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "record/mp4_writer.h"

// Random access to the bytes of a file.
class ML_MP4_SOURCE {
 public:
  virtual ~ML_MP4_SOURCE() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at off, or false.
  virtual bool read(std::uint64_t off, void* buf, std::size_t n) const = 0;
};

class ML_MP4_SPAN_SOURCE final : public ML_MP4_SOURCE {
 public:
  explicit ML_MP4_SPAN_SOURCE(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read(std::uint64_t off, void* buf, std::size_t n) const override;

 private:
  std::span<const std::uint8_t> data_;
};

// Reads with pread from a descriptor the caller keeps open; the size is taken
// once, when the source is made.
class ML_MP4_FD_SOURCE final : public ML_MP4_SOURCE {
 public:
  explicit ML_MP4_FD_SOURCE(int fd);
  bool ok() const { return ok_; }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t off, void* buf, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

enum class Mp4FileState {
  Complete,       // mdat size set and a whole moov behind the media: nothing to do
  CutOff,         // no usable index, whole samples found: can be rebuilt
  Unrecoverable,  // not a recording of this recorder, header damaged, or no whole sample
};

// Why the walk along the recovery records stopped.
enum class Mp4ChainEnd {
  EndOfMedia,    // exactly at the end of the file (or of the mdat of a complete file)
  CutInRecord,   // the file ends inside a recovery record
  CutInSample,   // the file ends inside a sample
  OldIndex,      // at an index that was being written when the power went
  BadRecord,     // bytes that are not a recovery record of this recorder, and no chain behind them
  Limit,         // more samples than the recorder's tables hold, or a file too large for 32-bit offsets
  ReadError,     // the file could not be read
};

// Bytes the walk stepped over: a damaged record (and the sample behind it)
// or damaged sample data, between two stretches of whole samples.
struct ML_MP4_RECOVER_SKIP {
  std::uint64_t offset = 0;   // where the damage begins
  std::uint64_t length = 0;   // bytes up to the next record of the chain
  std::uint32_t before_ms = 0;  // time of the last sample in front of it (0 when none)
  std::uint32_t after_ms = 0;   // time of the first sample behind it
};

struct ML_MP4_RECOVER_SAMPLE {
  std::uint32_t unOffset;  // file offset of the sample (just behind its record)
  std::uint32_t unSize;    // stored size
  std::uint32_t unTime;    // ms after the file's first sample
  std::uint16_t uwKind;    // ML_MP4_KIND_VIDEO or ML_MP4_KIND_AUDIO
  std::uint8_t bIFrame;
};

struct ML_MP4_RECOVER_INFO {
  Mp4FileState state = Mp4FileState::Unrecoverable;
  std::string problem;  // for Unrecoverable: what is wrong, in words
  std::uint64_t file_size = 0;
  // The file does not even begin like a recording of this recorder (another
  // camera's file, an empty one): Unrecoverable, and none of our business.
  bool foreign = false;
  bool read_failed = false;       // a read of the file failed (Unrecoverable)
  std::uint64_t read_failed_at = 0;

  // Header.
  std::uint32_t mdat_offset = 0;      // offset of the mdat header
  std::uint32_t mdat_size_field = 0;  // as found (0 in a cut-off file)
  std::string copyright;              // the cprt text
  bool has_start_time = false;
  std::uint64_t start_local_ms = 0;   // sttm: local wall-clock time of the first frame
  CODEC_TYPE video_codec = PM_CODEC_TYPE_H264;
  std::uint16_t width = 0, height = 0;
  std::vector<std::uint8_t> sps, pps;
  bool has_audio = false;
  CODEC_TYPE audio_codec = PM_CODEC_TYPE_AAC;
  std::uint16_t channels = 0, bits_per_sample = 0;
  std::uint32_t sampling_rate = 0;

  // Chain.
  std::vector<ML_MP4_RECOVER_SAMPLE> samples;
  std::uint32_t video_samples = 0, audio_samples = 0, key_frames = 0;
  std::uint32_t duration_ms = 0;  // the later of the last video and last audio time
  std::uint64_t chain_end = 0;    // offset just past the last whole sample
  Mp4ChainEnd chain_stop = Mp4ChainEnd::EndOfMedia;
  std::string chain_break;        // where and why the walk stopped, in words
  std::vector<ML_MP4_RECOVER_SKIP> skipped;  // in file order
  // Where the index goes: chain_end when the chain ends at the end of the
  // file, inside the last record or sample there, or at an unfinished index;
  // otherwise the end of the file, so that nothing the walk could not use is
  // lost.
  std::uint64_t index_at = 0;
};

// The recorder's own table capacity (190 s of 32 video and 10 audio samples,
// see record/mp4_writer.h): no recording of this recorder holds more, so a
// scan takes no more, whatever a file claims.
inline constexpr std::uint32_t ML_MP4_RECOVER_MAX_VIDEO_SAMPLES = 190u * 32u;
inline constexpr std::uint32_t ML_MP4_RECOVER_MAX_AUDIO_SAMPLES = 190u * 10u;

// Reads the header and walks the chain. Always fills info; returns 0 when the
// file is Complete or CutOff, -1 when it is Unrecoverable (also when a read
// failed: read_failed).
int ML_MP4_RecoverScan(const ML_MP4_SOURCE& src, ML_MP4_RECOVER_INFO* info);

// Reads only the header and, when the mdat size is set, the index header
// behind the media: Complete, CutOff (no index; whether whole samples are
// there only the scan tells), or Unrecoverable (not a recording of this
// recorder, or unreadable, with *problem set; *foreign set when the file does
// not even begin like one of ours). A few hundred bytes read, whatever the
// size of the file: for looking over a whole card.
Mp4FileState ML_MP4_RecoverQuickState(const ML_MP4_SOURCE& src, std::string* problem, bool* foreign = nullptr);

// Writes the index for a CutOff scan into fd, which must hold the first
// info.index_at bytes of the file (anything behind them, the cut-off last
// record or sample or an unfinished index, is cut away), and sets the mdat
// size. 0, or -1 with errno and a message in *error.
// durable: for a file completed in place, where the power may go half-way.
// The cut, the index and the size field reach the card in that order (each
// flushed before the next), so a cut at any step leaves a file that either
// plays or that the next scan rebuilds to the same samples.
int ML_MP4_RecoverWriteIndex(const ML_MP4_RECOVER_INFO& info, int fd, std::string* error, bool durable = false);

// Copies the first info.index_at bytes of src to the empty file fd and
// appends the index: the whole repaired file. 0, or -1 with a message.
int ML_MP4_RecoverToFd(const ML_MP4_SOURCE& src, const ML_MP4_RECOVER_INFO& info, int fd, std::string* error);
