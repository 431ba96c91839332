/*
 * Finds the user behind sudo and changes the owner of a directory tree to that user. The walk
 * works on open descriptors, not on rebuilt paths: give_tree opens and changes the root, then
 * give_below changes a directory's entries and calls itself for each subdirectory it can open.
 * Path strings are carried along just for messages. A failure on one entry doesn't stop the walk,
 * and the count covers what did change.
 */
#include "sim/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// Owns a directory stream (and with it its descriptor).
class Dir {
 public:
  // Takes over fd whatever the outcome: a failed fdopendir leaves the descriptor open, so it is
  // closed here and get() returns null.
  explicit Dir(int fd) : d_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (d_ == nullptr && fd >= 0) ::close(fd);
  }
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Keeps the first failure of a walk; later ones find the string filled and leave it alone.
void note_error(std::string* error, const std::string& path, int err) {
  if (error->empty()) *error = path + ": " + std::strerror(err);
}

// Changes the entries of the open directory dir_fd (at path, on device dev)
// and descends into its subdirectories, each opened relative to its parent
// without following a link.
std::size_t give_below(int dir_fd, const std::string& path, dev_t dev, uid_t uid, gid_t gid, int depth,
                       std::string* error) {
  std::size_t changed = 0;
  // closedir closes the descriptor its stream was made from, while dir_fd is still closed by the
  // caller, so the stream gets a duplicate.
  const int own = ::dup(dir_fd);
  if (own < 0) {
    note_error(error, path, errno);
    return 0;
  }
  Dir dir(own);
  if (dir.get() == nullptr) {
    note_error(error, path, errno);
    return 0;
  }
  std::vector<std::string> subdirs;
  while (const struct dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note_error(error, path + "/" + name, errno);
      continue;
    }
    if (st.st_dev != dev) continue;  // a mount below the board is not ours to change
    if (::fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0) {
      ++changed;
    } else {
      note_error(error, path + "/" + name, errno);
    }
    // Queued even if the change of owner failed, so the contents are still tried.
    if (S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  // Entries at depth 64 are changed but their subdirectories are not entered. Each level holds two
  // descriptors, dir_fd and the duplicate, so levels 0 to 64 hold at most 130.
  if (depth >= 64) {
    if (!subdirs.empty()) note_error(error, path, ELOOP);
    return changed;
  }
  for (const std::string& name : subdirs) {
    // Fails if the name has become a link since fstatat looked at it.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      note_error(error, path + "/" + name, errno);
      continue;
    }
    changed += give_below(fd, path + "/" + name, dev, uid, gid, depth + 1, error);
    ::close(fd);
  }
  return changed;
}

}  // namespace

// The outputs uid, gid and name are written on success only.
bool sudo_user(uid_t* uid, gid_t* gid, std::string* name, std::string* why) {
  why->clear();
  const char* user = std::getenv("SUDO_USER");
  if (::geteuid() != 0 || user == nullptr || *user == '\0') return false;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach the limit of 1
  // MiB, where a further ERANGE is reported as a failure.
  while ((rc = ::getpwnam_r(user, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An unknown user can come back as rc 0 with found null, so both are tested.
  if (rc != 0 || found == nullptr) {
    *why = std::string("SUDO_USER ") + user + " is no user of this machine" + (rc != 0 ? std::string(": ") + std::strerror(rc) : "");
    return false;
  }
  if (pw.pw_uid == 0) return false;  // root ran it for root: nothing to hand over
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  *name = pw.pw_name;
  return true;
}

std::size_t give_tree(const std::string& root, uid_t uid, gid_t gid, std::string* error) {
  error->clear();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    note_error(error, root, errno);
    return 0;
  }
  struct stat st {};
  std::size_t changed = 0;
  if (::fstat(fd, &st) != 0) {
    note_error(error, root, errno);
  } else if (::fchown(fd, uid, gid) != 0) {
    note_error(error, root, errno);
  } else {
    // The 1 is the root itself; a root holding two files and a folder with one file gives 5. If
    // the root can't be changed, nothing below it is touched.
    changed = 1 + give_below(fd, root, st.st_dev, uid, gid, 0, error);
  }
  ::close(fd);
  return changed;
}

}  // namespace sim
