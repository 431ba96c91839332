// Completing a cut-off recording in place: a 3-minute recording at 20 Mbit/s
// (30 frames a second, a key frame every second, AAC at 8 kHz) without its
// index, on a RAM file system so that the card's speed does not count. The
// counters give the bytes the scan reads per completion; with the card's
// read speed they give the time on the board (see docs/design.md). The same
// recording with one damaged recovery record half-way gives what a
// completion keeps of it; a file made to claim millions of one-byte samples
// gives the memory a completion takes (peak of a child process that does
// only that, above what it had when it began) and how much the file grows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/cut_completion.h"
#include "record/mp4_writer.h"

namespace {

constexpr std::uint32_t kFrames = 3 * 60 * 30;
constexpr std::uint32_t kBytesPerSecond = 20u * 1000u * 1000u / 8u;
constexpr std::uint32_t kKeyFrameSize = kBytesPerSecond / 5;                             // a fifth of each second
constexpr std::uint32_t kFrameSize = (kBytesPerSecond - kKeyFrameSize) / 29;             // the rest over 29 frames
constexpr std::uint32_t kAudioSize = 512;

const std::uint8_t kSps[] = {0x67, 0x42, 0x00, 0x28, 0xDA, 0x01, 0xE0, 0x08, 0x9F, 0x96};
const std::uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

std::vector<std::uint8_t> frame(std::uint32_t size, std::uint8_t nal) {
  std::vector<std::uint8_t> f(size, 0x5A);
  f[0] = nal;
  return f;
}

// Records the cut-off file (the writer without its close) of `frames` video
// frames; its size, 0 on failure.
std::uint64_t record_cut_file(const std::string& path, std::uint32_t frames = kFrames) {
  ML_MP4_INST inst;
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
  if (inst.curr_fp < 0) return 0;
  const auto key = frame(kKeyFrameSize, 0x65), inter = frame(kFrameSize, 0x41), audio = frame(kAudioSize, 0x21);
  const std::uint64_t t0 = 1706702400000ULL;
  inst.video_start_time = t0;
  std::uint32_t a = 0;
  bool ok = true;
  for (std::uint32_t i = 0; i < frames && ok; ++i) {
    const std::uint64_t ts = t0 + i * 1000ULL / 30;
    const auto& f = i % 30 == 0 ? key : inter;
    ok = ML_MP4_PushSample(&inst, VIDEO_STREAM, f.data(), static_cast<std::uint32_t>(f.size()), ts) == 0;
    while (ok && t0 + 10 + a * 128ULL <= ts) {
      ok = ML_MP4_PushSample(&inst, AUDIO_STREAM, audio.data(), kAudioSize, t0 + 10 + a * 128ULL) == 0;
      ++a;
    }
  }
  const std::uint64_t size = ok ? inst.unOffset : 0;
  ::close(inst.curr_fp);
  ML_MP4_DeleteStreams(&inst);
  return size;
}

// Puts the completed file back as the power cut left it: no index, mdat
// size 0.
bool cut_again(int fd, std::uint64_t cut_size, std::uint32_t mdat_offset) {
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  return ::ftruncate(fd, static_cast<off_t>(cut_size)) == 0 &&
         ::pwrite(fd, zero, sizeof zero, static_cast<off_t>(mdat_offset)) == static_cast<ssize_t>(sizeof zero);
}

std::uint32_t mdat_offset_of(int fd) {
  // The free box's size follows the 24-byte ftyp; the mdat header follows it.
  std::uint8_t b[4];
  if (::pread(fd, b, 4, 24) != 4) return 0;
  return 24u + ((static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
}

void BM_CompleteCutRecording3Min20Mbit(benchmark::State& state) {
  char templ[] = "/dev/shm/dashcam-cut-bench-XXXXXX";
  const int tmp = ::mkstemp(templ);
  if (tmp >= 0) ::close(tmp);
  const std::string path = templ;
  const std::uint64_t cut_size = record_cut_file(path);
  const int fd = ::open(path.c_str(), O_RDWR);
  const std::uint32_t mdat = fd >= 0 ? mdat_offset_of(fd) : 0;
  if (cut_size == 0 || fd < 0 || mdat == 0) {
    state.SkipWithError("cannot record the cut-off file");
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  const CutCompletionPacing unpaced{1u << 20, 0};
  std::uint64_t read = 0, written = 0;
  for (auto _ : state) {
    const CutCompletionResult r = complete_cut_recording_fd(fd, unpaced, {});
    if (r.result != CutCompletion::Completed || r.video_frames != kFrames) {
      state.SkipWithError(("not completed: " + r.problem).c_str());
      break;
    }
    read += r.bytes_read;
    written += r.size_after - r.size_before;
    state.PauseTiming();
    if (!cut_again(fd, cut_size, mdat)) state.SkipWithError("cannot cut the file again");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  state.counters["file_MB"] = static_cast<double>(cut_size) / 1e6;
  state.counters["read_MB"] = static_cast<double>(read) / n / 1e6;
  state.counters["index_kB"] = static_cast<double>(written) / n / 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(read));
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_CompleteCutRecording3Min20Mbit)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string scratch_file() {
  char templ[] = "/dev/shm/dashcam-cut-bench-XXXXXX";
  const int tmp = ::mkstemp(templ);
  if (tmp >= 0) ::close(tmp);
  return templ;
}

// The same recording with the recovery record of a video frame half-way
// through zeroed (a damaged card block): what the completion keeps.
void BM_CompleteCutRecording3MinOneDamagedRecord(benchmark::State& state) {
  const std::string path = scratch_file();
  const std::uint64_t cut_size = record_cut_file(path);
  const int fd = ::open(path.c_str(), O_RDWR);
  const std::uint32_t mdat = fd >= 0 ? mdat_offset_of(fd) : 0;
  std::vector<std::uint8_t> image;
  if (cut_size == 0 || fd < 0 || mdat == 0) {
    state.SkipWithError("cannot record the cut-off file");
  } else {
    image.resize(cut_size);
    if (::pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) image.clear();
  }
  // The first video record behind the 90th second.
  std::uint64_t at = 0;
  for (std::uint64_t off = mdat + 8ULL; !image.empty() && off + ML_MP4_RECORD_SIZE <= image.size();) {
    const std::uint8_t* r = image.data() + off;
    const std::uint32_t time = (static_cast<std::uint32_t>(r[4]) << 24) | (r[5] << 16) | (r[6] << 8) | r[7];
    const std::uint32_t size = (static_cast<std::uint32_t>(r[8]) << 24) | (r[9] << 16) | (r[10] << 8) | r[11];
    if (r[1] == ML_MP4_KIND_VIDEO && time >= 90000) {
      at = off;
      break;
    }
    off += ML_MP4_RECORD_SIZE + size;
  }
  if (at == 0 && !image.empty()) state.SkipWithError("no frame at 90 s");
  const CutCompletionPacing unpaced{1u << 20, 0};
  CutCompletionResult last;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(image.data() + at, 0, ML_MP4_RECORD_SIZE);
    const bool put = ::ftruncate(fd, 0) == 0 &&
                     ::pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
    if (!put) state.SkipWithError("cannot write the damaged file");
    state.ResumeTiming();
    last = complete_cut_recording_fd(fd, unpaced, {});
    if (last.result != CutCompletion::Completed) {
      state.SkipWithError(("not completed: " + last.problem).c_str());
      break;
    }
  }
  const std::uint32_t audio = kFrames * 1000 / 30 / 128;
  state.counters["video_kept"] = last.video_frames;
  state.counters["video_of"] = kFrames;
  state.counters["audio_kept"] = last.audio_frames;
  state.counters["audio_of_about"] = audio;
  state.counters["kept_s"] = last.duration_ms / 1000.0;
  state.counters["grown_MB"] = static_cast<double>(last.size_after) / 1e6 - static_cast<double>(cut_size) / 1e6;
  state.counters["read_MB"] = static_cast<double>(last.bytes_read) / 1e6;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_CompleteCutRecording3MinOneDamagedRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident memory of this process now, in kB.
long resident_kb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// A file of 88 MB that claims 5 million one-byte audio frames behind one
// video frame, as the recorder could never have written it. The completion
// runs in a child process; its peak memory above what the child began with,
// and how much the file grew.
void BM_CompleteCraftedFile88MB(benchmark::State& state) {
  const std::string path = scratch_file();
  const std::uint64_t header = record_cut_file(path, 1);
  const int fd = ::open(path.c_str(), O_RDWR);
  std::vector<std::uint8_t> block;
  constexpr std::uint64_t kTarget = 88ull * 1000 * 1000;
  std::uint64_t size = header;
  std::uint32_t n = 0;
  while (fd >= 0 && header > 0 && size < kTarget) {
    block.clear();
    for (int i = 0; i < 4096 && size + block.size() < kTarget; ++i, ++n) {
      // An audio record of one byte at n ms, and its byte.
      std::uint8_t rec[ML_MP4_RECORD_SIZE + 1] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x21};
      for (int k = 0; k < 4; ++k) rec[4 + k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
      block.insert(block.end(), rec, rec + sizeof rec);
    }
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(size)) != static_cast<ssize_t>(block.size())) break;
    size += block.size();
  }
  if (fd < 0 || size < kTarget) {
    state.SkipWithError("cannot make the crafted file");
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  long peak_kb = 0;
  std::uint64_t grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) state.SkipWithError("cannot cut the file again");
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    ::pwrite(fd, zero, sizeof zero, mdat_offset_of(fd));
    state.ResumeTiming();
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) break;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fd[0]);
      const long at_start = resident_kb();
      complete_cut_recording_fd(fd, CutCompletionPacing{1u << 20, 0}, {});
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      const long above = ru.ru_maxrss - at_start;
      if (::write(pipe_fd[1], &above, sizeof above) != sizeof above) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe_fd[1]);
    long above = 0;
    if (child < 0 || ::read(pipe_fd[0], &above, sizeof above) != sizeof above) state.SkipWithError("no child");
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    peak_kb = std::max(peak_kb, above);
    struct stat st {};
    if (::fstat(fd, &st) == 0) grown = static_cast<std::uint64_t>(st.st_size) - size;
  }
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["claimed_frames"] = n;
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["grown_MB"] = static_cast<double>(grown) / 1e6;
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_CompleteCraftedFile88MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
