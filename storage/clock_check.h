// The clock check at start: a recorder whose clock went back (flat clock
// battery, no GPS yet) would name new recordings older than those on the card,
// and oldest-first deletion would then take the new ones first. When the clock
// is earlier than the start of the newest recording listed, it is set forward
// to the moment that recording must have ended.
#pragma once

#include "core/bb_ff.h"

// Called once at start, after the recording lists are built. Always 0.
int check_RTC(BBFileFormat* ff);
