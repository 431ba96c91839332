// Host build: the board's own ALSA configuration, never the PC's.
//
// The board's speaker is a codec behind ALSA's "default". When the board
// describes it in <root>/sys/speaker, the handle the recorder gets is that
// codec: it takes only the channel counts and rates the file names (the
// DM365's codec: 1 or 2 channels, 8 to 48 kHz) and passes what it is given
// on to the board's "default" (the simulator's speaker sink). Without that
// file "default" is opened as it stands, taking whatever it takes.
//
// sys/speaker: whitespace-separated words, at most 255 bytes:
//   channels MIN MAX   channel counts the codec plays
//   rate MIN MAX       sample rates (Hz) it plays
//   broken             every write fails (EPIPE) while the stream has not
//                      run dry: a codec whose link is gone
#include "platform/audio.h"  // asoundlib.h, which the ioplug header builds on

#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {
// The configuration a handle was opened from lives as long as the handle.
std::mutex g_mutex;
std::map<snd_pcm_t*, snd_config_t*> g_configs;

snd_config_t* load_board_config() {
  const std::string path = real_path("/etc/asound.conf");
  snd_input_t* in = nullptr;
  if (snd_input_stdio_open(&in, path.c_str(), "r") < 0) return nullptr;
  snd_config_t* conf = nullptr;
  if (snd_config_top(&conf) < 0) {
    snd_input_close(in);
    return nullptr;
  }
  const int err = snd_config_load(conf, in);
  snd_input_close(in);
  if (err < 0) {
    snd_config_delete(conf);
    return nullptr;
  }
  return conf;
}

// --- the codec -------------------------------------------------------------

struct CodecLimits {
  unsigned channels_min = 1, channels_max = 2;
  unsigned rate_min = 8000, rate_max = 48000;
  bool broken = false;
};

// False when the board describes no codec (no sys/speaker).
bool read_codec_limits(CodecLimits* out) {
  const int fd = ::open(real_path("/sys/speaker").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[256];
  std::size_t n = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf + n, sizeof buf - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
    if (n == sizeof buf - 1) break;
  }
  ::close(fd);
  std::istringstream words(std::string(buf, n));
  std::string w;
  const auto range = [&](unsigned* lo, unsigned* hi, unsigned top) {
    long a = 0, b = 0;
    if (words >> a >> b && a >= 1 && a <= b && static_cast<unsigned long>(b) <= top) {
      *lo = static_cast<unsigned>(a);
      *hi = static_cast<unsigned>(b);
    } else {
      words.clear();
    }
  };
  while (words >> w) {
    if (w == "channels") {
      range(&out->channels_min, &out->channels_max, 256);
    } else if (w == "rate") {
      range(&out->rate_min, &out->rate_max, 768000);
    } else if (w == "broken") {
      out->broken = true;
    }
  }
  return true;
}

struct Codec {
  snd_pcm_ioplug_t io{};
  snd_pcm_t* sink = nullptr;   // the board's "default"
  snd_config_t* conf = nullptr;  // its configuration
  int wake_fd = -1;             // always ready: the codec never keeps a writer waiting
  bool broken = false;
};

Codec* codec_of(snd_pcm_ioplug_t* io) { return static_cast<Codec*>(io->private_data); }

int codec_start(snd_pcm_ioplug_t*) { return 0; }

int codec_stop(snd_pcm_ioplug_t* io) {
  snd_pcm_drop(codec_of(io)->sink);
  return 0;
}

// Everything handed over has been taken on to the sink.
snd_pcm_sframes_t codec_pointer(snd_pcm_ioplug_t* io) { return static_cast<snd_pcm_sframes_t>(io->appl_ptr); }

snd_pcm_sframes_t codec_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                 snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Codec* c = codec_of(io);
  if (c->broken) return -EPIPE;
  const auto* data = static_cast<const char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  const std::size_t frame_bytes = areas[0].step / 8;
  snd_pcm_uframes_t done = 0;
  while (done < size) {
    snd_pcm_sframes_t r = snd_pcm_writei(c->sink, data + done * frame_bytes, size - done);
    if (r == -EPIPE || r == -ESTRPIPE) r = snd_pcm_recover(c->sink, static_cast<int>(r), 1);
    if (r < 0) return done > 0 ? static_cast<snd_pcm_sframes_t>(done) : r;
    done += static_cast<snd_pcm_uframes_t>(r);
  }
  return static_cast<snd_pcm_sframes_t>(done);
}

int codec_close(snd_pcm_ioplug_t* io) {
  Codec* c = codec_of(io);
  snd_pcm_close(c->sink);
  snd_config_delete(c->conf);
  if (c->wake_fd >= 0) ::close(c->wake_fd);
  delete c;
  return 0;
}

// The sink takes the stream as the codec was set up.
int codec_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  snd_pcm_t* sink = codec_of(io)->sink;
  snd_pcm_hw_params_t* p;
  snd_pcm_hw_params_alloca(&p);
  int err;
  if ((err = snd_pcm_hw_params_any(sink, p)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_access(sink, p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_format(sink, p, io->format)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_channels(sink, p, io->channels)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_rate(sink, p, io->rate, 0)) < 0) return err;
  snd_pcm_uframes_t period = io->period_size, buffer = io->buffer_size;
  if ((err = snd_pcm_hw_params_set_period_size_near(sink, p, &period, nullptr)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(sink, p, &buffer)) < 0) return err;
  if ((err = snd_pcm_hw_params(sink, p)) < 0) return err;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(sink, sw);
  snd_pcm_sw_params_set_start_threshold(sink, sw, 1);
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_sw_params_get_boundary(sw, &boundary);
  snd_pcm_sw_params_set_stop_threshold(sink, sw, boundary);
  return snd_pcm_sw_params(sink, sw);
}

int codec_hw_free(snd_pcm_ioplug_t* io) { return snd_pcm_hw_free(codec_of(io)->sink); }

int codec_prepare(snd_pcm_ioplug_t* io) { return snd_pcm_prepare(codec_of(io)->sink); }

int codec_drain(snd_pcm_ioplug_t* io) {
  snd_pcm_drain(codec_of(io)->sink);
  return 0;
}

const snd_pcm_ioplug_callback_t kCodecCallbacks = [] {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = codec_start;
  cb.stop = codec_stop;
  cb.pointer = codec_pointer;
  cb.transfer = codec_transfer;
  cb.close = codec_close;
  cb.hw_params = codec_hw_params;
  cb.hw_free = codec_hw_free;
  cb.prepare = codec_prepare;
  cb.drain = codec_drain;
  return cb;
}();

// Puts the codec in front of the opened sink. On failure the sink and its
// configuration are released.
int open_codec(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode, snd_pcm_t* sink,
               snd_config_t* conf, const CodecLimits& lim) {
  auto* c = new (std::nothrow) Codec;
  if (c == nullptr) {
    snd_pcm_close(sink);
    snd_config_delete(conf);
    return -ENOMEM;
  }
  c->sink = sink;
  c->conf = conf;
  c->broken = lim.broken;
  c->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->io.version = SND_PCM_IOPLUG_VERSION;
  c->io.name = "board speaker codec";
  c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  c->io.poll_fd = c->wake_fd;
  c->io.poll_events = POLLOUT;
  c->io.mmap_rw = 0;
  c->io.callback = &kCodecCallbacks;
  c->io.private_data = c;
  int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
  if (err < 0) {
    snd_pcm_close(sink);
    snd_config_delete(conf);
    if (c->wake_fd >= 0) ::close(c->wake_fd);
    delete c;
    return err;
  }
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned kFormats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                      SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 5, kFormats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, lim.channels_min,
                                             lim.channels_max)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_RATE, lim.rate_min, lim.rate_max)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
    snd_pcm_ioplug_delete(&c->io);  // closes the sink through codec_close
    return err;
  }
  *pcm = c->io.pcm;
  return 0;
}

}  // namespace

int pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  snd_config_t* conf = load_board_config();
  if (conf == nullptr) return -ENODEV;
  snd_pcm_t* sink = nullptr;
  const int err = snd_pcm_open_lconf(&sink, name, stream, mode, conf);
  if (err < 0) {
    snd_config_delete(conf);
    return err;
  }
  CodecLimits lim;
  if (read_codec_limits(&lim)) return open_codec(pcm, name, stream, mode, sink, conf, lim);
  *pcm = sink;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_configs[sink] = conf;
  return 0;
}

int pcm_close(snd_pcm_t* pcm) {
  const int err = snd_pcm_close(pcm);
  snd_config_t* conf = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_configs.find(pcm);
    if (it != g_configs.end()) {
      conf = it->second;
      g_configs.erase(it);
    }
  }
  if (conf != nullptr) snd_config_delete(conf);
  return err;
}

}  // namespace platform
