// A segmentation fault in a worker thread: recorded in the NAND log, turned
// into an orderly close, and the faulting thread never runs again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/globals.h"
#include "app/shutdown.h"
#include "app/signals.h"
#include "support/temp_board.h"

namespace {

std::atomic<int> g_after_fault{0};

void fault_in_worker() {
  // A page nobody may touch: a real fault, not undefined behaviour the
  // sanitizers would report first.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile int* forbidden = static_cast<volatile int*>(page);
  *forbidden = 42;
  g_after_fault = 1;  // never reached: the handler parks this thread
}

// Runs in a child process; its exit code tells the parent what happened.
int child_body() {
  InitSignals();
  get_default_config();
  std::thread worker(fault_in_worker);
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

TEST(SegmentationFault, WorkerFaultIsLoggedAndClosesTheRecorder) {
  testing_support::TempBoard board;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child_body());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string nand = board.all_nand_logs();
  EXPECT_NE(nand.find("caught SIGSEGV\n\r\n"), std::string::npos) << nand;
  const size_t count_at = nand.find("caught SIGSEGV: exit, backtrace size:");
  ASSERT_NE(count_at, std::string::npos) << nand;
  const int frames = std::atoi(nand.c_str() + count_at + std::string("caught SIGSEGV: exit, backtrace size:").size());
  ASSERT_GT(frames, 0);
  for (int i = 0; i < frames; ++i) {
    EXPECT_NE(nand.find("]" + std::to_string(i) + ":"), std::string::npos) << "frame " << i;
  }
  EXPECT_NE(board.all_sd_logs().find("End System - 1\n"), std::string::npos);
}

}  // namespace
