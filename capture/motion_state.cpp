/*
 * Defines the pending motion flag, initially clear, and its mutex.
 */
#include "capture/motion_state.h"

std::uint8_t mod_status_flag = 0;
std::mutex mod_status_flag_mutex;
