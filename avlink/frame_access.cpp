#include "avlink/frame_access.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "avlink/av_link.h"
#include "platform/cmem.h"
#include "platform/platform.h"

// Set together by func_get_mem and cleared together by VidraInterfaceExit. A null virptr makes
// GetAVData refuse every operation.
unsigned char* virptr = nullptr;
std::size_t gMemSize = 0;
// One buffer per video stream, so reading one stream's header leaves the other's intact. Callers
// receive a pointer to the buffer itself, and the next request for that stream overwrites it.
unsigned char VolInfo[VOL_INFO_SIZE];
unsigned char VolInfo_cif[VOL_INFO_SIZE];

namespace {

// Which serial argument an operation accepts. MinusOne is for operations where the server picks
// the frame.
enum class Serial { NonNegative, MinusOne, Any };

// Descriptors come from another program: a frame is only handed on when it
// lies wholly inside the mapped region.
bool in_region(std::uint32_t offset, std::uint32_t size) {
  // The sum is widened to 64 bits because a 32-bit one could wrap: offset 0xFFFFFFF0 plus size
  // 0x20 would become 0x10 and pass, while here it is 0x100000010 and fails.
  return static_cast<std::uint64_t>(offset) + size <= gMemSize;
}

// Which descriptor fields an operation fills in.
enum Fill : unsigned {
  F_SERIAL = 1u << 0,
  F_SIZE = 1u << 1,
  F_WH = 1u << 2,
  F_QUALITY = 1u << 3,
  F_FLAGS = 1u << 4,
  F_FRAMETYPE = 1u << 5,
  F_TIMESTAMP = 1u << 6,
  F_TEMPORAL = 1u << 7,
  F_REF = 1u << 8,
  // Bits 0 to 8, that is, all nine flags above; a new flag means widening this mask too.
  F_ALL = 0x1FF,
};

// Fields not selected keep whatever the caller's record held before. The data pointer is never set
// here; the lock helpers do that themselves.
void fill(AV_DATA* out, const FrameInfo_t& f, unsigned what) {
  if (what & F_SERIAL) out->serial = static_cast<std::uint32_t>(f.serial_no);
  if (what & F_SIZE) out->size = f.size;
  if (what & F_WH) {
    out->width = f.width;
    out->height = f.height;
  }
  if (what & F_QUALITY) out->quality = f.quality;
  if (what & F_FLAGS) out->flags = f.flags;
  if (what & F_FRAMETYPE) out->frameType = f.frameType;
  if (what & F_TIMESTAMP) out->timestamp = f.timestamp;
  if (what & F_TEMPORAL) out->temporalId = f.temporalId;
  if (what & F_REF) std::memcpy(out->ref_serial, f.ref_serial, sizeof out->ref_serial);
}

// The caller's view of a refused video lock.
int map_video_lock(int ret, int serial) {
  switch (ret) {
    // The only refusal that prints nothing, since a reader that has caught up with the server
    // meets it in normal running.
    case LOCK_NOT_YET:
      return RET_NO_VALID_DATA;
    case LOCK_OVERWRITTEN:
      std::fprintf(stderr, "RET_OVERWRTE\n");
      return RET_OVERWRTE;
    case LOCK_NO_MEMORY:
      std::fprintf(stderr, "RET_NO_MEM\n");
      return RET_NO_MEM;
    case LOCK_INVALID:
      std::fprintf(stderr, "RET_ERROR_OP: serial: %d\n", serial);
      return RET_ERROR_OP;
    default:
      std::fprintf(stderr, "RET_UNKNOWN_ERROR\n");
      return RET_UNKNOWN_ERROR;
  }
}

// Audio: only "not yet" is told apart (-1); the rest are other negative codes.
int map_audio_lock(int ret) {
  switch (ret) {
    case LOCK_NOT_YET:
      return RET_NO_VALID_DATA;
    case LOCK_OVERWRITTEN:
      return RET_OVERWRTE;
    case LOCK_NO_MEMORY:
      return RET_NO_MEM;
    case LOCK_INVALID:
      return RET_ERROR_OP;
    default:
      return RET_UNKNOWN_ERROR;
  }
}

// A locked frame whose descriptor points outside the region is given back
// and reported as a failed lock, so nothing is read from where it points.
int refuse_bad_descriptor(const FrameInfo_t& f, int serial) {
  UnlockFrame(&f);
  std::fprintf(stderr, "RET_ERROR_OP: serial: %d: frame outside the frame memory (offset %u, size %u)\n", serial,
               f.offset, f.size);
  return RET_ERROR_OP;
}

// The descriptor carries the request out and the answer back: serial and format go in, LockFrame
// supplies the rest. On any failure the caller's record is left untouched.
int lock_frame(int fmt, int serial, AV_DATA* out, unsigned what, bool audio) {
  FrameInfo_t f{};
  f.serial_no = serial;
  f.format = fmt;
  const int ret = LockFrame(&f);
  if (ret != LOCK_OK) return audio ? map_audio_lock(ret) : map_video_lock(ret, serial);
  if (!in_region(f.offset, f.size)) return refuse_bad_descriptor(f, serial);
  // The serial is masked out and written from the argument instead, so the record holds the number
  // the caller must pass to unlock.
  fill(out, f, what & ~F_SERIAL);
  out->serial = static_cast<std::uint32_t>(serial);
  // Points into the shared mapping, so it may be read only while the lock is held and the region
  // stays mapped.
  out->ptr = virptr + f.offset;
  return 0;
}

int unlock_frame(int fmt, int serial) {
  FrameInfo_t f{};
  f.serial_no = serial;
  f.format = fmt;
  UnlockFrame(&f);
  return 0;
}

// The caller does not know the serial beforehand; it has to take it from the filled record for the
// later unlock. A result of -1 means no key frame, and other negative values are reported as lack
// of memory.
int lock_newest_iframe(int fmt, AV_DATA* out) {
  FrameInfo_t f{};
  const int serial = LockMpeg4IFrame(&f, fmt);
  if (serial == -1) return RET_NO_VALID_DATA;
  if (serial < 0) return RET_NO_MEM;
  if (!in_region(f.offset, f.size)) return refuse_bad_descriptor(f, serial);
  fill(out, f, F_ALL);
  out->ptr = virptr + f.offset;
  return 0;
}

int codec_header(int fmt, unsigned char* copy, AV_DATA* out) {
  FrameInfo_t f{};
  const int size = GetVolInfo(&f, fmt);
  if (size < 0) return RET_NO_VALID_DATA;
  std::uint32_t len = static_cast<std::uint32_t>(size);
  // Clipped before the region check, so exactly the bytes to be copied are checked and the static
  // buffer cannot overflow.
  if (len > VOL_INFO_SIZE) len = VOL_INFO_SIZE;
  if (len > 0) {
    if (!in_region(f.offset, len)) {
      std::fprintf(stderr, "RET_ERROR_OP: codec header outside the frame memory (offset %u, size %u)\n", f.offset,
                   len);
      out->size = 0;
      return RET_NO_VALID_DATA;
    }
    std::memcpy(copy, virptr + f.offset, len);
  }
  // An empty header also succeeds, with size 0 and a pointer to a buffer that may still hold
  // earlier bytes, so callers must go by the size.
  out->size = len;
  out->ptr = copy;
  return 0;
}

// Only describes a frame: no lock is taken and the data pointer is not set. To read the data, the
// caller follows up with a lock operation on the serial returned here.
int current_frame(FrameInfo_t f, AV_DATA* out, unsigned what) {
  if (f.serial_no < 0) return RET_NO_VALID_DATA;
  fill(out, f, what);
  return 0;
}

bool serial_ok(Serial rule, int serial) {
  switch (rule) {
    case Serial::NonNegative:
      return serial >= 0;
    case Serial::MinusOne:
      return serial == -1;
    case Serial::Any:
      return true;
  }
  return false;
}

}  // namespace

namespace {
int map_frame_memory(std::uint32_t reply_limit_ms);
}  // namespace

int Init_Interface(int Msg_id, std::uint32_t reply_limit_ms) {
  if (VidraDrvInit(Msg_id) < 0) {
    log_write(LogDest::SD, "ERROR : %s %d\n", "Init_Interface", 1);
    platform::sync_fs();
    return -1;
  }
  if (map_frame_memory(reply_limit_ms) < 0) {
    VidraDrvExit();
    log_write(LogDest::SD, "ERROR : %s %d\n", "Init_Interface", 2);
    platform::sync_fs();
    return -1;
  }
  // The camera answered: from now on its silence ends the run.
  av_link_raise_on_loss(true);
  return 0;
}

int func_get_mem(void* /*pdata*/) { return map_frame_memory(kAvReplyLimitMs); }

namespace {
int map_frame_memory(std::uint32_t reply_limit_ms) {
  const MSG_MEM mem = GetPhyMem(reply_limit_ms);
  if (mem.addr == 0) {
    std::fprintf(stderr, "Error: Memory return Invalid\n");
    return -1;
  }
  if (virptr != nullptr) {
    std::fprintf(stderr, "Warning: Memory map have been done before\n");
    return 0;
  }
  if (!gCmemInitialized.load()) {
    std::fprintf(stderr, "allocPool: You must initialize CMEM before making API calls.\n");
    return -1;
  }
  void* p = CMEM_map(mem.addr, mem.size);
  if (p == nullptr) {
    std::fprintf(stderr, "allocPool: Failed to mmap buffer at physical address %#lx\n",
                 static_cast<unsigned long>(mem.addr));
    virptr = nullptr;
    return -1;
  }
  virptr = static_cast<unsigned char*>(p);
  gMemSize = mem.size;
  return 0;
}
}  // namespace

int VidraInterfaceExit() {
  if (gMemSize == 0 || virptr == nullptr) {
    std::fprintf(stderr, "Error: Maping size is zero!!\n");
  } else {
    // Unmapped before VidraDrvExit, while the link still holds the memory driver. Frame pointers
    // handed out earlier become invalid here.
    CMEM_unmap(virptr, gMemSize);
  }
  virptr = nullptr;
  gMemSize = 0;
  return VidraDrvExit();
}

int GetAVData(unsigned int field, int serial, AV_DATA* ptr) {
  // Comes before every other check, so even the no-op codes fail until the memory is mapped.
  if (virptr == nullptr) return RET_ERROR_OP;

  Serial rule;
  switch (field) {
    case AV_OP_LOCK_MJPEG:
    case AV_OP_UNLOCK_MJPEG:
    case AV_OP_LOCK_AUDIO:
    case AV_OP_UNLOCK_AUDIO:
    case AV_OP_LOCK_VIDEO:
    case AV_OP_UNLOCK_VIDEO:
    case AV_OP_LOCK_VIDEO2:
    case AV_OP_UNLOCK_VIDEO2:
      rule = Serial::NonNegative;
      break;
    case AV_OP_CUR_MJPEG:
    case AV_OP_CUR_VIDEO:
    case AV_OP_CUR_AUDIO:
    case AV_OP_WAIT_MJPEG:
    case AV_OP_WAIT_VIDEO:
    case AV_OP_WAIT_VIDEO_ALT:
    case AV_OP_CUR_VIDEO2:
    case AV_OP_WAIT_AUDIO:
      rule = Serial::MinusOne;
      break;
    case AV_OP_GET_VIDEO_HEADER:
    case AV_OP_NOP:
    case AV_OP_LOCK_VIDEO_IFRAME:
    case AV_OP_GET_VIDEO2_HEADER:
    case AV_OP_NOP2:
    case AV_OP_LOCK_VIDEO2_IFRAME:
    case AV_OP_MEDIA_INFO:
      rule = Serial::Any;
      break;
    default:
      return RET_INVALID_COMMAND;
  }
  // Stops a bad serial before any message is sent: AV_OP_LOCK_VIDEO with -1, or AV_OP_CUR_VIDEO
  // with 5, ends here.
  if (!serial_ok(rule, serial)) return RET_INVALID_PRM;
  if (field == AV_OP_NOP || field == AV_OP_NOP2) return 0;
  // Applies to the unlock operations too, although they write nothing to the record.
  if (ptr == nullptr) return RET_INVALID_PRM;

  constexpr unsigned kCurBase = F_SERIAL | F_SIZE | F_WH;
  switch (field) {
    case AV_OP_LOCK_MJPEG:
      // The mask works out as 0x1FF less 0x20 and 0x80, or 0x15F; frameType and temporalId keep
      // the caller's old values.
      return lock_frame(FMT_MJPEG, serial, ptr, F_ALL & ~(F_FRAMETYPE | F_TEMPORAL), false);
    case AV_OP_UNLOCK_MJPEG:
      return unlock_frame(FMT_MJPEG, serial);
    case AV_OP_LOCK_AUDIO:
      return lock_frame(FMT_AUDIO, serial, ptr, F_ALL & ~F_FRAMETYPE, true);
    case AV_OP_UNLOCK_AUDIO:
      return unlock_frame(FMT_AUDIO, serial);
    case AV_OP_GET_VIDEO_HEADER:
      return codec_header(FMT_MPEG4, VolInfo, ptr);
    case AV_OP_LOCK_VIDEO:
      return lock_frame(FMT_MPEG4, serial, ptr, F_ALL, false);
    case AV_OP_LOCK_VIDEO_IFRAME:
      return lock_newest_iframe(FMT_MPEG4, ptr);
    case AV_OP_UNLOCK_VIDEO:
      return unlock_frame(FMT_MPEG4, serial);
    case AV_OP_CUR_MJPEG:
      return current_frame(GetCurrentFrame(FMT_MJPEG), ptr, kCurBase | F_TIMESTAMP | F_REF);
    case AV_OP_CUR_VIDEO:
      return current_frame(GetCurrentFrame(FMT_MPEG4), ptr, kCurBase | F_FLAGS | F_TIMESTAMP | F_TEMPORAL | F_REF);
    case AV_OP_CUR_AUDIO:
      return current_frame(GetCurrentFrame(FMT_AUDIO), ptr, kCurBase | F_TIMESTAMP | F_TEMPORAL | F_REF);
    case AV_OP_WAIT_MJPEG:
      // The wait operations fill fewer fields than the current-frame ones: timestamp and
      // ref_serial are left as they were.
      return current_frame(WaitNewFrame(FMT_MJPEG), ptr, kCurBase);
    case AV_OP_WAIT_VIDEO:
    case AV_OP_WAIT_VIDEO_ALT:
      return current_frame(WaitNewFrame(FMT_MPEG4), ptr, kCurBase | F_FLAGS | F_TEMPORAL);
    case AV_OP_GET_VIDEO2_HEADER:
      return codec_header(FMT_MPEG4_EXT, VolInfo_cif, ptr);
    case AV_OP_LOCK_VIDEO2:
      return lock_frame(FMT_MPEG4_EXT, serial, ptr, F_ALL, false);
    case AV_OP_LOCK_VIDEO2_IFRAME:
      return lock_newest_iframe(FMT_MPEG4_EXT, ptr);
    case AV_OP_UNLOCK_VIDEO2:
      return unlock_frame(FMT_MPEG4_EXT, serial);
    case AV_OP_CUR_VIDEO2:
      return current_frame(GetCurrentFrame(FMT_MPEG4_EXT), ptr,
                           kCurBase | F_FLAGS | F_TIMESTAMP | F_TEMPORAL | F_REF);
    case AV_OP_WAIT_AUDIO:
      return current_frame(WaitNewFrame(FMT_AUDIO), ptr, kCurBase);
    case AV_OP_MEDIA_INFO: {
      FrameInfo_t f{};
      // The media information travels in the flags field; nothing else in the record changes.
      ptr->flags = static_cast<std::uint32_t>(GetMediaInfo(&f));
      return 0;
    }
    // The first switch already rejects unknown codes, so a new operation must be added to both
    // switches.
    default:
      return RET_INVALID_COMMAND;
  }
}
