/*
 * Places frames in a circular byte area and hands out descriptions of them by serial. publish()
 * takes the next serial, forgets the lock of the frame leaving that slot, asks place() for room
 * clear of locked frames and invalidates the frames it overwrites. lock() judges a serial by
 * newest_ and its slot, and records the lock that later place() calls step around. No mutex is
 * taken here, so callers on several threads must serialise their calls.
 */
#include "sim/av_server/frame_store.h"

#include <algorithm>
#include <cstring>

namespace avsim {
namespace {
constexpr std::uint32_t kAlign = 32;

// Works because kAlign is a power of two: 33 becomes 64, 64 stays.
std::uint32_t align_up(std::uint32_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  // Ranges are half open, so a frame may start right where another ends.
  return a < b + blen && b < a + alen;
}
}  // namespace

StreamRing::StreamRing(std::uint8_t* region, std::uint32_t base, std::uint32_t len, std::size_t slots, int format)
    : region_(region), base_(base), len_(len), format_(format), slots_(std::max<std::size_t>(slots, 2)), cursor_(base) {}

// First position at or after the cursor (wrapping once) where size bytes fit
// without touching a locked frame.
bool StreamRing::place(std::uint32_t size, std::uint32_t* pos) const {
  if (size > len_) return false;
  std::uint32_t p = cursor_;
  bool wrapped = false;
  // Each locked frame can push the position on once per pass, and there are at most two passes, so
  // with 8 locks 20 rounds are enough.
  for (std::size_t guard = 0; guard < 2 * kMaxLocks + 4; ++guard) {
    // A frame is never split across the end of the area.
    if (p + size > base_ + len_) {
      if (wrapped) return false;
      p = base_;
      wrapped = true;
    }
    const Slot* hit = nullptr;
    for (const Lock& l : locks_) {
      const Slot& s = slots_[static_cast<std::size_t>(l.serial) % slots_.size()];
      if (s.serial == l.serial && s.valid && overlaps(p, size, s.offset, s.size)) {
        hit = &s;
        break;
      }
    }
    if (hit == nullptr) {
      *pos = p;
      return true;
    }
    p = align_up(hit->offset + hit->size);
  }
  return false;
}

std::int32_t StreamRing::publish(const std::uint8_t* data, std::uint32_t size, const FrameMeta& meta) {
  const std::int32_t serial = newest_ + 1;
  Slot& slot = slots_[static_cast<std::size_t>(serial) % slots_.size()];
  // The frame leaving this slot cannot be reached any more: forget its lock.
  if (slot.serial >= 0) unlock_all_of(slot.serial);

  std::uint32_t pos = 0;
  const bool ok = place(size, &pos);
  if (ok) {
    // place() kept clear of locked frames, so only unlocked ones lose their bytes here.
    for (Slot& s : slots_) {
      if (s.valid && overlaps(pos, size, s.offset, s.size)) s.valid = false;
    }
    if (size > 0) std::memcpy(region_ + pos, data, size);
    cursor_ = align_up(pos + size);
    if (cursor_ >= base_ + len_) cursor_ = base_;
  } else {
    ++dropped_;
  }
  // A dropped frame still fills its slot, which lets lock() answer LOCK_NO_MEMORY until the slot
  // is reused.
  slot.serial = serial;
  slot.offset = ok ? pos : 0;
  slot.size = ok ? size : 0;
  slot.valid = ok;
  slot.dropped = !ok;
  slot.meta = meta;
  newest_ = serial;
  // A dropped key frame leaves newest_key_ on the one before it.
  if (ok && (meta.flags & 1u)) newest_key_ = serial;
  return serial;
}

void StreamRing::unlock_all_of(std::int32_t serial) {
  locks_.erase(std::remove_if(locks_.begin(), locks_.end(), [serial](const Lock& l) { return l.serial == serial; }),
               locks_.end());
}

void StreamRing::fill(const Slot& s, FrameInfo_t* out) const {
  out->offset = s.offset;
  out->serial_no = s.serial;
  out->size = s.size;
  out->width = s.meta.width;
  out->height = s.meta.height;
  out->format = format_;
  out->frameType = s.meta.frameType;
  out->quality = s.meta.quality;
  out->flags = s.meta.flags;
  out->timestamp = s.meta.timestamp;
  out->temporalId = s.meta.temporalId;
  std::memcpy(out->ref_serial, s.meta.ref_serial, sizeof out->ref_serial);
}

std::int32_t StreamRing::lock(std::int32_t serial, FrameInfo_t* out) {
  if (serial < 0) return LOCK_INVALID;
  if (serial > newest_) return LOCK_NOT_YET;
  const Slot& s = slots_[static_cast<std::size_t>(serial) % slots_.size()];
  // With 4 slots, serials 1 and 5 share slot 1, so once 5 is published a request for 1 ends here.
  if (s.serial != serial) return LOCK_OVERWRITTEN;
  if (s.dropped) return LOCK_NO_MEMORY;
  if (!s.valid) return LOCK_OVERWRITTEN;
  auto it = std::find_if(locks_.begin(), locks_.end(), [serial](const Lock& l) { return l.serial == serial; });
  if (it != locks_.end()) {
    ++it->count;
  } else {
    // The front is the frame first locked longest ago; locking it again raises its count but does
    // not move it back.
    if (locks_.size() >= kMaxLocks) locks_.erase(locks_.begin());
    locks_.push_back(Lock{serial, 1});
  }
  fill(s, out);
  return LOCK_OK;
}

void StreamRing::unlock(std::int32_t serial) {
  auto it = std::find_if(locks_.begin(), locks_.end(), [serial](const Lock& l) { return l.serial == serial; });
  if (it == locks_.end()) return;
  if (--it->count <= 0) locks_.erase(it);
}

// If the newest frame was dropped this still returns true, with offset and size 0.
bool StreamRing::newest(FrameInfo_t* out) const {
  if (newest_ < 0) return false;
  fill(slots_[static_cast<std::size_t>(newest_) % slots_.size()], out);
  return true;
}

std::int32_t StreamRing::lock_newest_key(FrameInfo_t* out) {
  if (newest_key_ < 0) return -1;
  return lock(newest_key_, out) == LOCK_OK ? 0 : -2;
}

}  // namespace avsim
