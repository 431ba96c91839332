/*
 * Turns prompt identifiers into sounds or parking-mode changes. A request is first recorded in a
 * bounded list; once playing is enabled, a heap copy of the identifier also goes to a new detached
 * thread, which carries it out and then lowers the count of running threads. Files are played one
 * at a time under play_wav_flag_mutex, so a thread may wait there while its requester has long
 * gone on. The request list and the thread handles share g_requests_mutex.
 */
#include "device/voice.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "avlink/av_link.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "core/parking.h"
#include "device/wav_player.h"

namespace {
std::mutex g_requests_mutex;
// Oldest first; guarded by g_requests_mutex, as are the handles in audio_play_th.
std::vector<unsigned long> g_requests;
constexpr size_t kMaxRequests = 256;
std::atomic<int> aud_thread_cnt{0};
std::atomic<bool> g_playing_enabled{false};
std::atomic<int> g_threads_running{0};
pthread_t audio_play_th[10];

struct Prompt {
  const char* file;  // format with %s for the voice folder; nullptr: no sound
  // Passed to play_wav(), which uses up one attempt, and waits a second, each time the audio
  // device cannot be opened. The file itself is played at most once.
  char attempts;
};

// File prompts by identifier; identifiers without a file are actions or
// have no sound.
Prompt prompt_of(unsigned long id) {
  switch (id) {
    case AFTER_BOOTING_NORMAL: return {"%s/normal_record.wav", 3};
    case BOOTING: return {"%s/torvanix_start.wav", 3};
    case NOMAL_RECORD_OFF: return {"%s/normal_record_off.wav", 3};
    case EXECPTION_POWER_OFF: return {"%s/exception_power_off.wav", 3};
    case EXECPTION_STORAGE: return {"%s/space_shortage.wav", 3};
    case KEY_SET_MOTION_OFF: return {"%s/key_set_motion_off.wav", 3};
    case KEY_SET_MOTION_ON: return {"%s/key_set_motion_on.wav", 3};
    case VERSION_MISS: return {"%s/version_miss.wav", 3};
    case VER_MISS_INIT: return {"%s/ver_miss_init.wav", 3};
    case CHECK_SDCARD: return {"%s/check_sd.wav", 3};
    case EVENT_BEEP: return {"%s/event_beep.wav", 3};
    case RESET_TIME: return {"%s/reset time.wav", 3};
    case UPGRADE_NEED: return {"%s/upgrade_need.wav", 3};
    case SYS_REBOOT: return {"%s/system_reboot.wav", 3};
    case FORMAT_SDCARD: return {"%s/format_sdcard.wav", 3};
    case VOICE_REC_START: return {"%s/voice_record_start.wav", 3};
    case VOICE_REC_STOP: return {"%s/voice_record_stop.wav", 3};
    case WIFI_ON_MODE: return {"%s/wifi_on.wav", 10};
    case WIFI_OFF_MODE: return {"%s/wifi_off.wav", 10};
    case GPS_LOCK: return {"%s/gps_signal_on.wav", 10};
    case NO_POWER_OFF: return {"%s/no_power_off.wav", 10};
    // A null file sends carry_out() on to its action branches.
    default: return {nullptr, 0};
  }
}

// Plays a file prompt under the play lock.
void play_file(const char* format, char attempts) {
  // Held until the whole file has been played, so prompts cannot overlap. It also covers the
  // change of path_sys_lang below, which stays in force for later prompts.
  MutexLock lock(play_wav_flag_mutex);
  // The factory test mode keeps its prompts in /root.
  if (quendTestMode()) std::snprintf(path_sys_lang, sizeof path_sys_lang, "%s", "/root");
  char name[256];
  std::snprintf(name, sizeof name, format, path_sys_lang);
  play_wav(name, attempts);
}

void toggle_parking() {
  // Read once, before the prompt. With any value but 1 the mode still changes, only silently.
  const bool announce = main_bb.bb_config.alert_record_mod_event == 1;
  if (mod_mode_flag.load() == 1) {
    // play_file() returns after the sound has ended, so the mode changes only after its
    // announcement, which may itself have waited for another prompt.
    if (announce) play_file("%s/key_set_motion_off.wav", 3);
    reset_auto_parking();
    mod_mode_flag = 0;
    EnableMotionDetect(0);
  } else {
    if (announce) play_file("%s/key_set_motion_on.wav", 3);
    reset_auto_parking();
    mod_mode_flag = 1;
    EnableMotionDetect(1);
  }
}

void carry_out(unsigned long id) {
  // A storage warning that is switched off ends here, before the play lock is taken, so it does
  // not wait for another prompt.
  if (id == EXECPTION_STORAGE && main_bb.bb_config.alert_storage_shortage != 1) return;
  const Prompt p = prompt_of(id);
  if (p.file != nullptr) {
    play_file(p.file, p.attempts);
  } else if (id == KEY_SOUND_1SEC) {
    toggle_parking();
  } else if (id == VOICE_MUTE_MODE || id == VOICE_UNMUTE_MODE) {
    // Waits for the prompt playing now.
    MutexLock lock(play_wav_flag_mutex);
  } else {
    // Reached by identifiers with neither file nor action, such as EXECPTION_SD_OFF, and by
    // numbers outside the enum.
    log_write(LogDest::NAND, "[%s:%d]EOUT6-1\n", "audio_play_thread", 2);
  }
}
}  // namespace

void audio_play_init(bool play) { g_playing_enabled = play; }

int audio_play_threads_running() { return g_threads_running.load(); }

void* audio_play_thread(void* args) {
  set_thread_name("prompt");
  // The thread owns the heap copy: the value is taken to the stack and the copy freed before the
  // prompt, which can last long.
  const unsigned long id = *static_cast<unsigned long*>(args);
  delete static_cast<unsigned long*>(args);
  if (pthread_detach(pthread_self()) != 0) log_write(LogDest::NAND, "[%s:%d]EOUT6-0\n", __func__, 1);
  carry_out(id);
  // Must stay the last step, after the prompt: whoever polls the count takes 0 to mean that the
  // work is done.
  g_threads_running.fetch_sub(1);
  return nullptr;
}

int audio_play(unsigned long audio_index) {
  int cnt = aud_thread_cnt.load();
  // Keeps the slot number within the ten handles: it runs 1 to 9, then 0, then 1 again.
  cnt = cnt >= 9 ? 0 : cnt + 1;
  aud_thread_cnt = cnt;
  log_write(LogDest::SD, "[%s:%d] Audio Play thread count:%d, index:%d\n", __func__, 1, cnt,
            static_cast<int>(audio_index));
  {
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    // Makes room before adding, so the list never exceeds 256 entries: the 257th request pushes
    // out the first.
    if (g_requests.size() >= kMaxRequests) g_requests.erase(g_requests.begin());
    g_requests.push_back(audio_index);
  }
  if (g_playing_enabled.load()) {
    auto* arg = new unsigned long(audio_index);
    // Counted before the thread exists; counted afterwards, a short prompt could lower the number
    // before it was raised.
    g_threads_running.fetch_add(1);
    pthread_t th;
    if (pthread_create(&th, nullptr, audio_play_thread, arg) != 0) {
      // No thread took over, so the count and the heap copy are both undone here.
      g_threads_running.fetch_sub(1);
      delete arg;
      log_write(LogDest::NAND, "[%s:%d]EOUT6-2\n", __func__, 3);
    } else {
      // Slots only keep the newest handles; nothing waits on them.
      std::lock_guard<std::mutex> lock(g_requests_mutex);
      audio_play_th[cnt] = th;
    }
  }
  std::printf("[%s:%d] Audio Play thread count:%d\n", __func__, 2, cnt);
  return 0;
}

std::vector<unsigned long> audio_play_requests() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  // The copy is made while the lock is held, so the caller can walk it while new requests arrive.
  return g_requests;
}

void audio_play_requests_clear() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  g_requests.clear();
}
