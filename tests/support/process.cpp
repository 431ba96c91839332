/*
 * Starts programs for tests, waits for them with time-outs, and turns their console output and log
 * files into strings and timed lines. A ChildProcess follows one pid from fork to reaping:
 * running() polls it, wait_exit() repeats that poll through wait_until(), and kill_group() ends
 * what is left, at the latest in the destructor. Whichever of these first sees the end stores the
 * status and sets reaped_, so the pid is not waited for twice.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& board_root,
                           const std::string& output_file) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    if (board_root.empty()) {
      ::unsetenv("DASHCAM_BOARD_ROOT");
    } else {
      ::setenv("DASHCAM_BOARD_ROOT", board_root.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test program, which would otherwise run or be flushed a second time.
    _exit(127);
  }
  // Parent and child both set the group, since either may run first after fork; kill_group()
  // signals -pid_ and needs the group to exist by then.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { kill_group(); }

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::wait_exit(std::chrono::milliseconds timeout, int* status) {
  const bool ended = wait_until([this] { return !running(); }, timeout);
  if (ended && status) *status = status_;
  return ended;
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // The signal goes out even when the child is already reaped, because others in its group may
  // still run; only the wait is skipped.
  if (!reaped_) {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
}

std::vector<std::string> this_build_program(const std::string& path) {
  std::vector<std::string> argv;
  std::istringstream words(DASHCAM_TEST_EMULATOR);
  std::string w;
  while (words >> w) argv.push_back(w);
  argv.push_back(path);
  return argv;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is asked before the clock, so a time-out of 0 still gets one check and the
    // last sleep is followed by another.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string run_command(const std::string& cmd, int* status, bool merge_stderr) {
  const std::string full = merge_stderr ? cmd + " 2>&1" : cmd;
  std::FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  // A command ended by a signal has no exit status and reports -1, as a failed popen does.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string all_logs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".log") all += read_file(e.path().string());
  }
  return all;
}

std::vector<BoardLine> board_lines(const std::string& log) {
  std::vector<BoardLine> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::tm tm{};
    int ms = 0;
    // The stamp "2024-01-31 12:00:00.250" takes 23 characters and the separator one, so the text
    // starts at index 24. This example gives 1706702400250 whatever the PC's zone, as timegm
    // ignores TZ.
    if (line.size() < 24 || std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out.push_back({static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms, line.substr(24)});
  }
  return out;
}

}  // namespace testing_support
