/*
 * Recreates the card's folder tree and opens files in it: card_open turns to card_folders_make
 * only when an open that may create a file finds its path missing.
 */
#include "core/card_folders.h"

#include <fcntl.h>

#include <cerrno>

#include "core/log.h"
#include "platform/platform.h"

namespace {

constexpr const char* kCardMount = "/mnt/mmc";
// Parents first.
constexpr const char* kFolders[] = {"/mnt/mmc/Torvanix", "/mnt/mmc/Torvanix/Record", "/mnt/mmc/Torvanix/System",
                                    "/mnt/mmc/Torvanix/Config"};

}  // namespace

int card_folders_make(std::string* made) {
  if (!platform::is_mounted(kCardMount)) return -1;
  int count = 0;
  for (const char* folder : kFolders) {
    if (platform::mkdir(folder, 0755) == 0) {
      ++count;
      if (made != nullptr) {
        // sizeof counts the closing null too, so 9 characters are skipped and
        // "/mnt/mmc/Torvanix/Record" is reported as "Torvanix/Record".
        if (!made->empty()) made->push_back(' ');
        *made += folder + sizeof "/mnt/mmc";
      }
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return count;
}

int card_open(const char* logical, int flags, mode_t mode) {
  const int fd = platform::open(logical, flags, mode);
  if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0) return fd;
  std::string made;
  // With nothing made, a second open would meet the same missing path. errno is set again because
  // mkdir may have changed it.
  if (card_folders_make(&made) <= 0) {
    errno = ENOENT;
    return -1;
  }
  log_card("[%s:%d] card folders made again: %s\n", __func__, 1, made.c_str());
  return platform::open(logical, flags, mode);
}
