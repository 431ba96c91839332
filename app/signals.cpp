#include "app/signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/globals.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

std::atomic<void (*)()> g_main_fault_action{nullptr};
std::atomic<pid_t> g_main_tid{0};
static_assert(signal_safe_atomic_v<void (*)()> && signal_safe_atomic_v<pid_t>, "read by the fault handler");

// Async-signal-safe console line.
void say(const char* text) {
  const size_t len = std::strlen(text);
  ssize_t w = ::write(STDOUT_FILENO, text, len);
  w = ::write(STDOUT_FILENO, "\n", 1);
  (void)w;
}

#define DASHCAM_SIMPLE_HANDLER(fn)  \
  void fn(int) {                    \
    say("caught " #fn);             \
    ::sync();                       \
  }

DASHCAM_SIMPLE_HANDLER(sighup)
DASHCAM_SIMPLE_HANDLER(sigint)
DASHCAM_SIMPLE_HANDLER(sigquit)
DASHCAM_SIMPLE_HANDLER(sigtarp)
DASHCAM_SIMPLE_HANDLER(sigabrt)
DASHCAM_SIMPLE_HANDLER(sigiot)
DASHCAM_SIMPLE_HANDLER(sigkill)
DASHCAM_SIMPLE_HANDLER(sigusr1)
DASHCAM_SIMPLE_HANDLER(sigusr2)
DASHCAM_SIMPLE_HANDLER(sigpipe)
DASHCAM_SIMPLE_HANDLER(sigalrm)
DASHCAM_SIMPLE_HANDLER(sigterm)
DASHCAM_SIMPLE_HANDLER(sigstkflt)
DASHCAM_SIMPLE_HANDLER(sigchld)
DASHCAM_SIMPLE_HANDLER(sigcont)
DASHCAM_SIMPLE_HANDLER(sigstop)
DASHCAM_SIMPLE_HANDLER(sigtstp)
DASHCAM_SIMPLE_HANDLER(sigttin)
DASHCAM_SIMPLE_HANDLER(sigttou)
DASHCAM_SIMPLE_HANDLER(sigurg)
DASHCAM_SIMPLE_HANDLER(sigxcpu)
DASHCAM_SIMPLE_HANDLER(sigxfsz)
DASHCAM_SIMPLE_HANDLER(sigvtalrm)
DASHCAM_SIMPLE_HANDLER(sigprof)
DASHCAM_SIMPLE_HANDLER(sigwinch)
DASHCAM_SIMPLE_HANDLER(sigio)
DASHCAM_SIMPLE_HANDLER(sigpoll)
DASHCAM_SIMPLE_HANDLER(sigpwr)
DASHCAM_SIMPLE_HANDLER(sigsys)
DASHCAM_SIMPLE_HANDLER(sigunused)

#undef DASHCAM_SIMPLE_HANDLER

// The shutdown after a fault of the main thread runs on a thread that
// waits for it from the start: a handler may post a semaphore, but not
// create a thread (that allocates).
sem_t g_main_fault_sem;

void* run_main_fault_action(void*) {
  set_thread_name("main-fault");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (sem_wait(&g_main_fault_sem) != 0) {
  }
  if (auto action = g_main_fault_action.load()) action();
  return nullptr;
}

// One backtrace entry in the platform's usual form, "object(symbol+0xoff)
// [0xaddr]", resolved without allocating: the fault may have hit inside the
// allocator itself.
void describe_frame(void* addr, char* out, size_t cap) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(out, cap, "[%p]", addr);
    return;
  }
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    std::snprintf(out, cap, "%s(%s+0x%lx) [%p]", info.dli_fname, info.dli_sname,
                  static_cast<unsigned long>(a - reinterpret_cast<std::uintptr_t>(info.dli_saddr)), addr);
  } else {
    std::snprintf(out, cap, "%s(+0x%lx) [%p]", info.dli_fname,
                  static_cast<unsigned long>(a - reinterpret_cast<std::uintptr_t>(info.dli_fbase)), addr);
  }
}

// A hardware fault (a bad address, a frame-memory page gone, a division by
// zero, an illegal instruction): returning would run the faulting
// instruction again at once, so the fault is recorded, the recorder is told
// to close in order, and the faulting thread never runs again.
void hardware_fault(const char* name) {
  // The close comes first: whatever the lines below cost, the recorder
  // closes in order.
  closeapp_flag = CLOSE_NORMAL;
  // A fault in the middle of a log entry: the other threads (the shutdown
  // among them) must be able to log after this one is parked.
  log_release_if_held();

  // The log echoes every entry on the console: one announcement there.
  log_write_from_fault(LogDest::NAND, "caught %s\n", name);
  ::sync();

  void* frames[20];
  const int size = ::backtrace(frames, 20);
  log_write_from_fault(LogDest::NAND, "caught %s: exit, backtrace size:%d\n", name, size);
  for (int i = 0; i < size; ++i) {
    char symbol[256];
    describe_frame(frames[i], symbol, sizeof symbol);
    log_write_from_fault(LogDest::NAND, "%u:%s\n", static_cast<unsigned>(i), symbol);
  }

  // When the main thread faulted, the shutdown it would have run moves to
  // the thread that waits for it.
  if (gettid_compat() == g_main_tid.load() && g_main_fault_action.load() != nullptr) sem_post(&g_main_fault_sem);
  for (;;) ::pause();
}

// The texts each fault is announced with, as log searches look for them:
// only the segmentation fault's is in capitals.
void sigsegv(int) { hardware_fault("SIGSEGV"); }
void sigbus(int) { hardware_fault("sigbus"); }
void sigfpe(int) { hardware_fault("sigfpe"); }
void sigill(int) { hardware_fault("sigill"); }

}  // namespace

void signals_set_main_fault_action(void (*action)()) {
  static std::atomic<bool> waiting{false};
  g_main_fault_action = action;
  if (waiting.exchange(true)) return;
  sem_init(&g_main_fault_sem, 0, 0);
  pthread_t t;
  if (pthread_create(&t, nullptr, run_main_fault_action, nullptr) == 0) pthread_detach(t);
}

void InitSignals() {
  g_main_tid = gettid_compat();
  // backtrace() loads its unwinder on first use; do it now, not in a fault.
  void* warm[1];
  (void)::backtrace(warm, 1);
  // Likewise the time-zone data that the log's local time conversion loads,
  // and the offsets the fault handler's own entries are stamped with.
  (void)platform::local_tm(std::time(nullptr));
  log_fault_stamp_init();

  struct sigaction act {};
  act.sa_flags = 0;
  sigemptyset(&act.sa_mask);
  for (int s = 1; s <= 31; ++s) {
    if (s != SIGCHLD) sigaddset(&act.sa_mask, s);
  }
  auto install = [&act](int sig, void (*fn)(int)) {
    act.sa_handler = fn;
    ::sigaction(sig, &act, nullptr);  // SIGKILL and SIGSTOP refuse quietly
  };
  install(SIGHUP, sighup);
  install(SIGINT, sigint);
  install(SIGQUIT, sigquit);
  install(SIGILL, sigill);
  install(SIGTRAP, sigtarp);
  install(SIGABRT, sigabrt);
  install(SIGIOT, sigiot);
  install(SIGBUS, sigbus);
  install(SIGFPE, sigfpe);
  install(SIGKILL, sigkill);
  install(SIGUSR1, sigusr1);
  install(SIGSEGV, sigsegv);
  install(SIGUSR2, sigusr2);
  install(SIGPIPE, sigpipe);
  install(SIGALRM, sigalrm);
  install(SIGTERM, sigterm);
  install(SIGSTKFLT, sigstkflt);
  install(SIGCONT, sigcont);
  install(SIGSTOP, sigstop);
  install(SIGTSTP, sigtstp);
  install(SIGTTIN, sigttin);
  install(SIGTTOU, sigttou);
  install(SIGURG, sigurg);
  install(SIGXCPU, sigxcpu);
  install(SIGXFSZ, sigxfsz);
  install(SIGVTALRM, sigvtalrm);
  install(SIGPROF, sigprof);
  install(SIGWINCH, sigwinch);
  install(SIGIO, sigio);
  install(SIGPOLL, sigpoll);
  install(SIGPWR, sigpwr);
  install(SIGSYS, sigsys);
  install(SIGSYS, sigunused);
  (void)sigchld;  // exists, but children of shell commands are reaped normally
}
