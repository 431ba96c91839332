#include "device/wav_player.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "device/gpio.h"
#include "device/wav_header.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

constexpr const char* kDevice = "default";
constexpr std::size_t kInitialBuffer = 1024;
constexpr unsigned kStartDelayUs = 100;
constexpr unsigned kMaxBufferTimeUs = 500000;
// Writes in a row that move nothing before the file is given up (a resume
// of a suspended device is tried as often, a second apart).
constexpr unsigned kMaxIdleWrites = 10;

struct HwParams {
  snd_pcm_format_t format = SND_PCM_FORMAT_U8;
  unsigned channels = 1;
  unsigned rate = 8000;
};

// The player's state. One playback at a time (play_wav_flag_mutex).
struct Player {
  snd_pcm_t* handle = nullptr;
  HwParams hw;
  unsigned start_delay_us = kStartDelayUs;
  unsigned stop_delay_us = 0;
  unsigned buffer_time = 0;  // chosen by the first playback, then kept
  unsigned period_time = 0;
  snd_pcm_uframes_t chunk_size = 0;
  snd_pcm_uframes_t buffer_size = 0;
  std::size_t bits_per_sample = 8;
  std::size_t bits_per_frame = 8;
  std::size_t chunk_bytes = 0;
  std::vector<std::uint8_t> audiobuf;
};
Player g;

snd_pcm_format_t alsa_format(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::U8: return SND_PCM_FORMAT_U8;
    case WavSampleFormat::S16_LE: return SND_PCM_FORMAT_S16_LE;
    case WavSampleFormat::S24_3LE: return SND_PCM_FORMAT_S24_3LE;
    case WavSampleFormat::S24_LE: return SND_PCM_FORMAT_S24_LE;
    case WavSampleFormat::S32_LE: return SND_PCM_FORMAT_S32_LE;
  }
  return SND_PCM_FORMAT_U8;
}

void say(const char* what, int err) { std::printf("%s: %s\n", what, snd_strerror(err)); }

bool set_params() {
  snd_pcm_hw_params_t* params;
  snd_pcm_sw_params_t* swparams;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_sw_params_alloca(&swparams);
  int err = snd_pcm_hw_params_any(g.handle, params);
  if (err < 0) {
    std::printf("Broken configuration for this PCM: no configurations available\n");
    return false;
  }
  if (snd_pcm_hw_params_set_access(g.handle, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    std::printf("Access type not available\n");
    return false;
  }
  if (snd_pcm_hw_params_set_format(g.handle, params, g.hw.format) < 0) {
    std::printf("Sample format non available\n");
    return false;
  }
  if (snd_pcm_hw_params_set_channels(g.handle, params, g.hw.channels) < 0) {
    std::printf("Channels count non available\n");
    return false;
  }
  unsigned rate = g.hw.rate;
  if (snd_pcm_hw_params_set_rate_near(g.handle, params, &rate, nullptr) < 0) {
    std::printf("Rate non available\n");
    return false;
  }
  if (static_cast<double>(rate) * 1.05 < g.hw.rate || static_cast<double>(rate) * 0.95 > g.hw.rate) {
    std::printf("Warning: rate is not accurate (requested = %iHz, got = %iHz)\n", static_cast<int>(g.hw.rate),
                static_cast<int>(rate));
    std::printf("         please, try the plug plugin (-Dplug:%s)\n", kDevice);
  }
  g.hw.rate = rate;
  if (g.buffer_time == 0) {
    unsigned max = 0;
    if (snd_pcm_hw_params_get_buffer_time_max(params, &max, nullptr) < 0 || max == 0) max = kMaxBufferTimeUs;
    g.buffer_time = max > kMaxBufferTimeUs ? kMaxBufferTimeUs : max;
  }
  g.period_time = g.buffer_time / 4;
  unsigned period_time = g.period_time;
  unsigned buffer_time = g.buffer_time;
  if (snd_pcm_hw_params_set_period_time_near(g.handle, params, &period_time, nullptr) < 0 ||
      snd_pcm_hw_params_set_buffer_time_near(g.handle, params, &buffer_time, nullptr) < 0) {
    std::printf("Unable to set buffer and period time\n");
    return false;
  }
  err = snd_pcm_hw_params(g.handle, params);
  if (err < 0) {
    std::printf("Unable to install hw params:\n");
    snd_output_t* log = nullptr;
    if (snd_output_stdio_attach(&log, stdout, 0) >= 0) {
      snd_pcm_hw_params_dump(params, log);
      snd_output_close(log);
    }
    return false;
  }
  snd_pcm_hw_params_get_period_size(params, &g.chunk_size, nullptr);
  snd_pcm_hw_params_get_buffer_size(params, &g.buffer_size);
  if (g.chunk_size == g.buffer_size) {
    std::printf("Can't use period equal to buffer size (%lu == %lu)\n", static_cast<unsigned long>(g.chunk_size),
                static_cast<unsigned long>(g.buffer_size));
    return false;
  }

  snd_pcm_sw_params_current(g.handle, swparams);
  // Transfers are aligned on single frames: ALSA dropped any coarser alignment.
  const snd_pcm_uframes_t xfer_align = 1;
  snd_pcm_sw_params_set_avail_min(g.handle, swparams, g.chunk_size);
  snd_pcm_uframes_t start = static_cast<snd_pcm_uframes_t>(
      static_cast<std::uint64_t>(g.hw.rate) * g.start_delay_us / 1000000u);
  if (start < 1) start = 1;
  if (start > g.buffer_size) start = g.buffer_size / xfer_align * xfer_align;
  snd_pcm_sw_params_set_start_threshold(g.handle, swparams, start);
  snd_pcm_sw_params_set_stop_threshold(g.handle, swparams, g.buffer_size);
  if (snd_pcm_sw_params(g.handle, swparams) < 0) {
    std::printf("unable to install sw params:\n");
    return false;
  }

  g.bits_per_sample = static_cast<std::size_t>(snd_pcm_format_physical_width(g.hw.format));
  g.bits_per_frame = g.bits_per_sample * g.hw.channels;
  // Sizes that come from a file are multiplied with a check: a period too
  // large for any prompt is a device or a file that cannot be trusted.
  if (!wav_frames_bytes(g.chunk_size, g.hw.channels, static_cast<unsigned>(g.bits_per_sample), &g.chunk_bytes)) {
    std::printf("Period of %lu frames of %u channels too large\n", static_cast<unsigned long>(g.chunk_size),
                g.hw.channels);
    return false;
  }
  try {
    g.audiobuf.resize(g.chunk_bytes);
  } catch (const std::bad_alloc&) {
    std::printf("not enough memory\n");
    return false;
  }
  return true;
}

// Recovers from an underrun. False when the device cannot report its state or
// be prepared again: the prompt ends there, the recorder goes on.
bool xrun() {
  snd_pcm_status_t* status;
  snd_pcm_status_alloca(&status);
  int err = snd_pcm_status(g.handle, status);
  if (err < 0) {
    say("status error", err);
    return false;
  }
  if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN) {
    snd_timestamp_t now, trigger;
    snd_pcm_status_get_tstamp(status, &now);
    snd_pcm_status_get_trigger_tstamp(status, &trigger);
    const double ms = static_cast<double>(now.tv_sec - trigger.tv_sec) * 1000.0 +
                      static_cast<double>(now.tv_usec - trigger.tv_usec) / 1000.0;
    std::printf("%s!!! (at least %.3f ms long)\n", "underrun", ms);
    err = snd_pcm_prepare(g.handle);
    if (err < 0) {
      say("xrun: prepare error", err);
      return false;
    }
    return true;
  }
  std::printf("read/write error\n");
  return true;
}

// Wakes a suspended device. False when it cannot be prepared again.
bool suspend() {
  std::printf("Suspended. Trying resume. ");
  int err;
  unsigned tries = 0;
  while ((err = snd_pcm_resume(g.handle)) == -EAGAIN && ++tries < kMaxIdleWrites) platform::clock().sleep_ms(1000);
  if (err < 0) {
    std::printf("Failed. Restarting stream. ");
    err = snd_pcm_prepare(g.handle);
    if (err < 0) {
      say("suspend: prepare error", err);
      return false;
    }
  }
  std::printf("Done.\n");
  return true;
}

// Writes `frames` frames from data, padding a block shorter than one chunk
// with silence (data must have room for a whole chunk). The frames written,
// or -1 when the playback of the file must end. A device that takes nothing
// however often it is asked (a write error that is no underrun, a device
// that stays busy) ends the file after kMaxIdleWrites attempts in a row: the
// player holds the play lock, and every prompt after it waits.
long pcm_write(std::uint8_t* data, snd_pcm_uframes_t frames) {
  if (frames < g.chunk_size) {
    snd_pcm_format_set_silence(g.hw.format, data + frames * g.bits_per_frame / 8,
                               static_cast<unsigned>((g.chunk_size - frames) * g.hw.channels));
    frames = g.chunk_size;
  }
  long result = 0;
  unsigned idle = 0;
  while (frames > 0) {
    const snd_pcm_sframes_t r = snd_pcm_writei(g.handle, data, frames);
    if (r <= 0 && ++idle > kMaxIdleWrites) {
      std::printf("write error: the device took nothing in %u attempts\n", kMaxIdleWrites);
      return -1;
    }
    if (r == -EAGAIN || (r >= 0 && static_cast<snd_pcm_uframes_t>(r) < frames)) {
      snd_pcm_wait(g.handle, 100);
    } else if (r == -EPIPE) {
      if (!xrun()) return -1;
    } else if (r == -ESTRPIPE) {
      if (!suspend()) return -1;
    } else if (r < 0) {
      say("write error", static_cast<int>(r));
      return -1;
    }
    if (r > 0) {
      idle = 0;
      result += r;
      frames -= static_cast<snd_pcm_uframes_t>(r);
      data += static_cast<std::size_t>(r) * g.bits_per_frame / 8;
    }
  }
  return result;
}

// Plays `loaded` (bytes already read) and then the rest of the file, at most
// `count` bytes in all, then drains.
void playback_go(ByteReader& in, const char* name, const std::uint8_t* loaded, std::size_t loaded_len,
                 std::int64_t count) {
  if (!set_params()) return;
  const std::uint64_t limit = static_cast<std::uint64_t>(count);
  std::uint64_t written = 0;
  std::size_t l = loaded_len < limit ? loaded_len : static_cast<std::size_t>(limit);
  std::size_t off = 0;
  while (l - off > g.chunk_bytes) {
    std::memcpy(g.audiobuf.data(), loaded + off, g.chunk_bytes);
    if (pcm_write(g.audiobuf.data(), g.chunk_size) != static_cast<long>(g.chunk_size)) return;
    off += g.chunk_bytes;
    written += g.chunk_bytes;
  }
  std::size_t pending = l - off;
  if (pending > 0) std::memcpy(g.audiobuf.data(), loaded + off, pending);
  while (written < limit) {
    const std::uint64_t left = limit - written;
    const std::size_t want = left < g.chunk_bytes ? static_cast<std::size_t>(left) : g.chunk_bytes;
    bool at_end = false;
    if (pending < want) {
      const ssize_t r = safe_read(in, g.audiobuf.data() + pending, want - pending);
      if (r < 0) {
        std::printf("%s: %s\n", name, std::strerror(errno));
        break;
      }
      at_end = static_cast<std::size_t>(r) < want - pending;
      pending += static_cast<std::size_t>(r);
    }
    const snd_pcm_uframes_t frames = pending * 8 / g.bits_per_frame;
    if (frames == 0) break;
    const long w = pcm_write(g.audiobuf.data(), frames);
    if (w < static_cast<long>(frames)) break;
    written += pending;
    pending = 0;
    if (at_end) break;
  }
  snd_pcm_drain(g.handle);
}

// A damaged prompt is asked for again and again (every shock, every
// press): the NAND log names each file once.
void log_damaged_once(const char* name) {
  static std::mutex mutex;
  static std::vector<std::string> logged;
  constexpr std::size_t kMaxNames = 64;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(logged.begin(), logged.end(), name) != logged.end() || logged.size() >= kMaxNames) return;
    logged.emplace_back(name);
  }
  log_write(LogDest::NAND, "[%s:%d] %s: WAV header out of range, not played\n", "playback", 1, name);
}

// Plays one file: a WAV file with its own parameters, a damaged one not at
// all, anything else as raw audio with the defaults.
void playback(const char* name) {
  const bool std_in = std::strcmp(name, "-") == 0;
  const int fd = std_in ? STDIN_FILENO : platform::open(name, O_RDONLY);
  if (fd < 0) {
    std::printf("%s: %s\n", name, std::strerror(errno));
    return;
  }
  FdReader in(fd);
  std::uint8_t head[24];
  if (safe_read(in, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
    std::printf("read error\n");
  } else {
    WavParams wav;
    std::int64_t count = kPlayAll;
    std::vector<std::uint8_t> data;
    const WavCheck check = test_wavefile(in, head, sizeof head, &wav, &count, &data);
    if (check == WavCheck::Playable) {
      g.hw.format = alsa_format(wav.format);
      g.hw.channels = wav.channels;
      g.hw.rate = wav.rate;
      playback_go(in, name, data.data(), data.size(), count);
    } else if (check == WavCheck::Damaged) {
      log_damaged_once(name);
    } else {
      g.hw = HwParams{};
      playback_go(in, name, head, sizeof head, kPlayAll);
      // The other formats the player knows are looked for only now, when the
      // raw playback has taken the whole file: they play nothing more.
      if (std::memcmp(head, ".snd", 4) != 0) {
        std::uint8_t more[2];
        if (safe_read(in, more, sizeof more) != static_cast<ssize_t>(sizeof more)) std::printf("read error\n");
      }
    }
  }
  if (!std_in) ::close(fd);
}

}  // namespace

int Play_init() {
  g.hw = HwParams{};
  g.start_delay_us = kStartDelayUs;
  g.stop_delay_us = 0;
  int err = platform::pcm_open(&g.handle, kDevice, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    say("audio open error", err);
    g.handle = nullptr;
    return 1;
  }
  snd_pcm_info_t* info = nullptr;
  if (snd_pcm_info_malloc(&info) < 0 || (err = snd_pcm_info(g.handle, info)) < 0) {
    say("info error", err);
    if (info) snd_pcm_info_free(info);
    platform::pcm_close(g.handle);
    g.handle = nullptr;
    return 1;
  }
  snd_pcm_info_free(info);
  try {
    g.audiobuf.assign(kInitialBuffer, 0);
  } catch (const std::bad_alloc&) {
    std::printf("not enough memory\n");
    platform::pcm_close(g.handle);
    g.handle = nullptr;
    return 1;
  }
  return 0;
}

int Play_stop() {
  int result = 0;
  if (g.handle != nullptr) {
    snd_pcm_hw_free(g.handle);
    if (platform::pcm_close(g.handle) < 0) {
      std::printf("Failed to close audio device\n");
      result = -1;
    }
  }
  g.audiobuf.clear();
  g.audiobuf.shrink_to_fit();
  g.handle = nullptr;
  return result;
}

int play_wav(const char* file_name, char bcapturing) {
  int attempts = static_cast<unsigned char>(bcapturing);
  while (attempts > 0) {
    if (Play_init() != 0) {
      platform::clock().sleep_ms(1000);
      --attempts;
      continue;
    }
    set_gio_status(GIO_SPEAKER_AMP, 1);
    playback(file_name);
    Play_stop();
    break;
  }
  set_gio_status(GIO_SPEAKER_AMP, 0);
  return 0;
}
