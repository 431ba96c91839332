// The pending motion event that the motion thread raises in parking mode and
// the recording thread takes.
#pragma once

#include <cstdint>
#include <mutex>

extern std::uint8_t mod_status_flag;  // guarded by mod_status_flag_mutex
extern std::mutex mod_status_flag_mutex;
