// The prompt player: one audio file to the ALSA PCM "default", blocking until
// it has drained, with the speaker amplifier (pin 32) on while it plays.
// Its state is module-wide: every playback runs under play_wav_flag_mutex.
#pragma once

// Plays the file, trying to open the audio device `bcapturing` times, 1 s
// apart. Always 0.
int play_wav(const char* file_name, char bcapturing);

// Opens and prepares the device with the default parameters: 0, or 1 on
// failure.
int Play_init();
// Releases the device: 0, or -1 when closing fails.
int Play_stop();
