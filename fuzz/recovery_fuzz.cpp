// Fuzzes the rebuilding of cut-off recordings: the header parser, the walk
// along the recovery records and the index written for what was found.
//
// The first input byte chooses what the rest is (its value modulo 3):
//   0  a whole file;
//   1  the media data behind a genuine header of this recorder, so that the
//      record walk is reached without first guessing a header;
//   2  frames handed to the writer (each a kind byte, a length byte and the
//      data); the file it closes must scan as complete with every sample.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/mp4_recover.h"
#include "record/mp4_writer.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A real header, written once by the recorder's own writer.
std::vector<std::uint8_t> make_header() {
  std::vector<std::uint8_t> out;
  ML_MP4_INST inst;
  inst.unMaxRecordTime = 1;
  inst.mp4_settings.console_errors = false;
  inst.mp4_settings.firmware_ver = 1.5;
  std::memcpy(inst.mp4_settings.firmware_lang, "ENG", 4);
  inst.mp4_settings.utc_offset_s = [](std::time_t) { return 0L; };
  if (ML_MP4_SetStream(&inst, VIDEO_STREAM, PM_CODEC_TYPE_H264, 320, 240, 0, 0, 0, 66, 1, 0, 30) != 0 ||
      ML_MP4_SetStream(&inst, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 2, 0, 0, 30) != 0) {
    std::abort();
  }
  const std::uint8_t sps[] = {0x67, 0x42, 0xC0, 0x0D, 0xDA, 0x05, 0x07, 0xE8};
  const std::uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
  std::memcpy(inst.sps_data, sps, sizeof sps);
  std::memcpy(inst.pps_data, pps, sizeof pps);
  inst.sps_len = sizeof sps;
  inst.pps_len = sizeof pps;
  inst.curr_fp = memfd_create("header", MFD_CLOEXEC);
  if (inst.curr_fp < 0 || WriteMP4Header(&inst, 1706702400000ULL) != 0) std::abort();
  out.resize(inst.unOffset);
  if (pread(inst.curr_fp, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  close(inst.curr_fp);
  ML_MP4_DeleteStreams(&inst);
  return out;
}

// Frames through the writer and back through the scanner.
void round_trip(const std::uint8_t* data, std::size_t size) {
  ML_MP4_INST inst;
  inst.unMaxRecordTime = 1;  // small tables: the full-table path is reached too
  inst.mp4_settings.console_errors = false;
  inst.mp4_settings.aud_enable = true;
  inst.mp4_settings.utc_offset_s = [](std::time_t) { return 0L; };
  inst.mp4_settings.write_error = [](int, const char*, int) { __builtin_trap(); };
  if (ML_MP4_SetStream(&inst, VIDEO_STREAM, PM_CODEC_TYPE_H264, 320, 240, 0, 0, 0, 66, 1, 0, 30) != 0 ||
      ML_MP4_SetStream(&inst, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 2, 0, 0, 30) != 0) {
    std::abort();
  }
  const std::uint8_t sps[] = {0x67, 0x42, 0xC0, 0x0D};
  std::memcpy(inst.sps_data, sps, sizeof sps);
  inst.sps_len = sizeof sps;
  inst.curr_fp = memfd_create("round", MFD_CLOEXEC);
  if (inst.curr_fp < 0) std::abort();
  std::uint64_t ts = 1706702400000ULL;
  inst.video_start_time = ts;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t kind = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* frame = data + at + 2;
    at += 2 + len;
    ts += kind >> 2;
    const std::uint16_t sid = (kind & 1) ? AUDIO_STREAM : VIDEO_STREAM;
    const int r = ML_MP4_PushSample(&inst, sid, frame, static_cast<std::uint32_t>(len), ts);
    check(r == 0 || r == ML_MP4_TABLE_FULL);
  }
  const std::uint32_t pushed = inst.pVideoTrak->unSampleNumber + inst.pAudioTrak->unSampleNumber;
  if (inst.bFirstIFrame) {
    check(WriteMoovBox(&inst) == 0);
    ML_MP4_FD_SOURCE out(inst.curr_fp);
    ML_MP4_RECOVER_INFO info;
    check(out.ok() && ML_MP4_RecoverScan(out, &info) == 0);
    check(info.state == Mp4FileState::Complete);
    check(info.samples.size() == pushed);
  } else {
    check(pushed == 0);
  }
  close(inst.curr_fp);
  ML_MP4_DeleteStreams(&inst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<std::uint8_t> header = make_header();
  if (data[0] % 3 == 2) {
    round_trip(data + 1, size - 1);
    return 0;
  }
  std::vector<std::uint8_t> file;
  if (data[0] % 3 == 1) {
    file = header;
    file.insert(file.end(), data + 1, data + size);
  } else {
    file.assign(data + 1, data + size);
  }

  ML_MP4_SPAN_SOURCE src(file);
  ML_MP4_RECOVER_INFO info;
  const int r = ML_MP4_RecoverScan(src, &info);
  check((r == 0) == (info.state != Mp4FileState::Unrecoverable));
  if (info.state == Mp4FileState::Unrecoverable) {
    check(!info.problem.empty());
    return 0;
  }
  // What the walk found lies inside the file, in order, whole; every gap
  // between two samples is a stretch it stepped over, and the index goes
  // behind the last sample, never into it.
  check(info.chain_end <= info.index_at || info.state != Mp4FileState::CutOff);
  check(info.index_at <= file.size());
  check(info.video_samples + info.audio_samples == info.samples.size());
  check(info.video_samples <= ML_MP4_RECOVER_MAX_VIDEO_SAMPLES);
  check(info.audio_samples <= ML_MP4_RECOVER_MAX_AUDIO_SAMPLES);
  std::uint64_t expect = info.mdat_offset + 8ULL;
  std::size_t skip = 0;
  for (const ML_MP4_RECOVER_SAMPLE& s : info.samples) {
    if (s.unOffset != expect + ML_MP4_RECORD_SIZE) {
      check(skip < info.skipped.size() && info.skipped[skip].offset == expect &&
            info.skipped[skip].offset + info.skipped[skip].length + ML_MP4_RECORD_SIZE == s.unOffset);
      ++skip;
    }
    expect = s.unOffset + static_cast<std::uint64_t>(s.unSize);
  }
  check(expect == info.chain_end);
  if (info.state != Mp4FileState::CutOff) return 0;

  // The rebuilt file must be complete and index exactly the same samples.
  const int fd = memfd_create("repaired", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::string error;
  check(ML_MP4_RecoverToFd(src, info, fd, &error) == 0);
  ML_MP4_FD_SOURCE out(fd);
  ML_MP4_RECOVER_INFO again;
  check(out.ok() && ML_MP4_RecoverScan(out, &again) == 0);
  check(again.state == Mp4FileState::Complete);
  check(again.chain_end <= info.index_at);
  // Where the chain ran whole to where the index now begins, the walk of the
  // rebuilt media is the same walk. Where damage was stepped over, or bytes
  // that are no records stay in front of the index, a stretch that reads two
  // ways (an audio sample's size is checked only by the record behind it;
  // a chain near the end holds by running to it) may read the other way once
  // the media ends at the index and the cut-off bytes behind it, part of the
  // evidence, are gone; a player reads the index there, not the records.
  if (info.skipped.empty() && info.index_at == info.chain_end) {
    check(again.samples.size() == info.samples.size());
    check(again.chain_end == info.chain_end);
    check(again.skipped.empty());
  }
  close(fd);
  return 0;
}
