/*
 * Decides whether a directory may serve as the board root of the host build. check_board_root runs
 * a chain of checks on the given path and stops at the first one that fails, passing the reason
 * back as text. Its last check hands bin/sh to is_board_shell, which searches that file for the
 * text rebuilt by board_shell_signature.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/board_root.h"

namespace platform {

std::string board_shell_signature() {
  // Each byte stored one higher than it is, so the signature is only ever
  // whole in memory, never in this program's file.
  static const char kShifted[] = "ebtidbn.cpbse;!uif!tjnvmbufe!cpbse(t!tifmm";
  std::string s(kShifted);
  for (char& c : s) c = static_cast<char>(c - 1);
  return s;
}

bool is_board_shell(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened or mapped counts as not the shell, so the caller refuses what it
  // cannot inspect.
  if (fd < 0) return false;
  struct stat st {};
  bool found = false;
  // A program file of a sane size; anything else is not our shell.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (256 << 20)) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const std::string sig = board_shell_signature();
      // memmem works by length, so NUL bytes inside the binary do not end the search.
      found = ::memmem(map, size, sig.data(), sig.size()) != nullptr;
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return found;
}

bool check_board_root(const char* value, std::string* resolved, std::string* error) {
  auto refuse = [error](const std::string& why) {
    if (error) *error = "DASHCAM_BOARD_ROOT " + why;
    return false;
  };
  if (value == nullptr || value[0] == '\0') {
    return refuse("is not set: the host build runs only inside a board root laid out by dashcam-sim");
  }
  const std::string shown(value);
  if (value[0] != '/') return refuse("must be an absolute path: " + shown);
  char real[PATH_MAX];
  if (::realpath(value, real) == nullptr) return refuse("cannot be resolved: " + shown + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("is not a directory: " + shown);
  struct stat pc_root {};
  // Comparing device and inode instead of path text also catches a bind mount of / under another
  // name.
  if (::stat("/", &pc_root) == 0 && pc_root.st_dev == st.st_dev && pc_root.st_ino == st.st_ino) {
    return refuse("is the PC's root directory: " + shown);
  }
  const std::string root(real);
  struct stat mark {};
  if (::stat((root + "/" + kBoardMarkFile).c_str(), &mark) != 0 || !S_ISREG(mark.st_mode)) {
    return refuse("is not a board laid out by dashcam-sim (no " + std::string(kBoardMarkFile) + "): " + shown);
  }
  const std::string sh = root + "/bin/sh";
  struct stat sh_st {};
  // lstat does not follow links, so a dangling bin/sh link counts as present and is refused, while
  // a root with no bin/sh passes.
  if (::lstat(sh.c_str(), &sh_st) == 0 && !is_board_shell(sh)) {
    return refuse("holds a bin/sh that is not the board's shell: " + shown);
  }
  if (resolved) *resolved = root;
  return true;
}

}  // namespace platform
