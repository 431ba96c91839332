#include "platform/cmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace {
constexpr const char* kCmemDevice = "/dev/cmem";

std::mutex g_mutex;
int g_fd = -1;
int g_users = 0;
}  // namespace

int CMEM_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users > 0) {
    ++g_users;
    return 0;
  }
  const int fd = platform::open(kCmemDevice, O_RDWR);
  if (fd < 0) return -1;
  g_fd = fd;
  g_users = 1;
  return 0;
}

int CMEM_exit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users == 0) return -1;
  if (--g_users == 0) {
    ::close(g_fd);
    g_fd = -1;
  }
  return 0;
}

bool CMEM_isInitialized() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_users > 0;
}

void* CMEM_map(unsigned long physp, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users == 0 || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || physp % static_cast<unsigned long>(page) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(g_fd, &st) != 0) return nullptr;
  if (S_ISREG(st.st_mode)) {
    // A file stands in for the driver (the simulated board): the camera
    // program lays its frame memory there as a new file, which a client that
    // opened the driver before the program came up has yet to open.
    struct stat now {};
    if (platform::stat(kCmemDevice, &now) == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      const int fd = platform::open(kCmemDevice, O_RDWR);
      if (fd >= 0) {
        ::close(g_fd);
        g_fd = fd;
        if (::fstat(g_fd, &st) != 0) return nullptr;
      }
    }
    const std::uint64_t end = static_cast<std::uint64_t>(physp) + size;
    if (end < physp || end > static_cast<std::uint64_t>(st.st_size)) {
      errno = ENXIO;
      return nullptr;
    }
  }
  // 64-bit offset: on the 32-bit board physical addresses lie above 2 GiB.
  void* p = ::mmap64(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, static_cast<off64_t>(physp));
  return p == MAP_FAILED ? nullptr : p;
}

int CMEM_unmap(void* userp, std::size_t size) {
  if (userp == nullptr || size == 0) return -1;
  // Needs no lock or open driver: a mapping outlives its descriptor.
  return ::munmap(userp, size);
}
