// The speaker's PCM device.
//
// The target build opens the ALSA PCM by name with the system's ALSA
// configuration. The host build never reaches the PC's own sound card: it
// reads the board's configuration <root>/etc/asound.conf (where the simulated
// board routes "default" into a file sink) and opens the name from there
// only; a board without that file has no audio device.
#pragma once

#include <alsa/asoundlib.h>

namespace platform {

// Same contract as snd_pcm_open: 0, or a negative error code.
int pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
// Same contract as snd_pcm_close, for a handle from pcm_open.
int pcm_close(snd_pcm_t* pcm);

}  // namespace platform
