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
  // The node the thread holds in the frame buffer: the last one a lookup
  // gave it.
  BB_BUFFER* pHeldBuffer = nullptr;
  // Sequence of the newest frame the thread has read.
  std::uint64_t newest_seq = 0;

  // The sound of a file's last moments reaches the frame buffer 0.3 to 0.5 s
  // after them (the AAC encoder's frame and look-ahead), behind the video
  // that follows. So a file is not closed at the first video frame it does
  // not take: while tail_until is not 0 it stays open for the audio stamped
  // before that frame's stamp (or a frame still to come, see below), and
  // every other frame is read over. The tail ends at the first
  // audio frame stamped at or after it, or after a second of video; the file
  // is closed then and, when the tail began at the key frame that opens the
  // next file (tail_key, its sequence tail_key_seq), reading goes back there.
  std::uint64_t tail_until = 0;
  BB_BUFFER* tail_key = nullptr;
  std::uint64_t tail_key_seq = 0;
  // The category the recording goes on with after the tail (0: decided at
  // the key frame as at any file end).
  int tail_keep_type = 0;
  // The node to take next instead of the one after pPrevBuffer: the key
  // frame of a tail, read again.
  BB_BUFFER* pRestartBuffer = nullptr;
  // Up to this sequence the video read over in a tail is still owed to the
  // recording: read again from the key frame, or, should the recording end
  // first, written into the file still open.
  std::uint64_t video_owed_seq = 0;
};

// tail_until while the frame that ends the file's video is still to come:
// the next video frame, or the next video key frame (the one that was to
// open the next file was evicted).
inline constexpr std::uint64_t QND_TAIL_NEXT_VIDEO = ~0ULL;
inline constexpr std::uint64_t QND_TAIL_NEXT_KEY = ~0ULL - 1;

enum class QndPass {
  Next,     // the next pass, after the loop test
  Restart,  // the next pass at once, without the loop test
  End,      // leave for the end processing
  Abort,    // leave for the end processing's second half
};

// The recording thread starts in two steps, so that capture runs between
// them: the start prompt (qnd_main_announce), then the thread, once the
// prompt has played (qnd_main_start; start-up's steps, app/startup_steps.h,
// wait 6 s at most). The thread begins at the oldest key frame in the frame
// buffer, so what was captured meanwhile is recorded all the same.
void qnd_main_announce(MainBB* main_bb);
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
