/*
 * Creates, maps and removes the file that holds the frame memory. create() tears down an earlier
 * region, clears leftovers at the link path, picks where the bytes live, then sizes the file and
 * maps the part from phys on. link_ and backing_ record what has to be unlinked, so a failed
 * sizing or mapping and the destructor share destroy_files().
 */
#include "sim/av_server/cmem_region.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace avsim {
namespace {
constexpr const char* kShmDir = "/dev/shm";
constexpr const char* kShmPrefix = "/dev/shm/dashcam-cmem-";

// A failing statfs counts as not RAM, so a missing directory is simply passed over.
bool is_tmpfs(const std::string& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Removes what a previous server left at the board's dev/cmem: the file, or a
// symlink and, when it points at one of our /dev/shm files, that file too.
void remove_stale(const std::string& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[512];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      // The target must sit directly in /dev/shm under our prefix; for a link pointing elsewhere
      // only the link itself is removed.
      if (std::strncmp(target, kShmPrefix, std::strlen(kShmPrefix)) == 0 && std::strchr(target + std::strlen(kShmPrefix), '/') == nullptr) {
        ::unlink(target);
      }
    }
  }
  ::unlink(link.c_str());
}
}  // namespace

CmemRegion::~CmemRegion() { destroy(); }

bool CmemRegion::create(std::uint32_t phys, std::size_t size, std::string* error) {
  destroy();
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || phys % static_cast<std::uint32_t>(page) != 0 || size == 0) {
    if (error) *error = "the physical address must be page aligned and the size non-zero";
    return false;
  }
  link_ = platform::real_path("/dev/cmem");
  const std::string dev_dir = platform::real_path("/dev");
  ::mkdir(dev_dir.c_str(), 0755);
  // Must come before the file or symlink is made: symlink() and O_EXCL both refuse a name that
  // exists.
  remove_stale(link_);

  int fd = -1;
  if (!is_tmpfs(dev_dir) && is_tmpfs(kShmDir)) {
    std::string tmpl = std::string(kShmPrefix) + "XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) {
      // Left at mkostemp's 0600: only the board's own programs (same user)
      // map the frame memory.
      if (::symlink(tmpl.c_str(), link_.c_str()) == 0) {
        backing_ = tmpl;
      } else {
        ::close(fd);
        ::unlink(tmpl.c_str());
        fd = -1;
      }
    }
  }
  // Also reached when the /dev/shm file or its symlink could not be made.
  if (fd < 0) {
    fd = ::open(link_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (error) *error = errno_text("cannot create " + link_);
      return false;
    }
    backing_ = link_;
  }
  // File offsets are physical addresses, so phys 0x1000 with size 0x2000 needs a 0x3000 byte file,
  // whose first 0x1000 bytes stay unmapped here.
  const off_t total = static_cast<off_t>(phys) + static_cast<off_t>(size);
  if (::ftruncate(fd, total) != 0) {
    if (error) *error = errno_text("cannot size " + backing_);
    ::close(fd);
    destroy_files();
    return false;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys));
  ::close(fd);
  if (p == MAP_FAILED) {
    if (error) *error = errno_text("cannot map " + backing_);
    destroy_files();
    return false;
  }
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  phys_ = phys;
  return true;
}

void CmemRegion::destroy_files() {
  // For an ordinary file both paths are equal and the unlink below does the work.
  if (!backing_.empty() && backing_ != link_) ::unlink(backing_.c_str());
  if (!link_.empty()) ::unlink(link_.c_str());
  backing_.clear();
  link_.clear();
}

void CmemRegion::destroy() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  destroy_files();
}

}  // namespace avsim
