// The MP4 writer's hot path (one sample: recovery record, data, table
// entries) and its close (the moov of a full 3-minute 1080p30 recording),
// written to a RAM file system so that the card's speed does not count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/mp4_writer.h"

namespace {

// 3 minutes at 30 frames per second, ~10 Mbit/s: ~150 kB key frames every
// second, ~38 kB in between; AAC at 8 kHz: ~7.8 frames of ~48 bytes a second.
constexpr std::uint32_t kFrames = 3 * 60 * 30;
constexpr std::uint32_t kAudioFrames = 3 * 60 * 8000 / 1024;
constexpr std::uint32_t kKeyFrameSize = 150 * 1024;
constexpr std::uint32_t kFrameSize = 38 * 1024;
constexpr std::uint32_t kAudioSize = 48;

const std::uint8_t kSps[] = {0x67, 0x42, 0x00, 0x28, 0xDA, 0x01, 0xE0, 0x08, 0x9F, 0x96};
const std::uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

std::string shm_file() {
  char templ[] = "/dev/shm/dashcam-bench-XXXXXX";
  const int fd = ::mkstemp(templ);
  if (fd >= 0) ::close(fd);
  return templ;
}

// A writer set up as the recording thread does, on a file in /dev/shm.
struct Writer {
  ML_MP4_INST inst;
  std::string path = shm_file();

  Writer() {
    inst.unMaxRecordTime = 190;
    inst.mp4_settings.firmware_ver = 1.5;
    std::memcpy(inst.mp4_settings.firmware_lang, "ENG", 4);
    inst.mp4_settings.aud_enable = true;
    inst.mp4_settings.utc_offset_s = [](std::time_t) { return 0L; };
    ML_MP4_SetStream(&inst, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1920, 1080, 0, 0, 0, 66, 1, 0, 30);
    ML_MP4_SetStream(&inst, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 2, 0, 0, 30);
    std::memcpy(inst.sps_data, kSps, sizeof kSps);
    std::memcpy(inst.pps_data, kPps, sizeof kPps);
    inst.sps_len = sizeof kSps;
    inst.pps_len = sizeof kPps;
    inst.curr_fp = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (inst.curr_fp < 0) std::abort();
  }
  ~Writer() {
    ::close(inst.curr_fp);
    ::unlink(path.c_str());
    ML_MP4_DeleteStreams(&inst);
  }
  // The close and reopen of the recorder, minus the moov.
  void next_file() {
    ML_MP4_RewindTrak(inst.pVideoTrak, true);
    ML_MP4_RewindTrak(inst.pAudioTrak, false);
    inst.bFirstIFrame = 0;
    inst.unOffset = 0;
    if (::ftruncate(inst.curr_fp, 0) != 0) std::abort();
  }
};

std::vector<std::uint8_t> frame(std::uint32_t size, std::uint8_t nal) {
  std::vector<std::uint8_t> f(size, 0x5A);
  f[0] = nal;
  return f;
}

// One video frame per iteration (and the audio frames that fall between two
// video frames), through ML_MP4_PushSample: record, length, data and the
// table entries of PushMoovData. A new file starts every 3 minutes.
void BM_PushSample(benchmark::State& state) {
  Writer w;
  const auto key = frame(kKeyFrameSize, 0x65), inter = frame(kFrameSize, 0x41), audio = frame(kAudioSize, 0x21);
  const std::uint64_t t0 = 1706702400000ULL;
  w.inst.video_start_time = t0;
  std::uint32_t i = 0, a = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (i == kFrames) {
      state.PauseTiming();
      w.next_file();
      i = 0;
      a = 0;
      state.ResumeTiming();
    }
    const std::uint64_t ts = t0 + i * 1000ULL / 30;
    const auto& f = i % 30 == 0 ? key : inter;
    if (ML_MP4_PushSample(&w.inst, VIDEO_STREAM, f.data(), static_cast<std::uint32_t>(f.size()), ts) != 0) {
      state.SkipWithError("video push failed");
      break;
    }
    bytes += f.size();
    while (t0 + 10 + a * 128ULL <= ts) {
      ML_MP4_PushSample(&w.inst, AUDIO_STREAM, audio.data(), kAudioSize, t0 + 10 + a * 128ULL);
      bytes += kAudioSize;
      ++a;
    }
    ++i;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushSample)->Repetitions(5)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true);

// The table accounting alone (no I/O): PushMoovData for one video sample.
void BM_PushMoovData(benchmark::State& state) {
  Writer w;
  std::uint32_t i = 0, offset = 1000;
  for (auto _ : state) {
    if (i == kFrames) {
      state.PauseTiming();
      w.next_file();
      i = 0;
      offset = 1000;
      state.ResumeTiming();
    }
    const std::uint32_t size = i % 30 == 0 ? kKeyFrameSize : kFrameSize;
    benchmark::DoNotOptimize(
        PushMoovData(&w.inst, VIDEO_STREAM, offset, size, 1706702400000ULL + i * 1000ULL / 30, i % 30 == 0));
    offset += size + 16;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushMoovData)->Repetitions(5)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true);

// The moov of a full 3-minute 1080p30 file with audio. The tables are filled
// once; every iteration writes the moov again at the end of the media (the
// media itself is a hole in the file).
void BM_WriteMoovBox(benchmark::State& state) {
  Writer w;
  const std::uint64_t t0 = 1706702400000ULL;
  w.inst.unMDATStartOffset = 400;
  std::uint32_t offset = 408, a = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const std::uint64_t ts = t0 + i * 1000ULL / 30;
    const std::uint32_t size = i % 30 == 0 ? kKeyFrameSize : kFrameSize;
    PushMoovData(&w.inst, VIDEO_STREAM, offset + 16, size, ts, i % 30 == 0);
    offset += 16 + size;
    while (a < kAudioFrames && t0 + 10 + a * 128ULL <= ts) {
      PushMoovData(&w.inst, AUDIO_STREAM, offset + 16, kAudioSize, t0 + 10 + a * 128ULL, 0);
      offset += 16 + kAudioSize;
      ++a;
    }
  }
  w.inst.bFirstIFrame = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    w.inst.unOffset = offset;
    if (WriteMoovBox(&w.inst) != 0) {
      state.SkipWithError("WriteMoovBox failed");
      break;
    }
    bytes += w.inst.unOffset - offset;
  }
  state.counters["moov_bytes"] = static_cast<double>(w.inst.unOffset - offset);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteMoovBox)->Repetitions(5)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
