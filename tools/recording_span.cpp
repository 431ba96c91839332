/*
 * Works out where a recording's picture and sound tracks begin, end and have holes. recording_span
 * opens the path and runs the recovery scan over it; recording_span_of splits the scanned sample
 * times into two lists in scan order, and track_of computes each track from its list. A caller
 * that already holds a scan result can start at recording_span_of, which leaves path and name
 * alone.
 */
#include "tools/recording_span.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Fills a track from the times of its samples, in file order.
void track_of(const std::vector<std::uint32_t>& t, std::uint32_t last_duration_ms, TrackSpan* out) {
  *out = TrackSpan{};
  if (t.empty()) return;
  out->samples = static_cast<std::uint32_t>(t.size());
  out->first_ms = t.front();
  out->last_ms = t.back();
  std::vector<std::uint32_t> steps;
  steps.reserve(t.size());
  // A time that runs backwards counts as a step of 0: the unsigned difference would wrap to a huge
  // step and show up as a hole.
  for (std::size_t i = 1; i < t.size(); ++i) steps.push_back(t[i] >= t[i - 1] ? t[i] - t[i - 1] : 0);
  if (!steps.empty()) {
    std::vector<std::uint32_t> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    // With an even count this is the upper of the two middle steps: 33, 33, 34, 100 give 34.
    out->step_ms = sorted[sorted.size() / 2];
  }
  // The writer's last duration: given for sound, the step before for pictures.
  const std::uint32_t last = last_duration_ms != 0 ? last_duration_ms : (steps.empty() ? 0 : steps.back());
  out->end_ms = out->last_ms + last;
  // For sound at 8 kHz a step of 192 ms is no hole (384 > 384 fails), while one of 256 ms leaves a
  // hole of 128 ms.
  const std::uint32_t usual = last_duration_ms != 0 ? last_duration_ms : out->step_ms;
  if (usual == 0) return;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Twice the step against 3: a step of one and a half usual steps or less
    // is the camera's jitter, not a sample missing.
    if (2ULL * steps[i] > 3ULL * usual) out->holes.push_back(SpanHole{t[i] + usual, t[i + 1]});
  }
}

}  // namespace

// Rounded to the nearest ms: 44100 Hz gives 1046050 / 44100 = 23. Rate 0 (no sound) gives 0, which
// track_of takes as no duration given.
std::uint32_t aac_frame_ms(std::uint32_t rate) { return rate == 0 ? 0 : (1024u * 1000u + rate / 2) / rate; }

void recording_span_of(const ML_MP4_RECOVER_INFO& info, RecordingSpan* out) {
  out->state = info.state;
  out->problem = info.problem;
  out->has_start = info.has_start_time;
  out->start_local_ms = static_cast<std::int64_t>(info.start_local_ms);
  out->audio_rate = info.has_audio ? info.sampling_rate : 0;
  std::vector<std::uint32_t> video, audio;
  if (info.state != Mp4FileState::Unrecoverable) {
    video.reserve(info.video_samples);
    audio.reserve(info.audio_samples);
    for (const ML_MP4_RECOVER_SAMPLE& s : info.samples) {
      (s.uwKind == ML_MP4_KIND_VIDEO ? video : audio).push_back(s.unTime);
    }
  }
  track_of(video, 0, &out->video);
  track_of(audio, aac_frame_ms(out->audio_rate), &out->audio);
}

bool recording_span(const std::string& path, RecordingSpan* out, std::string* error) {
  *out = RecordingSpan{};
  out->path = path;
  const std::size_t slash = path.rfind('/');
  out->name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  ML_MP4_FD_SOURCE src(fd);
  ML_MP4_RECOVER_INFO info;
  bool ok = src.ok();
  if (!ok) {
    *error = path + ": not a regular file";
  } else {
    ML_MP4_RecoverScan(src, &info);
    if (info.read_failed) {
      *error = path + ": " + info.problem;
      ok = false;
    }
  }
  ::close(fd);
  if (ok) recording_span_of(info, out);
  return ok;
}
