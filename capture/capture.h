// The capture loop: every encoded frame moves from the AV server's memory
// into the frame buffer with a 64-bit timestamp.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/main_bb.h"
#include "avlink/frame_access.h"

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

// Capture start: encoder record, AV-server settings, motion detection set-up,
// frame buffer, the G-sensor and motion threads. 0.
int video_init(MainBB* bb);
// One capture step; 0, -1 after raising CLOSE_TOOFAST, or the error number
// after raising CLOSE_SDEIO / CLOSE_CHECKSD.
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
// until it has a frame stamped at or after the last picture it took, no
// longer than kCaptureSoundTailMs, and then ends (capture_end).
void capture_sound_tail();
inline constexpr std::uint32_t kCaptureSoundTailMs = 1000;
// Capture has ended: nothing more comes into the frame buffer. Also said by
// a shutdown that takes no sound tail.
void capture_end();
// Waits up to ms for capture to end; true when it has. The recording's end
// processing takes the last file's sound from the frame buffer after it.
bool capture_wait_ended(std::uint32_t ms);

// --- the step functions behind the loop -----------------------------------

// One stream's timestamp extension state.
struct StreamClock {
  bool first = true;
  std::uint64_t prev = 0;    // previous low word
  std::uint64_t high32 = 0;  // current high word
};

// First frame of a stream: the high word from the wall clock now.
void stream_clock_start(StreamClock& c, std::uint32_t ts, std::uint64_t now_ms);
// Every video frame: forward, forward jump, counter wrap, backward step.
std::uint64_t video_timestamp(StreamClock& c, std::uint32_t ts);
// Every audio frame after the first: any step back counts as a wrap.
std::uint64_t audio_timestamp(StreamClock& c, std::uint32_t ts);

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

// The starvation rule once a stream's node counter has passed 600: logs,
// raises the close reason for the error number, returns the step's result.
int capture_starvation(bool video, int counter, int err, unsigned size);

inline constexpr int kCaptureStarvationLimit = 600;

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
};
CaptureStats capture_stats();
