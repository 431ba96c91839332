// The capture loop: every encoded frame moves from the AV server's memory
// into the frame buffer with a 64-bit timestamp.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock_step.h"
#include "core/main_bb.h"
#include "avlink/frame_access.h"
#include "capture/frame_buffer.h"

// The newest H.264 parameter sets, for the MP4 writer's header.
struct SPSPPS_INFO {
  std::uint8_t sps_data[128];
  std::uint8_t pps_data[128];
  std::uint32_t sps_len;
  std::uint32_t pps_len;
};

// Capture writes it and the recording thread reads it: both go through
// these two calls, which hold a lock.
SPSPPS_INFO spspps_info_get();
void spspps_info_set(const SPSPPS_INFO& info);

extern std::atomic<int> Video_Serial_Start;
extern std::atomic<int> Audio_Serial_Start;
extern std::atomic<std::uint64_t> timestamp_high32;

// The frame buffer's history: enough for an event's pre-roll and for a card
// that stops taking writes for a while. Where the memory for it cannot be
// had, a shorter one, but never shorter than the minimum.
inline constexpr unsigned kFrameBufferSeconds = 15;
inline constexpr unsigned kFrameBufferMinSeconds = 5;
using BufferCreateFn = int (*)(BB_BUFFER_INST**, unsigned, unsigned);
// Creates the frame buffer for bps bits a second in *out with
// kFrameBufferSeconds of history, or the most below that down to
// kFrameBufferMinSeconds (logged once). The seconds it holds; 0 when none
// could be created (logged; *out untouched).
unsigned capture_buffer_create(BB_BUFFER_INST** out, unsigned bps, BufferCreateFn create = BB_BUFFER_Create);

// Capture start: encoder record, AV-server settings, motion detection set-up,
// frame buffer, the G-sensor and motion threads. 0.
int video_init(MainBB* bb);
// One capture step: the next video frame and, with audio, the next audio
// frame into the frame buffer. 0.
int video_get(MainBB* bb);
void WaitVideoStart();
int GetVideoInterface(unsigned long* pAddr, int* pSize, int* IsKey, unsigned long long* ptime, int IsClean);
int GetAudioInterface(unsigned long* pAddr, int* pSize, unsigned long long* ptime, int IsClean);
// Offset of the first picture slice in the frame; keeps the parameter sets of
// key frames in spspps_info.
std::uint8_t GetHeaderInfo(AV_DATA* data);
// Board wall clock in ms, low 32 bits; the high word goes to timestamp_high32.
std::uint32_t AV_GetTimeStamp();
// Releases both streams and deletes the frame buffer; -1.
int video_close(MainBB* bb);

// After the capture loop: the camera hands each AAC frame over 0.3 to 0.5 s
// after the moment it begins, so the sound of the last moments before the
// stop is still to come. Capture takes the camera's audio (no more video)
// until its sound reaches the end of the last picture it took, no longer
// than kCaptureSoundTailMs, and then ends (capture_end).
void capture_sound_tail();
inline constexpr std::uint32_t kCaptureSoundTailMs = 1000;
// What the sound tail does with an audio frame stamped ts_ms when the last
// picture ends at picture_end_ms (its stamp and one frame period) and an
// AAC frame lasts aac_ms: a frame that begins at or after that end belongs
// to no picture of the file (as at a file boundary, where it would open the
// next file); the frame that reaches the end is the last one.
enum class SoundTailTake { Store, StoreAndEnd, End };
SoundTailTake sound_tail_take(std::uint64_t ts_ms, std::uint64_t picture_end_ms, std::uint64_t aac_ms);
// Capture has ended: nothing more comes into the frame buffer. Also said by
// a shutdown that takes no sound tail.
void capture_end();
// Waits up to ms for capture to end; true when it has. The recording's end
// processing takes the last file's sound from the frame buffer after it.
bool capture_wait_ended(std::uint32_t ms);

// --- the step functions behind the loop -----------------------------------

// The board clock's steps as both streams meet them. The stream that meets a
// step first measures it; the other one, meeting the same step in its own
// stamps, takes the same correction, so that sound stays with its picture.
struct ClockSteps {
  unsigned count = 0;           // steps measured so far
  std::int64_t correction = 0;  // ms added to the camera's stamps after the last one
};

// One stream's timestamp extension state.
struct StreamClock {
  bool first = true;
  std::uint64_t prev = 0;        // the camera's previous low word
  std::uint64_t high32 = 0;      // its current high word
  std::int64_t correction = 0;   // ms added to the camera's stamps: the clock steps taken out
  std::uint64_t last = 0;        // the last stamp handed on
  std::uint32_t interval = 0;    // the stream's frame interval as last seen (ms); 0 while unknown
  unsigned steps = 0;            // clock steps taken out so far
};

// The camera's own 64-bit stamp of the stream's last frame (board clock,
// steps not taken out): what the board clock is compared with.
inline std::uint64_t stream_camera_ms(const StreamClock& c) { return (c.high32 << 32) | c.prev; }

// First frame of a stream: the high word from the wall clock now; the
// correction the other stream already applies, when steps is given.
void stream_clock_start(StreamClock& c, std::uint32_t ts, std::uint64_t now_ms, const ClockSteps* steps = nullptr);
// Every video frame: forward, counter wrap (within kClockJumpMs of 2^32), or
// a step of the board clock (ahead by more than kClockJumpMs, or back), which
// is logged once and taken out of this and every later stamp. steps: shared
// with the audio stream (nullptr: this stream alone).
std::uint64_t video_timestamp(StreamClock& c, std::uint32_t ts, ClockSteps* steps = nullptr);
// Every audio frame: the same rules, and a gap of more than 300 ms logged.
std::uint64_t audio_timestamp(StreamClock& c, std::uint32_t ts, ClockSteps* steps = nullptr);

// When to ask the camera for a stream's next frame. The camera stamps a
// frame with the moment it was due and hands it over a little later (after
// encoding); the next one is due a frame period after the last stamp and is
// handed over with about the same delay. Asking before then costs a server
// round trip for nothing, so capture sleeps until then.
struct FramePacing {
  std::uint64_t period_us = 0;   // the stream's frame period; 0 while unknown
  std::uint64_t last_stamp = 0;  // the last frame's stamp, ms (board clock)
  bool have_last = false;
  // Stamp to hand-over, microseconds; known once a frame was asked for
  // before it was there (only then is the hand-over seen from close by).
  std::uint64_t delay_us = 0;
  bool delay_known = false;
  bool missed = false;  // the frame asked for now was not there at the first ask
};

// Microseconds until the next frame is expected at now_us (board clock);
// 0 when it is due, when too little is known, or when the expectation lies
// more than kFramePacingTrustUs ahead (the board clock was set: the stamps
// tell nothing then).
std::uint64_t frame_pacing_wait_us(const FramePacing& p, std::uint64_t now_us);
// The frame expected was not there at now_us; it is asked for again after
// step_us (0: at an unknown later time). Its hand-over lies later than that.
void frame_pacing_missed(FramePacing& p, std::uint64_t now_us, std::uint64_t step_us);
// A frame stamped stamp_ms was taken. measure_period: the period
// is taken from the stamps (audio) rather than given (video).
void frame_pacing_delivered(FramePacing& p, std::uint64_t stamp_ms, bool measure_period);

// After every frame taken at its first ask the expected hand-over moves this
// much earlier, so that a camera that hands over sooner than before is
// followed; a frame that is then not there yet sets it right again.
inline constexpr std::uint64_t kFramePacingCreepUs = 100;
// The camera hands a frame over well within this after its stamp (audio,
// stamped with the start of its samples, comes a frame length and the
// encoder's look-ahead later: a few hundred ms); an expectation or a miss
// further off means the board clock was set.
inline constexpr std::uint64_t kFramePacingTrustUs = 1000000;
// A picture that was not there when it was expected is asked for again after
// this. Twice the stamps' resolution (whole milliseconds), so that the
// expectation, which is that much uncertain, settles after a miss rather than
// missing again on the next picture.
inline constexpr std::uint64_t kFrameLatePollUs = 2000;

// Capture gives up on a camera that answers but has no new picture for this
// long (CLOSE_AVSERVER_ERR2). Far above any delay of a working camera (a
// frame period, its encoding, a new sequence after a setting: well under a
// second) and below the watchdog, which would otherwise reset the board
// with the recording cut off.
inline constexpr std::uint32_t kNoPictureLimitMs = 10000;

// Capture takes the camera's frames in batches: asleep until about this much
// of them is there, then all of them back to back. The frame buffer holds
// seconds, so a tenth of one costs the recording nothing; a thread woken a
// batch rather than a frame (30 pictures and 8 AAC frames a second) is what
// the board's processor, shared with the camera, is spared.
inline constexpr std::uint64_t kCaptureBatchUs = 100000;
// No batch takes more than this many rounds (a picture and a sound frame
// each): a camera far ahead (after a stall of this thread) is caught up over
// a few batches, and the close and power flags are looked at between them.
inline constexpr unsigned kCaptureBatchMaxFrames = 32;
// How long capture sleeps before its next batch, at now_us: the pictures'
// pace with took_video (the last batch took one), else a whole batch.
std::uint64_t capture_batch_wait_us(const FramePacing& video, std::uint64_t now_us, bool took_video);

// Frames the frame buffer had no room for (the recording side is a whole
// buffer behind: the card has stopped taking writes). Each is given back to
// the camera at once and counted. A gap lasts from the first frame given back
// until a video key frame finds room again: every frame in between is given
// back too, so that no P-frame whose references were dropped is stored, and
// the key frame that ends it is marked (BB_BUFFER::bFollowsGap) for the
// recording thread. A full buffer says nothing about the card: its errors are
// the writers' to find.
struct CaptureGap {
  bool open = false;
  std::uint64_t first_stamp = 0;  // stamp of the first frame given back
  std::uint32_t video = 0;        // frames given back
  std::uint32_t audio = 0;
};

enum class CaptureStore {
  Stored,
  GivenBack,  // no room, or a gap waiting for a key frame
  Skipped,    // nothing to store (a frame of size 0)
};

// Stores one frame in buf, or gives it back. When the frame ends a gap, the
// gap is logged (SD log, or NAND while the card is failing) and gap is reset.
CaptureStore capture_store(BB_BUFFER_INST* buf, CaptureGap& gap, const std::uint8_t* data, unsigned size,
                           std::uint64_t stamp, bool video, bool key);

// What the capture loop has delivered so far, and how many serials it had to
// jump over (frames lost in the server). For diagnostics and tests.
struct CaptureStats {
  std::uint64_t video_frames;
  std::uint64_t audio_frames;
  std::uint64_t video_serials_skipped;
  std::uint64_t audio_serials_skipped;
  // Questions to the camera that found no new frame (asked too early).
  std::uint32_t video_early_asks;
  std::uint32_t audio_early_asks;
  // Frames the frame buffer had no room for, given back to the camera.
  std::uint64_t video_given_back;
  std::uint64_t audio_given_back;
};
CaptureStats capture_stats();
