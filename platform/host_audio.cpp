// Host build: the board's own ALSA configuration, never the PC's.
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/audio.h"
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
}  // namespace

int pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  snd_config_t* conf = load_board_config();
  if (conf == nullptr) return -ENODEV;
  const int err = snd_pcm_open_lconf(pcm, name, stream, mode, conf);
  if (err < 0) {
    snd_config_delete(conf);
    return err;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_configs[*pcm] = conf;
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
