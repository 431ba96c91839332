// Hands a board folder to the person who ran the simulator through sudo, so
// that the recordings it leaves play without root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sim {

// The user sudo ran us for: SUDO_USER looked up in the user database. False
// (with the reason in *why, empty when there is simply nobody to hand to)
// unless we run as root for another, existing user.
bool sudo_user(uid_t* uid, gid_t* gid, std::string* name, std::string* why);

// Gives root and everything below it to uid:gid. Symbolic links are changed
// themselves and never followed, nor are other file systems entered; modes
// stay as they are. Returns how many entries were changed; *error names the
// first one that could not be.
std::size_t give_tree(const std::string& root, uid_t uid, gid_t gid, std::string* error);

}  // namespace sim
