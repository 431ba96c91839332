// Voice prompt requests.
#pragma once

#include <vector>

enum AUDIO_TYPE : unsigned long {
  AFTER_BOOTING_NORMAL = 1,
  BOOTING = 2,
  NOMAL_RECORD_OFF = 3,
  EXECPTION_POWER_OFF = 4,
  EXECPTION_SD_OFF = 5,
  EXECPTION_STORAGE = 6,
  KEY_SET_MANUAL_OFF = 7,
  KEY_SET_MANUAL_ON = 8,
  KEY_SET_MOTION_OFF = 9,
  KEY_SET_MOTION_ON = 10,
  KEY_SET_NIGHT_OFF = 11,
  KEY_SET_NIGHT_ON = 12,
  KEY_SOUND_1SEC = 13,
  RECORDING_EVENT = 14,
  RECORDING_MOTION = 15,
  VERSION_MISS = 16,
  VER_MISS_INIT = 17,
  CHECK_SDCARD = 18,
  VOICE_RECORDING = 19,
  EVENT_BEEP = 20,
  RESET_TIME = 21,
  UPGRADE_NEED = 22,
  SYS_UPGRADE = 23,
  SYS_UPGRADE_MUTE = 24,
  SYS_REBOOT = 25,
  FORMAT_SDCARD = 26,
  VOICE_REC_START = 27,
  VOICE_REC_STOP = 28,
  VOICE_MUTE_MODE = 29,
  VOICE_UNMUTE_MODE = 30,
  WIFI_ON_MODE = 31,
  WIFI_OFF_MODE = 32,
  GPS_LOCK = 33,
  NO_POWER_OFF = 34,
  MAX_AUDIO_TYPE = 35,
};

// Requests a prompt; never blocks the caller; always 0. Each request is
// carried out by a detached prompt thread of its own once audio_play_init()
// has run; before that (and in tests that never call it) requests are only
// logged and recorded.
int audio_play(unsigned long audio_index);

// Prompts play from now on (start-up calls it once the play lock exists);
// false returns to recording requests only.
void audio_play_init(bool play = true);

// Prompt thread entry; args is a heap copy of the identifier, freed here.
void* audio_play_thread(void* args);

// Prompt threads not finished yet; for tests that wait for them.
int audio_play_threads_running();

// The identifiers requested so far (bounded, oldest dropped); for tests and
// the simulator's summary.
std::vector<unsigned long> audio_play_requests();
void audio_play_requests_clear();
