// The card's own folders: Torvanix and its Record, System and Config. A new
// card, one formatted (on a PC or by the long press) or one whose folders
// were deleted on a PC lacks them; every file the recorder writes on the card
// lies in one of them, so they are made again wherever they are found gone.
#pragma once

#include <sys/types.h>

#include <string>

// Makes whichever of the card's folders is missing. Returns how many it made
// (their names, blank-separated, appended to *made), or -1 when the card is
// not mounted (nothing is made on the folder beneath its mount point) or a
// folder could not be made. Never logs: the SD log calls it.
int card_folders_make(std::string* made = nullptr);

// platform::open for a file on the card that is to be created: when its
// folder is gone the card's folders are made again (and logged) and the open
// is tried once more.
int card_open(const char* logical, int flags, mode_t mode);
