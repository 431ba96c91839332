/*
 * Holds the process-wide flags and mutexes, and the handshake that ends the recording thread. The
 * handshake uses three latches, set in the order running, close requested, closed; once set, each
 * stays at 1 until qnd_handoff_reset clears them together. Wakes and timed waits meet in one
 * shared wakeup object.
 */
#include "core/globals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"

std::atomic<std::uint32_t> closeapp_flag{0};
std::atomic<std::uint32_t> power_status_flag{0};
std::atomic<std::uint32_t> aud_enable{0};
std::atomic<std::uint32_t> Gps_enable{0};
std::atomic<std::uint32_t> is_quendTestMode{0};
std::atomic<std::uint32_t> echo_thre_flag{0};

pthread_mutex_t echo_thre_mutex = PTHREAD_MUTEX_INITIALIZER;
// Checks its owner, so that the fault handler can give it back when the
// faulting thread held it, and only then.
pthread_mutex_t log_write_flag_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_mutex_t power_status_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t i2c_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gio_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t play_wav_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t led_control_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t led_set_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
platform::Wakeup g_recording_wakeup;
std::atomic<std::uint32_t> g_qnd_running{0};
std::atomic<std::uint32_t> g_qnd_close_request{0};
std::atomic<std::uint32_t> g_qnd_closed{0};
}  // namespace

void qnd_running_set() { g_qnd_running = 1; }
bool qnd_running() { return g_qnd_running.load() != 0; }
void qnd_close_request() {
  // Set before the wake, so that the woken thread already finds the request; the other way round
  // it could look too early and wait again.
  g_qnd_close_request = 1;
  recording_wake();
}
bool qnd_close_requested() { return g_qnd_close_request.load() != 0; }
void qnd_closed_set() { g_qnd_closed = 1; }
bool qnd_closed() { return g_qnd_closed.load() != 0; }

void qnd_handoff_reset() {
  g_qnd_running = 0;
  g_qnd_close_request = 0;
  g_qnd_closed = 0;
}

void recording_wake() { g_recording_wakeup.give(); }

bool recording_wait_ms(std::uint32_t ms) {
  // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, which would wrap in 32 bits.
  return platform::clock().wait_us(g_recording_wakeup, static_cast<std::uint64_t>(ms) * 1000u);
}

void set_thread_name(const char* name) {
  // Room for 15 characters and the zero; pthread_setname_np refuses a longer name outright, so it
  // is cut first.
  char shortened[16];
  std::snprintf(shortened, sizeof shortened, "%s", name);
  pthread_setname_np(pthread_self(), shortened);
}

void echo_thre_set(std::uint32_t bit) {
  MutexLock lock(echo_thre_mutex);
  echo_thre_flag.fetch_or(bit);
}

int quendTestMode() { return static_cast<int>(is_quendTestMode.load()); }

int gettid_compat() { return static_cast<int>(::syscall(SYS_gettid)); }

void print_thread_start(const char* name) {
  std::printf("[%s] getpid : %d, gettid : %d\n", name, static_cast<int>(::getpid()), gettid_compat());
  // Stdout is fully buffered when it goes to a pipe or file; without the flush the line could
  // appear much later.
  std::fflush(stdout);
}
