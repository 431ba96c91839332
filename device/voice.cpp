#include "device/voice.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/log.h"

namespace {
std::mutex g_requests_mutex;
std::vector<unsigned long> g_requests;
constexpr size_t kMaxRequests = 256;
std::atomic<int> aud_thread_cnt{0};
}  // namespace

// The request is logged and recorded here; the prompt threads and the WAV
// player that make it audible plug in behind this call.
int audio_play(unsigned long audio_index) {
  int cnt = aud_thread_cnt.load();
  cnt = cnt >= 9 ? 0 : cnt + 1;
  aud_thread_cnt = cnt;
  log_write(LogDest::SD, "[%s:%d] Audio Play thread count:%d, index:%d\n", __func__, 1, cnt,
            static_cast<int>(audio_index));
  {
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    if (g_requests.size() >= kMaxRequests) g_requests.erase(g_requests.begin());
    g_requests.push_back(audio_index);
  }
  std::printf("[%s:%d] Audio Play thread count:%d\n", __func__, 2, cnt);
  return 0;
}

std::vector<unsigned long> audio_play_requests() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  return g_requests;
}

void audio_play_requests_clear() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  g_requests.clear();
}
