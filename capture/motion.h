// Motion detection for parking mode: the AV server's detector is configured
// once at capture start, and the motion thread turns its messages (queue 200)
// into the pending motion event that the recording thread makes a parking
// recording of.
#pragma once

#include <atomic>

#include "core/main_bb.h"

// 1 when this run makes no parking recordings (category quotas without a
// share for them); decided once by motion_init.
extern std::atomic<int> parking_norecord_flag;

// Decides whether parking recordings are allowed and configures the
// detector. 0.
int motion_init(MainBB* main_bb);

// Thread entry: opens the motion queue and runs motion_loop.
void* motion_main(void* unused);

// The motion thread's own state.
struct MotionState {
  bool first = true;  // no message seen yet in this run
};

// Acts on one motion message. True when the caller must now wait 100 ms,
// so that a burst of messages yields at most one update per 100 ms.
bool motion_on_message(MotionState& s);

// Receives motion messages on the queue until a close reason is seen
// between two messages (0) or the receive fails (-1, logged).
int motion_loop(int queue_id);

inline constexpr unsigned kMotionPauseMs = 100;
