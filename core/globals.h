// Process-wide state that crosses subsystems: the close reason, the power
// flag, the heartbeat bits and the global mutexes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Close reasons kept in closeapp_flag; compared as plain numbers.
enum CLOSE_TYPE : std::uint32_t {
  CLOSE_NONE = 0,
  CLOSE_NORMAL = 1,
  CLOSE_STORAGE = 2,
  CLOSE_CHECKSD = 3,
  CLOSE_TOOFAST = 4,
  CLOSE_NOSPACE = 5,
  CLOSE_SDEIO = 6,
  CLOSE_SDFORMAT = 7,
  CLOSE_SDFORMAT2 = 8,
  CLOSE_AVSERVER_ERR = 9,
  CLOSE_AVSERVER_ERR2 = 10,
  CLOSE_TIMESYNC = 11,
  CLOSE_TIMESYNC2 = 12,
};

// Whether std::atomic<T> takes no lock on the CPU the build is for, so that a
// signal handler may use it without waiting for a lock held by the code it
// interrupted. is_always_lock_free says so where the CPU has the instructions.
// ARMv5 (the board) has no exclusive loads and stores: GCC calls libgcc's
// __sync helpers for 1-, 2- and 4-byte atomics, which use the Linux kernel's
// user-space compare-and-swap and take no lock, yet reports them only
// "sometimes" lock-free; 8-byte atomics go to libatomic, which locks.
template <typename T>
inline constexpr bool signal_safe_atomic_v =
    std::atomic<T>::is_always_lock_free
#if defined(__arm__) && defined(__linux__)
    || (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4)
#endif
    ;

// Read and written by every thread without a lock: single-word atomics.
// closeapp_flag is also set by the fault handler.
extern std::atomic<std::uint32_t> closeapp_flag;
extern std::atomic<std::uint32_t> power_status_flag;
extern std::atomic<std::uint32_t> aud_enable;
extern std::atomic<std::uint32_t> Gps_enable;
extern std::atomic<std::uint32_t> is_quendTestMode;
// Heartbeat bits; changed only under echo_thre_mutex, atomic so that the
// watchdog's unlocked peeks stay well-defined.
extern std::atomic<std::uint32_t> echo_thre_flag;
static_assert(signal_safe_atomic_v<std::uint32_t>, "the shared flags must stay usable from signal handlers");

// Heartbeat bits of echo_thre_flag.
inline constexpr std::uint32_t ECHO_MAIN = 0x01;
inline constexpr std::uint32_t ECHO_RECORD = 0x02;
inline constexpr std::uint32_t ECHO_BUTTON = 0x04;
inline constexpr std::uint32_t ECHO_POWER = 0x08;
inline constexpr std::uint32_t ECHO_LED = 0x10;
inline constexpr std::uint32_t ECHO_GSENSOR = 0x20;
inline constexpr std::uint32_t ECHO_CAPTURE = 0x40;
inline constexpr std::uint32_t ECHO_ALL = 0x7F;

// The global mutexes, statically initialised so that early log lines and
// signal handlers find them usable; main() (re)initialises them in order.
extern pthread_mutex_t echo_thre_mutex;
extern pthread_mutex_t log_write_flag_mutex;
extern pthread_mutex_t power_status_mutex;
extern pthread_mutex_t i2c_mutex;
extern pthread_mutex_t gio_mutex;
extern pthread_mutex_t play_wav_flag_mutex;
extern pthread_mutex_t led_control_flag_mutex;
extern pthread_mutex_t led_set_flag_mutex;

// Holds a pthread mutex for the life of the object.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexLock() { pthread_mutex_unlock(&m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// The card can no longer be trusted (its messages go to the NAND log and
// nothing more is written to it).
inline bool card_failing(std::uint32_t flag) { return flag == CLOSE_CHECKSD || flag == CLOSE_SDEIO; }
// A close reason is raised or the supply is gone: every loop winds down.
inline bool close_or_power_lost() { return closeapp_flag.load() != 0 || power_status_flag.load() != 0; }

// The recording thread's part in the shutdown after a power loss. Once the
// main loop has ended, main asks the thread to close: a request the thread
// sees on its next pass whatever the supply does meanwhile (a dip may clear
// power_status_flag before the thread ever saw it). main then waits for the
// thread's own word that its file is closed with its index and synced, never
// for a close reason it could have raised itself.
void qnd_running_set();         // the recording thread has been started
bool qnd_running();
void qnd_close_request();       // main: close your recording and end
bool qnd_close_requested();
void qnd_closed_set();          // the thread: my files are closed (or left to the failing card) and synced
bool qnd_closed();
void qnd_handoff_reset();       // back to "no thread" (start-up, tests)

// The recording thread waits for its next frame rather than polling for it.
// Capture wakes it when it has stored a frame; the close request, the power
// monitor's power-off and the end of the main loop wake it too, so that it
// sees them at once. Not for signal handlers: a close reason they raise is
// seen at the wait's bound.
void recording_wake();
// The recording thread: waits up to ms for a wake since its last wait (one
// that came meanwhile counts); true when woken.
bool recording_wait_ms(std::uint32_t ms);

// Names the calling thread as top -H, the simulator and tests see it (at
// most 15 characters: the kernel's limit).
void set_thread_name(const char* name);

// ORs a heartbeat bit under echo_thre_mutex.
void echo_thre_set(std::uint32_t bit);

int quendTestMode();
int gettid_compat();  // kernel thread id
// "[%s] getpid : %d, gettid : %d\n", printed by every thread when it starts.
void print_thread_start(const char* name);
