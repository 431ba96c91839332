// Log retention and the housekeeping done at every deletion of recordings:
// the daily logs keep only their newest files (10 SD logs, 10 copied NAND
// logs on the card, 5 NAND logs), at most once every 12 hours, and in parking
// mode the parking announcement is repeated every 10 minutes.
#pragma once

#include <dirent.h>

// The housekeeping pass (run by every deletion call). 0, or -1 when a log
// folder cannot be read. Callers ignore the result.
int remove_logfile();

// Folder filter: 1 for a name that is not "." or ".." and whose text from its
// first '.' on is exactly ".log".
int file_select(const struct dirent* entry);
bool file_select_name(const char* name);

// Tests: forget the times of the last pass and of the last announcement.
void remove_logfile_reset();
