// Access to the AV server's frame memory: the region is mapped once at
// start-up, and GetAVData hands out frame descriptors that point into it
// while the frames are locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avlink/av_link.h"

struct AV_DATA {
  std::uint32_t serial;
  std::uint32_t size;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t quality;
  std::uint32_t flags;  // 1 = key frame of the main video stream
  std::uint32_t frameType;
  std::uint32_t timestamp;  // milliseconds modulo 2^32
  std::uint32_t temporalId;
  std::int32_t ref_serial[4];  // [3] of a video frame: its audio serial
  unsigned char* ptr;  // frame data in the mapped region, or a header copy
};

// GetAVData operations (the field argument).
enum AV_OP : unsigned {
  AV_OP_LOCK_MJPEG = 1,
  AV_OP_UNLOCK_MJPEG = 3,
  AV_OP_LOCK_AUDIO = 4,
  AV_OP_UNLOCK_AUDIO = 5,
  AV_OP_GET_VIDEO_HEADER = 6,
  AV_OP_NOP = 7,
  AV_OP_LOCK_VIDEO = 8,
  AV_OP_LOCK_VIDEO_IFRAME = 9,
  AV_OP_UNLOCK_VIDEO = 10,
  AV_OP_CUR_MJPEG = 11,
  AV_OP_CUR_VIDEO = 12,
  AV_OP_CUR_AUDIO = 13,
  AV_OP_WAIT_MJPEG = 14,
  AV_OP_WAIT_VIDEO = 15,
  AV_OP_GET_VIDEO2_HEADER = 16,
  AV_OP_NOP2 = 17,
  AV_OP_LOCK_VIDEO2 = 18,
  AV_OP_LOCK_VIDEO2_IFRAME = 19,
  AV_OP_UNLOCK_VIDEO2 = 20,
  AV_OP_CUR_VIDEO2 = 21,
  AV_OP_WAIT_VIDEO_ALT = 22,
  AV_OP_WAIT_AUDIO = 23,
  AV_OP_MEDIA_INFO = 24,
};

// Results of GetAVData besides 0.
inline constexpr int RET_NO_VALID_DATA = -1;      // not produced yet / none
inline constexpr int RET_INVALID_PRM = -100;      // serial refused
inline constexpr int RET_OVERWRTE = -102;         // the frame was overwritten
inline constexpr int RET_NO_MEM = -103;           // server out of memory / no key frame
inline constexpr int RET_ERROR_OP = -104;         // not mapped, invalid, bad descriptor
inline constexpr int RET_INVALID_COMMAND = -200;  // unknown field
inline constexpr int RET_UNKNOWN_ERROR = -400;

inline constexpr std::size_t VOL_INFO_SIZE = 256;

// Start and length of the mapped region (null / 0 until mapped).
extern unsigned char* virptr;
extern std::size_t gMemSize;
// Copies of the codec headers of the two video streams.
extern unsigned char VolInfo[VOL_INFO_SIZE];
extern unsigned char VolInfo_cif[VOL_INFO_SIZE];

// Opens the link with this process id and maps the frame memory. 0 / -1.
// The memory request waits up to reply_limit_ms for the camera program's
// answer (never less than the usual limit): the start-up asks while the
// program is still coming up.
int Init_Interface(int Msg_id, std::uint32_t reply_limit_ms = kAvReplyLimitMs);
// Maps the frame memory; the argument is not used. 0 / -1.
int func_get_mem(void* pdata);
// Unmaps the region and closes the link.
int VidraInterfaceExit();

int GetAVData(unsigned int field, int serial, AV_DATA* ptr);
