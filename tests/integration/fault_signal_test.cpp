// A hardware fault in a worker thread (bad address, a mapped file page gone,
// division by zero, illegal instruction): recorded in the NAND log, turned
// into an orderly close, and the faulting thread never runs again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>

#include "app/shutdown.h"
#include "app/signals.h"
#include "core/config.h"
#include "core/globals.h"
#include "platform/clock.h"
#include "support/process.h"
#include "support/temp_board.h"

namespace {

std::atomic<int> g_after_fault{0};

// Real faults, not undefined behaviour the sanitizers would report first.
void bad_address() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 42;
}

// The frame memory is a file-backed mapping: a page whose file went away.
void page_gone() {
  char name[] = "/tmp/dashcam-bus-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return;
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
  g_after_fault = *static_cast<volatile int*>(page) + 2;
}

__attribute__((no_sanitize("undefined"))) void divide_by_zero() {
  volatile int zero = 0;
  volatile int x = 7;
  g_after_fault = x / zero + 2;
}

void illegal_instruction() { __builtin_trap(); }

// A fault while the thread holds the log lock (in the middle of an entry).
void fault_in_a_log_entry() {
  pthread_mutex_lock(&log_write_flag_mutex);
  bad_address();
}

// A fault inside the time-zone lock: mktime reads a broken-down time that is
// not there.
void fault_in_the_zone_lock() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  g_after_fault = static_cast<int>(platform::local_mktime(static_cast<std::tm*>(page))) + 2;
}

struct FaultCase {
  const char* label;
  const char* name;  // the signal as its handler announces it
  void (*fault)();
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

// Runs in a child process; its exit code tells the parent what happened.
int child_body(const FaultCase& c) {
  InitSignals();
  get_default_config();
  std::thread worker([&c] {
    c.fault();
    g_after_fault = 1;  // never reached: the handler parks this thread
  });
  worker.detach();
  for (int i = 0; i < 500 && closeapp_flag.load() != CLOSE_NORMAL; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (closeapp_flag.load() != CLOSE_NORMAL) return 10;
  // The rest of the recorder closes in order.
  if (common_shutdown() != ShutdownEnd::PowerLoop) return 11;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return g_after_fault.load() == 0 ? 0 : 12;
}

class FaultSignal : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSignal, WorkerFaultIsLoggedAndClosesTheRecorder) {
  const FaultCase& c = GetParam();
  testing_support::TempBoard board;
  board.write("/sys/gpio/26", "1\n");  // the supply present
  const std::string console = board.root() + "/run/console.txt";
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    _exit(child_body(c));
  }
  int status = 0;
  // A handler stuck on a lock leaves the child hanging: bounded.
  pid_t reaped = 0;
  for (int i = 0; i < 600 && reaped == 0; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the recorder never closed: " << testing_support::read_file(console);
  }
  ASSERT_EQ(reaped, pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string name = c.name;
  const std::string nand = board.all_nand_logs();
  EXPECT_NE(nand.find("caught " + name + "\n\r\n"), std::string::npos) << nand;
  const std::string count_line = "caught " + name + ": exit, backtrace size:";
  const size_t count_at = nand.find(count_line);
  ASSERT_NE(count_at, std::string::npos) << nand;
  const int frames = std::atoi(nand.c_str() + count_at + count_line.size());
  ASSERT_GT(frames, 0);
  for (int i = 0; i < frames; ++i) {
    EXPECT_NE(nand.find("]" + std::to_string(i) + ":"), std::string::npos) << "frame " << i;
  }
  EXPECT_NE(board.all_sd_logs().find("End System - 1\n"), std::string::npos);

  // The console announces the fault once.
  const std::string out = testing_support::read_file(console);
  size_t seen = 0;
  for (size_t at = out.find("caught " + name + "\n"); at != std::string::npos;
       at = out.find("caught " + name + "\n", at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, 1u) << out;
}

// The last two fault while holding a lock the handler's own log entries
// would need: the close is raised all the same, and the rest of the recorder
// still logs its shutdown.
INSTANTIATE_TEST_SUITE_P(Faults, FaultSignal,
                         ::testing::Values(FaultCase{"SIGSEGV", "SIGSEGV", bad_address},
                                           FaultCase{"SIGBUS", "sigbus", page_gone},
                                           FaultCase{"SIGFPE", "sigfpe", divide_by_zero},
                                           FaultCase{"SIGILL", "sigill", illegal_instruction},
                                           FaultCase{"SIGSEGV_InALogEntry", "SIGSEGV", fault_in_a_log_entry},
                                           FaultCase{"SIGSEGV_InTheZoneLock", "SIGSEGV", fault_in_the_zone_lock}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
