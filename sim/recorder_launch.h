// How the board starts the recorder: the program itself, or a wrapper that
// runs it, such as the emulator for a recorder built for the board's CPU
// ("qemu-arm -L /usr/arm-linux-gnueabi").
#pragma once

#include <string>
#include <vector>

namespace sim {

// Splits a wrapper command line into its words (separated by blanks; no
// quoting, no shell) and resolves the first one to a program file, looked up
// in PATH when it has no slash. False with the reason in *error when the text
// has no words or the program cannot be found.
bool parse_recorder_wrapper(const std::string& text, std::vector<std::string>* words, std::string* error);

// The argument vector that starts the recorder: the wrapper's words, then the
// recorder program.
std::vector<std::string> recorder_argv(const std::string& recorder, const std::vector<std::string>& wrapper);

}  // namespace sim
