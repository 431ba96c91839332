// Board commands the platform seam carries out itself rather than through a
// shell and a program (shell() hands them here): starting a shell and a
// program on the board's ARM926 costs far more than the act itself, and the
// watchdog runs two of them every 10 s.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "killall -SIG NAME", its output thrown away ("> /dev/null", "2>/dev/null",
// "2>&1"): true with the signal and the name. Any other form (another
// option, a redirection elsewhere, more names) is false and goes to the
// shell.
bool parse_simple_killall(std::string_view cmd, int* sig, std::string* name);

// The command name in a line of /proc/PID/stat ("PID (COMM) STATE ..."; the
// name may itself hold parentheses and spaces); empty when the line has none.
std::string_view comm_of_stat(std::string_view stat);

}  // namespace platform
