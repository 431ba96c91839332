// The recorder's end of the AV-server link: the two queues, the link lock
// that keeps each request and its reply together, every control setter and
// the frame and memory requests, and the audio-service notifications.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "avlink/av_msg.h"

// ---- link state ------------------------------------------------------------
using SemHandl_t = pthread_mutex_t*;

// How long a request waits for the camera program's reply (and the start
// notification for the audio service's answer). The camera answers within
// milliseconds; one that has not answered for this long is not running.
inline constexpr std::uint32_t kAvReplyLimitMs = 3000;
// The watch thread's period: a wait that has lasted kAvReplyLimitMs is
// ended at the next look, so a time-out comes between the limit and the
// limit plus one period.
inline constexpr std::uint32_t kAvWatchPeriodMs = 1000;

// Own process id on the link (1 while not initialised).
extern std::atomic<int> gProcId;
// Command queue (key 0x12345) and audio queue (key 0x31); -1 until opened.
extern std::atomic<int> qid;
extern std::atomic<int> audQid;
// The link lock; null while the link is down.
extern std::atomic<SemHandl_t> hndlVidraDrvSem;
// Set while this link holds the contiguous-memory driver open.
extern std::atomic<bool> gCmemInitialized;

// Opens the queue with this key, creating it (mode 0666) when it does not
// exist yet. Returns the queue id, negative on failure.
int Msg_Init(int msgKey);

int VidraDrvInit(int proc_id);  // 1..20; 0 / -1
int VidraDrvExit();             // 0

// The camera program is taken for gone: a request went without its reply
// for kAvReplyLimitMs (or could not be queued for that long), or it was told
// to quit. From then on every request of this link fails at once, without
// being sent or waited for. VidraDrvInit starts a link afresh.
bool av_link_lost();
// Once the link is up (Init_Interface), a camera lost while running is a
// close reason: CLOSE_AVSERVER_ERR2 is raised unless another reason came
// first. Before (the start-up's own requests) the caller's failure path
// decides; after SendQuitCmd a silent camera is expected and raises nothing.
void av_link_raise_on_loss(bool raise);

// ---- the link lock -----------------------------------------------------------
SemHandl_t MakeSem();
int SemWait(SemHandl_t hndlSem);
int SemRelease(SemHandl_t hndlSem);
int DestroySem(SemHandl_t hndlSem);

// ---- setters used by the recorder -------------------------------------------
int SetStreamFramerate(std::uint8_t stream, std::int32_t value);
int SetBrightControl(std::int32_t value);
int SetOSDEnable(std::uint8_t value);
int SetTStamp(std::uint8_t value);
int SetSpeedType(std::uint8_t value);
// Text setters read at most max_len bytes of the text (up to its terminator,
// so a fixed field without one can be passed with its size) and cut it to the
// 64 bytes the message has room for.
int SetOsdUserStr(const char* text, std::size_t max_len = MSG_TEXT_MAX);
int SetAvOsdTextEnable(std::int32_t value);
int SetOsdLive(std::uint8_t value);
int SetOsdVoice(std::uint8_t value);
int SetAudioInMute(std::uint8_t value);
int SetDisplayValue(std::uint8_t value);
int EnableMotionDetect(std::uint8_t value);
int VidraSetMotion(const VidraMotionPrm* prm);
int SetSpeedEnable(std::uint8_t value);
int SetSpeedValue(std::int32_t value);

// ---- setters the recorder does not call --------------------------------------
int SetOsdVod(std::uint8_t value);
int SetAudioAlarmFlag(std::uint8_t value);
int SetAudioAlarmValue(std::int32_t value);
int SendForceIFrameMsg(std::uint8_t stream);
int SetClipSnapLocation(std::uint8_t value);
int SetAvOsdLogoEnable(std::int32_t value);
int SetAACBitrate(std::int32_t value);
int SetHistEnable(std::int32_t value);
int SetROIConfig(std::int32_t value);
int SetVNFStatus(std::uint8_t stream, std::uint8_t value);
int SetBinningSkip(std::uint8_t value);
int SetPtz(std::int32_t value);
int SetTvSystem(std::uint8_t value);
int Set2APriority(std::uint8_t value);
int SetImage2AType(std::uint8_t value);
int SetOSDWindow(std::uint8_t value);
int SetMirr(std::uint8_t value);
int SetJpgQuality(std::int32_t value);
int SetEncBitrate(std::uint8_t stream, std::int32_t value);
int SetSharpness(std::uint8_t value);
int SetSaturation(std::uint8_t value);
int SetContrast(std::uint8_t value);
int SetBrightness(std::uint8_t value);
int SetBacklight(std::uint8_t value);
int SetWhiteBalance(std::uint8_t value);
int SetDayNight(std::uint8_t value);
int SetDynRangePrmMsg(const DynRangePrm* prm);
int SetClipSnapName(const char* text, std::size_t max_len = MSG_TEXT_MAX);
int SetAvOsdText(const char* text, std::size_t max_len = MSG_TEXT_MAX);
int SetCodecAdvPrmMsg(std::uint8_t stream, const CodecAdvPrm* prm);
int SetCodecROIMsg(std::uint8_t stream, const CodecROIPrm* prm);
int SetOSDPrmMsg(std::uint8_t stream, const OSDPrm* prm);
int SetDateTimeFormat(const DateTimePrm* prm);
int SendFaceDetectMsg(const FaceDetectParam* prm);
// Sends, then takes every reply already waiting without blocking: the last
// reply's ret, or the negative receive result when none was waiting.
int VidraPollingMsg();

// ---- frame and memory requests -----------------------------------------------
// Physical address and size of the frame memory; addr 0 when refused.
// The frame memory's place. A camera program still starting answers it late:
// the start-up's request waits longer than the usual limit (never less).
MSG_MEM GetPhyMem(std::uint32_t reply_limit_ms = kAvReplyLimitMs);
// Newest frame of a stream; serial_no -1 when the server has none.
FrameInfo_t GetCurrentFrame(int fmt);
// Locks frame->serial_no of frame->format and fills in the rest; returns the
// server's lock result.
int LockFrame(FrameInfo_t* frame);
// Releases a frame; no reply is awaited. Always 0. Like every request, it
// waits at most kAvReplyLimitMs for room on a queue the camera no longer
// empties.
int UnlockFrame(const FrameInfo_t* frame);
// The server's media information; also stored into frame->format.
int GetMediaInfo(FrameInfo_t* frame);
// Codec header of a stream: its size (the result) and offset into frame.
int GetVolInfo(FrameInfo_t* frame, int fmt);
// Waits for the next frame of a stream; as GetCurrentFrame.
FrameInfo_t WaitNewFrame(int fmt);
// Locks the newest key frame; the result is its serial, -1 or -2 on refusal.
int LockMpeg4IFrame(FrameInfo_t* frame, int fmt);
// Tells the server to end; no reply is awaited. Nothing more is asked of it
// afterwards (see av_link_lost).
int SendQuitCmd();

// ---- audio-service notifications ---------------------------------------------
// 0 once the audio service answered; -1 when it did not within
// kAvReplyLimitMs (logged once; the camera link is not affected).
int AudioNotifyAVServerStart();
int AudioNotifyAVServerEnd();
