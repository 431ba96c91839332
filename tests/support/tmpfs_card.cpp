/*
 * Mounts a size-limited tmpfs over the board's card folder, inside a mount namespace that belongs
 * to the calling thread. The namespace is entered once per thread and kept; the mount itself lasts
 * as long as the object. Create, use and destroy a card on the same thread, and destroy it before
 * its board, whose destructor deletes the tree underneath.
 */
#include "support/tmpfs_card.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace testing_support {

namespace {

// Once per thread: a mount namespace of its own, private all the way down so
// that no mount reaches the machine's namespace.
bool enter_private_namespace(std::string* why) {
  // unshare acts on the calling thread alone, so the outcome is remembered per thread. A refusal
  // is not tried again; later cards get the same reason.
  thread_local int state = 0;  // 0 not tried, 1 in, -1 refused
  thread_local std::string reason;
  if (state == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("no private mount namespace: ") + std::strerror(errno);
      state = -1;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("mounts cannot be made private: ") + std::strerror(errno);
      state = -1;
    } else {
      state = 1;
    }
  }
  if (state < 0) *why = reason;
  return state > 0;
}

}  // namespace

TmpfsCard::TmpfsCard(const TempBoard& board, std::size_t bytes) : dir_(board.path("/mnt/mmc")) {
  if (!enter_private_namespace(&why_not_)) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("test-card", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_not_ = std::string("cannot mount a tmpfs card: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // The new mount is empty and hides what lay below it, so the card's folders are made again on
  // it.
  for (const char* d : {"/Torvanix/Config", "/Torvanix/Record", "/Torvanix/System"}) {
    std::filesystem::create_directories(dir_ + d, ec);
  }
}

TmpfsCard::~TmpfsCard() {
  // A detached unmount succeeds even while files on the card are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

bool TmpfsCard::set_readonly(bool ro) {
  // A remount replaces the mount's flags, so nosuid and nodev are repeated here to keep them.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (ro ? MS_RDONLY : 0);
  return ::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
}

bool TmpfsCard::readonly() const {
  struct statvfs v {};
  return ::statvfs(dir_.c_str(), &v) == 0 && (v.f_flag & ST_RDONLY) != 0;
}

}  // namespace testing_support
