// The simulated board's file tree (the board root).
#pragma once

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace sim {

struct Programs {
  std::string recorder;   // dashcam
  std::string board_cmd;  // dashcam-board
  std::string av_server;  // simulated av_server.out ("" when not built)
  std::string repair;     // dashcam-repair, named in the summary
  std::vector<std::string> recorder_wrapper;  // runs the recorder (e.g. an emulator); empty = directly
};

// Finds the programs next to this simulator's build tree (or in bin_dir).
Programs find_programs(const std::string& bin_dir);

// True when root carries the mark of a board laid out by this simulator.
bool is_board(const std::string& root);

// A board may be laid out in a folder that does not exist yet, an empty one,
// or a board laid out before; anything else (the PC's root, a system folder,
// someone's documents) is refused with the reason in *error.
bool may_lay_out(const std::string& root, std::string* error);

// Lays out the board root: card, NAND, devices, GPIO and register files, the
// board's shell and commands. An existing card and NAND are kept (a board
// keeps its card across runs) except config.ini, which the scenario writes, and
// a card the scenario wants fresh, which is emptied (and gets no config.ini).
bool lay_out_board(const std::string& root, const Scenario& sc, const Programs& progs, std::string* error);

// Frees the simulated camera's frame memory when it lives outside the board
// root (a RAM file the board's dev/cmem points to): a server that was killed
// cannot remove it itself. Call only while no server of this board runs.
void release_cmem(const std::string& root);

// Removes the camera's message queues with whatever is left in them: the
// board's RAM goes with the power, and a request or reply that a killed
// recorder or server left behind would otherwise be taken by the next boot
// for its own (its first memory request then fails and it reboots).
// Only this board's queues: the simulator runs in an IPC namespace of its own.
void release_message_queues();

// Pin file helpers.
int read_pin(const std::string& root, int pin);  // -1 when unreadable
void write_pin(const std::string& root, int pin, int level);
void write_text(const std::string& path, const std::string& text);

// A file the board rewrites many times a second (the accelerometer's), kept
// open and written in place: the recorder keeps it open too and reads it
// with one system call. Every write is one write of the same length (the
// text padded with blanks), so a reader never finds the file empty or
// shorter; a text longer than that is written as a new file instead.
class InPlaceFile {
 public:
  explicit InPlaceFile(std::string path) : path_(std::move(path)) {}
  ~InPlaceFile();
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;
  void write(const std::string& text);

  static constexpr std::size_t kWidth = 64;

 private:
  std::string path_;
  int fd_ = -1;
};
std::string read_text(const std::string& path);

}  // namespace sim
