// What the simulator reports and checks after a run.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace sim {

struct Recording {
  std::string name;
  char category = '?';  // N, E, P, M
  double duration_s = 0;
  bool complete = false;  // has its index (moov)
  unsigned long long size = 0;
  // A cut-off recording: what a repair would recover (dashcam-repair's dry
  // run), or repairable false when nothing whole is in it.
  bool repairable = false;
  double recoverable_s = 0;
  unsigned recoverable_video_frames = 0;
};

// One recording file: its index (and duration from it); with scan_cut_off, a
// file without index is scanned as the repair tool would (reads it whole).
Recording inspect_recording(const std::string& path, bool scan_cut_off);

// The recordings in a Record folder, oldest name first. Reads only the MP4
// box headers (and the movie header for the duration), bounded.
std::vector<Recording> list_recordings(const std::string& dir);

struct Facts {
  std::vector<Recording> recordings;
  int boots = 0;
  int reboots = 0;
  int resets = 0;  // the board reset the unit: a recorder that died, the watchdog
  std::string board_log;
  std::string recorder_log;
};

// Expectation words (after "expect"):
//   recordings N|E|P|M|all OP COUNT     OP one of >= <= == > < !=
//   complete all
//   reboots OP COUNT
//   boots OP COUNT
//   resets OP COUNT      board resets (a recorder that died, the watchdog)
//   board TEXT...        board.log contains TEXT
//   console TEXT...      the recorder's console output contains TEXT
bool check_expectation(const Expectation& x, const Facts& f, std::string* why);

}  // namespace sim
