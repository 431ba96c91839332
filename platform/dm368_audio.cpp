// Target build: the board's ALSA configuration.
#include "platform/audio.h"

namespace platform {

int pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  return snd_pcm_open(pcm, name, stream, mode);
}

int pcm_close(snd_pcm_t* pcm) { return snd_pcm_close(pcm); }

}  // namespace platform
