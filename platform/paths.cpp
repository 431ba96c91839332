// Path wrappers shared by both builds: they differ only in real_path().
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

int open(const char* logical, int flags, mode_t mode) {
  // O_CLOEXEC is added to the caller's flags so that a program started later does not inherit the
  // descriptor. The string from real_path lives until the full expression ends, long enough for
  // the call.
  return ::open(real_path(logical).c_str(), flags | O_CLOEXEC, mode);
}

std::FILE* fopen(const char* logical, const char* mode) {
  return std::fopen(real_path(logical).c_str(), mode);
}

int stat(const char* logical, struct stat* st) { return ::stat(real_path(logical).c_str(), st); }

int statvfs(const char* logical, struct statvfs* st) {
  return ::statvfs(real_path(logical).c_str(), st);
}

int access(const char* logical, int mode) { return ::access(real_path(logical).c_str(), mode); }

int unlink(const char* logical) { return ::unlink(real_path(logical).c_str()); }

int mkdir(const char* logical, mode_t mode) { return ::mkdir(real_path(logical).c_str(), mode); }

int rename(const char* from_logical, const char* to_logical) {
  // Both names are logical, so both are mapped before the call.
  return std::rename(real_path(from_logical).c_str(), real_path(to_logical).c_str());
}

int utime(const char* logical, std::int64_t atime_s, std::int64_t mtime_s) {
  struct utimbuf ub {};
  // utimbuf holds whole seconds, so the file's times lose any fraction they had.
  ub.actime = static_cast<time_t>(atime_s);
  ub.modtime = static_cast<time_t>(mtime_s);
  return ::utime(real_path(logical).c_str(), &ub);
}

DIR* opendir(const char* logical) { return ::opendir(real_path(logical).c_str()); }

// False for any failure of stat, so a path that cannot be reached looks the same as a missing one.
bool exists(const char* logical) {
  struct stat st {};
  return platform::stat(logical, &st) == 0;
}

}  // namespace platform
