// The wire protocol between the recorder and the AV server: queue keys, the
// 84-byte command message, command codes, lock results and the audio-service
// and motion messages. Shared by the recorder's link layer and by the
// simulated AV server, so it stays header-only.
//
// A message is written down as the 84 bytes a 32-bit board puts on the queue:
// a 4-byte message type followed by the 80-byte payload. On a 64-bit host the
// kernel's message type is a long, so the bytes cannot be handed to msgsnd as
// they are: av_msgsnd/av_msgrcv below move the type into a long and the 80
// payload bytes after it, unchanged. Byte offsets inside the payload are
// therefore the same on both machines (message offset N = payload offset N-4).
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// ---- queue keys -----------------------------------------------------------
inline constexpr key_t MSG_KEY = 0x12345;     // commands to the AV server and replies
inline constexpr key_t AUD_MSG_KEY = 0x31;    // audio-service notifications
inline constexpr key_t MOTION_MSG_KEY = 200;  // motion events from the AV server
inline constexpr key_t OTHER_MSG_KEY = 32554; // created for other processes

// ---- process slots (message types) -----------------------------------------
enum MSG_TYPE : std::int32_t {
  MSG_TYPE_START = 0,
  MSG_TYPE_MSG1 = 1,  // the AV server
  MSG_TYPE_MSG2,
  MSG_TYPE_MSG3,
  MSG_TYPE_MSG4,
  MSG_TYPE_MSG5,
  MSG_TYPE_MSG6,
  MSG_TYPE_MSG7,
  MSG_TYPE_MSG8,
  MSG_TYPE_MSG9,
  MSG_TYPE_MSG10,
  MSG_TYPE_MSG11,
  MSG_TYPE_MSG12,
  MSG_TYPE_MSG13,
  MSG_TYPE_MSG14,
  MSG_TYPE_END = 15,
};

// ---- command codes ---------------------------------------------------------
enum MSG_CMD : std::int32_t {
  MSG_CMD_START = 0,
  MSG_CMD_GET_MEM,
  MSG_CMD_QUIT,
  MSG_CMD_SET_MEM,
  MSG_CMD_PRINT_MEM,
  MSG_CMD_GET_CUR_FRAME,
  MSG_CMD_LOCK_FRAME,
  MSG_CMD_UNLOCK_FRAME,
  MSG_CMD_GET_MEDIA_INFO,
  MSG_CMD_GET_VOL,
  MSG_CMD_GET_NEW_FRAME,  // 10
  MSG_CMD_GET_AND_LOCK_IFRAME,
  MSG_CMD_SET_DAY_NIGHT,
  MSG_CMD_SET_WHITE_BALANCE,
  MSG_CMD_SET_BACKLIGHT,
  MSG_CMD_SET_BRIGHTNESS,
  MSG_CMD_SET_CONTRAST,
  MSG_CMD_SET_SATURATION,
  MSG_CMD_SET_SHARPNESS,
  MSG_CMD_SET_AAC_BITRATE,
  MSG_CMD_SET_BITRATE1,  // 20
  MSG_CMD_SET_BITRATE2,
  MSG_CMD_SET_JPEG_QUALITY,
  MSG_CMD_SET_FDETECT,
  MSG_CMD_SET_MIRROR,
  MSG_CMD_SET_OSDWINDOW,
  MSG_CMD_SET_FRAMERATE1,
  MSG_CMD_SET_FRAMERATE2,
  MSG_CMD_SET_FRAMERATE3,
  MSG_CMD_SWITCH_2A,
  MSG_CMD_TYPE_2A,  // 30
  MSG_CMD_2A_PRIORITY,
  MSG_CMD_SET_TV_SYSTEM,
  MSG_CMD_SET_BINNING_SKIP,
  MSG_CMD_SET_TSTAMP,
  MSG_CMD_SET_DATETIMEPRM,
  MSG_CMD_PTZ,
  MSG_CMD_INIT_PTZ,
  MSG_CMD_SET_MOTION_BLOCK,
  MSG_CMD_SET_MOTION,
  MSG_CMD_SET_MOTION_CENABLE,  // 40
  MSG_CMD_SET_MOTION_LEVEL,
  MSG_CMD_SET_MOTION_CVALUE,
  MSG_CMD_SET_ROICFG,
  MSG_CMD_SET_OSDTEXT_EN,
  MSG_CMD_SET_HIST_EN,
  MSG_CMD_SET_OSDLOGO_EN,
  MSG_CMD_SET_OSDTEXT,
  MSG_CMD_SET_OSDPRM1,
  MSG_CMD_SET_OSDPRM2,
  MSG_CMD_SET_OSDPRM3,  // 50
  MSG_CMD_SET_LOCALDISPLAY,
  MSG_CMD_SET_CLICKNAME,
  MSG_CMD_SET_CLICKSTORAGE,
  MSG_CMD_SET_ROIPRM1,
  MSG_CMD_SET_ROIPRM2,
  MSG_CMD_SET_ROIPRM3,
  MSG_CMD_SET_ADVCODECPRM1,
  MSG_CMD_SET_ADVCODECPRM2,
  MSG_CMD_SET_ADVCODECPRM3,
  MSG_CMD_SET_OSDENABLE,  // 60
  MSG_CMD_SET_IFRAME,
  MSG_CMD_SET_VNFSTATUS1,
  MSG_CMD_SET_VNFSTATUS2,
  MSG_CMD_SET_VNFSTATUS3,
  MSG_CMD_SET_AUDIO_ALARM_LEVEL,
  MSG_CMD_SET_AUDIO_ALARM_FLAG,
  MSG_CMD_SET_DYNRANGE,
  MSG_CMD_POLLING,
  MSG_CMD_SET_SPEED_TYPE,
  MSG_CMD_SET_SPEED_ENABLE,  // 70
  MSG_CMD_SET_SPEED_VALUE,
  MSG_CMD_SET_BRIGHT_CONTROL,
  MSG_CMD_ENABLE_MOTION_DETECT,
  MSG_CMD_SET_LIVE,
  MSG_CMD_SET_OSD_LIVE,
  MSG_CMD_SET_OSD_VOD,
  MSG_CMD_SET_OSD_VOICE,
  MSG_CMD_SET_AUDIOIN_MUTE,
  MSG_CMD_SET_OSD_USERSTR,
  MSG_CMD_END,  // 80: end marker, never sent
};
static_assert(MSG_CMD_GET_NEW_FRAME == 10 && MSG_CMD_SET_BITRATE1 == 20 && MSG_CMD_TYPE_2A == 30 &&
              MSG_CMD_SET_MOTION_CENABLE == 40 && MSG_CMD_SET_OSDPRM3 == 50 && MSG_CMD_SET_OSDENABLE == 60 &&
              MSG_CMD_SET_SPEED_ENABLE == 70 && MSG_CMD_SET_OSD_USERSTR == 79 && MSG_CMD_END == 80,
              "command codes are numbered consecutively");

// ---- stream selectors ------------------------------------------------------
enum FrameFormat_t : std::int32_t {
  FMT_MJPEG = 0,
  FMT_MPEG4 = 1,      // the main video stream (H.264 in this product)
  FMT_MPEG4_EXT = 2,  // second video stream
  FMT_AUDIO = 3,
};

// ---- results of MSG_CMD_LOCK_FRAME ----------------------------------------
inline constexpr std::int32_t LOCK_OK = 0;
inline constexpr std::int32_t LOCK_NOT_YET = -98;       // serial not produced yet
inline constexpr std::int32_t LOCK_OVERWRITTEN = -99;   // frame no longer in memory
inline constexpr std::int32_t LOCK_NO_MEMORY = -100;    // server out of memory
inline constexpr std::int32_t LOCK_INVALID = -101;      // invalid operation or serial

// ---- the command message ---------------------------------------------------
struct MSG_MEM {
  std::uint32_t addr;  // physical address of the frame memory
  std::uint32_t size;
};

struct FrameInfo_t {
  std::uint32_t offset;  // position of the data in the frame memory
  std::int32_t serial_no;
  std::uint32_t size;
  std::uint32_t width;
  std::uint32_t height;
  std::int32_t format;  // FrameFormat_t
  std::uint32_t frameType;
  std::uint32_t quality;
  std::uint32_t flags;  // 1 = key frame of the main video stream
  std::uint32_t timestamp;  // milliseconds modulo 2^32
  std::uint32_t temporalId;
  std::int32_t ref_serial[4];  // [3] of a video frame: its audio serial
};

struct MSG_BUF {
  std::int32_t Des;  // message type: destination
  std::int32_t cmd;
  std::int32_t Src;  // requester's process id = reply type; 0 = no reply
  std::int32_t ret;
  MSG_MEM mem_info;  // also the start of the setters' parameter area
  FrameInfo_t frame_info;
};

static_assert(std::is_standard_layout_v<MSG_BUF> && std::is_trivially_copyable_v<MSG_BUF>);
static_assert(sizeof(FrameInfo_t) == 60);
static_assert(sizeof(MSG_BUF) == 84);
static_assert(offsetof(MSG_BUF, Des) == 0);
static_assert(offsetof(MSG_BUF, cmd) == 4);
static_assert(offsetof(MSG_BUF, Src) == 8);
static_assert(offsetof(MSG_BUF, ret) == 12);
static_assert(offsetof(MSG_BUF, mem_info) == 16);
static_assert(offsetof(MSG_BUF, mem_info) + offsetof(MSG_MEM, size) == 20);
static_assert(offsetof(MSG_BUF, frame_info) == 24);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, offset) == 24);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, serial_no) == 28);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, size) == 32);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, width) == 36);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, height) == 40);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, format) == 44);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, frameType) == 48);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, quality) == 52);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, flags) == 56);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, timestamp) == 60);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, temporalId) == 64);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, ref_serial) == 68);
static_assert(offsetof(MSG_BUF, frame_info) + offsetof(FrameInfo_t, ref_serial) + 3 * 4 == 80);

inline constexpr std::size_t MSG_PAYLOAD_LEN = 80;   // every send and receive
inline constexpr std::size_t MSG_PARAM_OFFSET = 16;  // setters' parameters
inline constexpr std::size_t MSG_PARAM_MAX = sizeof(MSG_BUF) - MSG_PARAM_OFFSET;  // 68
inline constexpr std::size_t MSG_TEXT_OFFSET = 20;   // text setters: length at 16, text here
inline constexpr std::size_t MSG_TEXT_MAX = sizeof(MSG_BUF) - MSG_TEXT_OFFSET;    // 64

// Parameter area access. Copies are clipped to the message so that no caller
// can write or read past its 84 bytes.
inline std::size_t msg_put_param(MSG_BUF* m, std::size_t at, const void* src, std::size_t len) {
  if (at >= sizeof(MSG_BUF)) return 0;
  if (len > sizeof(MSG_BUF) - at) len = sizeof(MSG_BUF) - at;
  std::memcpy(reinterpret_cast<unsigned char*>(m) + at, src, len);
  return len;
}
inline std::size_t msg_get_param(const MSG_BUF& m, std::size_t at, void* dst, std::size_t len) {
  if (at >= sizeof(MSG_BUF)) return 0;
  if (len > sizeof(MSG_BUF) - at) len = sizeof(MSG_BUF) - at;
  std::memcpy(dst, reinterpret_cast<const unsigned char*>(&m) + at, len);
  return len;
}
inline std::uint8_t msg_param_u8(const MSG_BUF& m) {
  std::uint8_t v = 0;
  msg_get_param(m, MSG_PARAM_OFFSET, &v, 1);
  return v;
}
inline std::int32_t msg_param_i32(const MSG_BUF& m) {
  std::int32_t v = 0;
  msg_get_param(m, MSG_PARAM_OFFSET, &v, 4);
  return v;
}

// ---- audio-service notification (queue 0x31) -------------------------------
struct AudMsgBuf_t {
  std::int32_t mtype;
  std::int32_t msg;
  std::int32_t sampleRate;
};
static_assert(sizeof(AudMsgBuf_t) == 12);
inline constexpr std::size_t AUD_MSG_PAYLOAD_LEN = 8;
inline constexpr std::int32_t AUD_MSG_AVSERVER_START = 0x900;
inline constexpr std::int32_t AUD_MSG_AVSERVER_END = 0x901;
inline constexpr std::int32_t AUD_MSG_TYPE_REQUEST = 1;  // to the audio service
inline constexpr std::int32_t AUD_MSG_TYPE_REPLY = 2;    // its answer

// ---- motion message (queue 200) --------------------------------------------
struct MDMsg {
  std::int32_t msgid;  // message type: 8
  std::int32_t data;
  std::int32_t option;
};
static_assert(sizeof(MDMsg) == 12);
inline constexpr std::size_t MD_MSG_PAYLOAD_LEN = 8;
inline constexpr std::int32_t MD_MSG_TYPE_MOTION = 8;

// ---- setters' parameter records --------------------------------------------
struct VidraMotionPrm {
  std::int32_t bMotionEnable;
  std::int32_t bMotionCEnale;
  std::int32_t MotionLevel;
  std::int32_t MotionCValue;
  std::int32_t MotionBlock;
};
static_assert(sizeof(VidraMotionPrm) == 20);

struct DynRangePrm {
  std::int32_t enable;
  std::int32_t mode;
  std::int32_t level;
};

struct CodecAdvPrm {
  std::int32_t ipRatio;
  std::int32_t fIframe;
  std::int32_t qpInit;
  std::int32_t qpMin;
  std::int32_t qpMax;
  std::int32_t meConfig;
  std::int32_t packetSize;
};

struct ROI_Prm {
  std::int32_t startx;
  std::int32_t starty;
  std::int32_t width;
  std::int32_t height;
};

struct CodecROIPrm {
  std::int32_t numROI;
  ROI_Prm roi[3];
};

struct OSDPrm {
  std::int32_t detailedInfo;
  std::int32_t dateEnable;
  std::int32_t timeEnable;
  std::int32_t logoEnable;
  std::int32_t logoPos;
  std::int32_t textEnable;
  std::int32_t textPos;
  char text[40];
};

struct DateTimePrm {
  std::int32_t dateFormat;
  std::int32_t datePos;
  std::int32_t timeFormat;
  std::int32_t timePos;
};

struct FaceDetectParam {
  std::int32_t fdetect;
  std::int32_t startX;
  std::int32_t startY;
  std::int32_t width;
  std::int32_t height;
  std::int32_t fdconflevel;
  std::int32_t fddirection;
  std::int32_t frecog;
  std::int32_t frconflevel;
  std::int32_t frdatabase;
  std::int32_t pmask;
  std::int32_t maskoption;
};

static_assert(sizeof(DynRangePrm) <= MSG_PARAM_MAX && sizeof(CodecAdvPrm) <= MSG_PARAM_MAX &&
              sizeof(CodecROIPrm) <= MSG_PARAM_MAX && sizeof(OSDPrm) <= MSG_PARAM_MAX &&
              sizeof(DateTimePrm) <= MSG_PARAM_MAX && sizeof(FaceDetectParam) <= MSG_PARAM_MAX,
              "parameter records fit the message");

// ---- kernel boundary -------------------------------------------------------
// The kernel's view of one of our messages: a long type and the payload.
struct AvKernelMsg {
  long mtype;
  unsigned char mtext[MSG_PAYLOAD_LEN];
};
// The kernel (and qemu-user, which widens a 32-bit guest's type for a 64-bit
// kernel) takes the payload right after a long; msgsnd sizes count only it.
static_assert(offsetof(AvKernelMsg, mtext) == sizeof(long) && sizeof(long) == sizeof(void*));

// Sends a message written in the board layout (4-byte type, then payload_len
// payload bytes). Retries on EINTR. Returns 0 or -1 (errno set).
template <typename Msg>
int av_msgsnd(int qid, const Msg& m, std::size_t payload_len, int flags) {
  static_assert(std::is_trivially_copyable_v<Msg> && sizeof(Msg) >= 4);
  if (payload_len > sizeof(Msg) - 4 || payload_len > MSG_PAYLOAD_LEN) {
    errno = EINVAL;
    return -1;
  }
  AvKernelMsg k{};
  std::int32_t type = 0;
  std::memcpy(&type, &m, 4);
  k.mtype = type;
  std::memcpy(k.mtext, reinterpret_cast<const unsigned char*>(&m) + 4, payload_len);
  int r;
  do {
    r = ::msgsnd(qid, &k, payload_len, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Receives into the board layout; a shorter message leaves the rest zero and
// a longer one is cut (MSG_NOERROR) so the buffer is never overrun. Returns
// the payload length received or -1 (errno set). With retry_eintr false an
// interrupting signal ends the wait with EINTR.
template <typename Msg>
ssize_t av_msgrcv(int qid, Msg* m, std::size_t payload_len, long type, int flags, bool retry_eintr = true) {
  static_assert(std::is_trivially_copyable_v<Msg> && sizeof(Msg) >= 4);
  if (payload_len > sizeof(Msg) - 4 || payload_len > MSG_PAYLOAD_LEN) {
    errno = EINVAL;
    return -1;
  }
  AvKernelMsg k{};
  ssize_t r;
  do {
    r = ::msgrcv(qid, &k, payload_len, type, flags | MSG_NOERROR);
  } while (r < 0 && errno == EINTR && retry_eintr);
  if (r < 0) return r;
  std::memset(static_cast<void*>(m), 0, sizeof(Msg));
  const std::int32_t t = static_cast<std::int32_t>(k.mtype);
  std::memcpy(static_cast<void*>(m), &t, 4);
  std::memcpy(reinterpret_cast<unsigned char*>(m) + 4, k.mtext, static_cast<std::size_t>(r));
  return r;
}
