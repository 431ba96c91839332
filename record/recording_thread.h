// The recording thread: walks the frame buffer in capture order, starts and
// ends files at video I-frames, turns shocks, motion in parking mode and
// over-speed into event files that begin 5 seconds before the event, and
// carries the sensor samples of the same time into the side files.
#pragma once

#include <cstdint>

#include "core/main_bb.h"
#include "capture/frame_buffer.h"
#include "core/bb_ff.h"

// The thread's own state (its locals), kept in one record so that tests can
// drive it pass by pass.
struct QndThreadState {
  int filemaxsec = 0;
  int bPreviousRecord = 1;
  int start_rec_flag = 0;
  int wrote = 0;
  int event_flag = 0;
  int sen_3g_event = 0;
  int mod_mode = 0;
  int mod_status = 0;
  int speed_over_beep_enable = 0;
  int gps_overspeed_event = 0;
  std::uint64_t beep_t_old = 0;
  std::uint64_t prevVideoTimeStamp = 0;
  std::uint64_t prevAudioTimeStamp = 0;
  int write_counting_sleep = 0;
  std::uint32_t power_status = 0;
  BB_BUFFER* pBuffer = nullptr;
  BB_BUFFER* pPrevBuffer = nullptr;
  // Timestamp of pPrevBuffer, kept because the node itself may be recycled
  // once the next one has been taken.
  std::uint64_t prev_frame_timestamp = 0;
  std::uint64_t ulPreviousRecordTimestamp = 0;
  std::uint64_t ulReservRecordTimestamp = 0;
};

enum class QndPass {
  Next,     // the next pass, after the loop test
  Restart,  // the next pass at once, without the loop test
  End,      // leave for the end processing
  Abort,    // leave for the end processing's second half
};

int qnd_main_start(MainBB* main_bb);
// The thread body.
int qnd_main(BBFileFormat* ff);

// The pieces of the thread, for tests.
void qnd_setup(BBFileFormat* ff, QndThreadState& st);
QndPass qnd_pass(BBFileFormat* ff, QndThreadState& st);
// Runs passes while no close reason or power loss is seen, as the thread does.
QndPass qnd_loop(BBFileFormat* ff, QndThreadState& st);
void qnd_end(BBFileFormat* ff, QndThreadState& st, QndPass how);

// Moves both sample rings' read positions to eventStart and removes the file
// just closed when the event span covers it whole. 0.
int qnd_event_buff_reposition(BBFileFormat* ff, std::uint64_t eventStart);
