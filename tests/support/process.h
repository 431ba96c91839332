// Runs a program of this build as a child process with a board root, its
// output going to a file; the child (and its process group) is killed when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& board_root, const std::string& output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end; false on time-out. The exit status is kept.
  bool wait_exit(std::chrono::milliseconds timeout, int* status = nullptr);
  void kill_group();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The argument vector that starts a program of this build: the program
// itself, or the emulator and the program when the build is for another CPU
// (DASHCAM_TEST_EMULATOR).
std::vector<std::string> this_build_program(const std::string& path);

// Polls pred every 20 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs a command line to completion and returns its standard output (and
// error, when merge_stderr); *status gets the exit status.
std::string run_command(const std::string& cmd, int* status, bool merge_stderr = true);

std::string read_file(const std::string& path);

// Every *.log file directly in dir, one after another (the recorder's log
// folders on the card and in NAND).
std::string all_logs(const std::string& dir);

// The lines of the board's log ("2024-01-31 12:00:00.250 text"): each one's
// time (the PC's local time, read as UTC, in ms) and its text. Lines without
// a time are left out.
struct BoardLine {
  std::int64_t ms = 0;
  std::string text;
};
std::vector<BoardLine> board_lines(const std::string& log);

}  // namespace testing_support
