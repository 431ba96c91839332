// What makes a folder a board root (host build).
//
// The host build runs every board program (the recorder, the simulated AV
// server, the board's shell) inside a folder that dashcam-sim laid out. A
// folder that is not one, above all the PC's own root or a system folder that
// happens to hold bin/sh, must never be taken for a board: the recorder would
// unmount, format and reboot through it.
#pragma once

#include <string>

namespace platform {

// Written by dashcam-sim at the top of every board it lays out.
inline constexpr const char* kBoardMarkFile = ".dashcam-board";

// Checks a value of DASHCAM_BOARD_ROOT. A board root is, once symlinks and
// ".." are resolved, a directory other than the PC's root directory
// (compared by device and inode), it carries the board mark, and its bin/sh,
// when there is one, is the board's own shell. On success *resolved is the
// resolved path; otherwise *error is one line naming the variable and why.
bool check_board_root(const char* value, std::string* resolved, std::string* error);

// True when the file at path (symlinks followed) is the board's shell
// program, dashcam-board.
bool is_board_shell(const std::string& path);

// The words only dashcam-board carries in its program file. Built at run
// time so that no other program (the recorder checking a root included)
// carries them in one piece and could pass for the board's shell.
std::string board_shell_signature();

}  // namespace platform
