// The frames the server keeps in its frame memory, one ring per stream.
//
// Each stream has a byte area in the shared region and a table of descriptor
// slots; serial s lives in slot s % slots. A new frame is written at the
// stream's write cursor (wrapping to the start of the area), stepping over any
// frame a client holds locked; every unlocked frame whose bytes it covers is
// invalidated. So a serial can be:
//   newer than the newest           -> not yet available (-98)
//   in its slot and still valid     -> lockable
//   gone from its slot or covered   -> overwritten (-99)
//   dropped for lack of room        -> out of memory (-100)
// Locks are counted per serial. A client that dies holding locks must not
// pin the memory for ever, so each stream keeps at most kMaxLocks locked
// frames and forgets the oldest lock beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "avlink/av_msg.h"

namespace avsim {

struct FrameMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t flags = 0;      // 1 = key frame
  std::uint32_t frameType = 0;  // see kFrameType*
  std::uint32_t quality = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t temporalId = 0;
  std::int32_t ref_serial[4] = {0, 0, 0, 0};
};

// frameType values the server reports.
inline constexpr std::uint32_t kFrameTypeKey = 0;    // IDR picture (with SPS and PPS)
inline constexpr std::uint32_t kFrameTypeP = 1;      // P picture
inline constexpr std::uint32_t kFrameTypeAudio = 0;  // one AAC frame

class StreamRing {
 public:
  static constexpr std::size_t kMaxLocks = 8;

  // The area [base, base + len) of the region; region points at byte 0.
  StreamRing(std::uint8_t* region, std::uint32_t base, std::uint32_t len, std::size_t slots, int format);

  // Stores a frame and returns its serial (a serial is used even when the
  // frame had to be dropped).
  std::int32_t publish(const std::uint8_t* data, std::uint32_t size, const FrameMeta& meta);

  // MSG_CMD_LOCK_FRAME: LOCK_OK with *out filled, or a LOCK_* refusal.
  std::int32_t lock(std::int32_t serial, FrameInfo_t* out);
  void unlock(std::int32_t serial);
  // Newest frame (not locked); false when there is none yet.
  bool newest(FrameInfo_t* out) const;
  // Locks the newest key frame: 0, -1 when there is none, -2 when it is gone.
  std::int32_t lock_newest_key(FrameInfo_t* out);

  std::int32_t newest_serial() const { return newest_; }
  std::uint64_t dropped() const { return dropped_; }
  std::size_t locked_count() const { return locks_.size(); }

 private:
  struct Slot {
    std::int32_t serial = -1;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool valid = false;
    bool dropped = false;
    FrameMeta meta;
  };
  struct Lock {
    std::int32_t serial;
    int count;
  };

  void unlock_all_of(std::int32_t serial);
  bool place(std::uint32_t size, std::uint32_t* pos) const;
  void fill(const Slot& s, FrameInfo_t* out) const;

  std::uint8_t* region_;
  std::uint32_t base_;
  std::uint32_t len_;
  int format_;
  std::vector<Slot> slots_;
  std::vector<Lock> locks_;  // oldest first
  std::uint32_t cursor_;
  std::int32_t newest_ = -1;
  std::int32_t newest_key_ = -1;
  std::uint64_t dropped_ = 0;
};

}  // namespace avsim
