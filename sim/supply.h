// The car's supply as the board sees it (pin 26), with short dips, and the
// unit's own power reserve once the supply has gone.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Supply {
 public:
  Supply(std::string root, std::uint64_t holdup_ms) : root_(std::move(root)), holdup_ms_(holdup_ms) {}

  // Supply on or off from now (writes pin 26). Ends a dip in progress.
  void set(bool on, std::uint64_t now_ms);
  // Off now and on again after d_ms (a crank, a loose plug).
  void dip(std::uint64_t now_ms, std::uint64_t d_ms);
  // Ends a dip that is over; true when the supply has just come back.
  bool step(std::uint64_t now_ms);

  bool present() const { return gone_at_ms_ == 0; }
  // The supply has been gone for the whole hold-up: a unit that still holds
  // its power has run out of reserve. A moment before the supply went (a
  // clock reading taken earlier) has spent nothing.
  bool reserve_spent(std::uint64_t now_ms) const {
    return gone_at_ms_ != 0 && now_ms >= gone_at_ms_ && now_ms - gone_at_ms_ >= holdup_ms_;
  }

 private:
  std::string root_;
  std::uint64_t holdup_ms_;
  std::uint64_t gone_at_ms_ = 0;  // when the supply went, 0 while present
  std::uint64_t dip_ends_ms_ = 0;  // 0: no dip in progress
};

// Tells the recorder's card (sys/card_stall) to stop taking writes until
// mono_end_ms on the monotonic clock. False when the board has no stall word.
bool stall_card(const std::string& root, std::uint64_t mono_end_ms);

}  // namespace sim
