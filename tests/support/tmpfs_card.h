// A real, small card for tests: a tmpfs of a given size mounted as the
// board's card (<root>/mnt/mmc) in a private mount namespace of the calling
// thread, so that statvfs sees it fill up and a remount acts on a real mount.
// Nothing is visible outside this thread's namespace; the mount goes with the
// object. Where the machine does not allow mounts, mounted() is false and
// why_not() says why (tests skip).
#pragma once

#include <cstddef>
#include <string>

#include "support/temp_board.h"

namespace testing_support {

class TmpfsCard {
 public:
  TmpfsCard(const TempBoard& board, std::size_t bytes);
  ~TmpfsCard();
  TmpfsCard(const TmpfsCard&) = delete;
  TmpfsCard& operator=(const TmpfsCard&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // Turns the card read-only or writable (as the kernel does after an error);
  // false with errno when the kernel refuses (files open for writing).
  bool set_readonly(bool ro);
  bool readonly() const;

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testing_support
