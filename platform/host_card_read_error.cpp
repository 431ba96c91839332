/*
 * Injects one failing read through a small file that the board and the recorder both map shared,
 * so a store on one side is seen by the other without a system call. The arming side maps the file
 * briefly, writes the reader's name and count, then sets the armed word. The recorder keeps its
 * own mapping in g_map, and its check tests the armed word, thread name, descriptor and count in
 * that order, cheapest first.
 */
#include "platform/host_card_read_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr std::size_t kArmed = 0, kAfter = 4, kReader = 8;

std::atomic<std::uint8_t*> g_map{nullptr};

std::uint32_t* word(std::uint8_t* map, std::size_t at) { return reinterpret_cast<std::uint32_t*>(map + at); }

// The file mapped for reading and writing, or null.
std::uint8_t* map_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Reading past the end of a mapped file would fault.
  void* map = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kCardReadErrorSize)
                  ? ::mmap(nullptr, kCardReadErrorSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map);
}

bool on_card(int fd) {
  // The trailing slash keeps a sibling such as /mnt/mmc2 from matching. readlink adds no NUL, so
  // the length is checked before the bytes are compared.
  const std::string prefix = board_root() + "/mnt/mmc/";
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[600];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) >= prefix.size() &&
         std::memcmp(target, prefix.data(), prefix.size()) == 0;
}

}  // namespace

void card_read_error_attach() {
  card_read_error_detach();
  if (board_root().empty()) return;
  g_map.store(map_file(board_root() + kCardReadErrorFile), std::memory_order_release);
}

void card_read_error_detach() {
  // The exchange hands the pointer to one caller only, so a repeated detach finds null and unmaps
  // nothing.
  std::uint8_t* m = g_map.exchange(nullptr);
  if (m != nullptr) ::munmap(m, kCardReadErrorSize);
}

bool card_read_error_due(int fd) {
  std::uint8_t* m = g_map.load(std::memory_order_acquire);
  if (m == nullptr || __atomic_load_n(word(m, kArmed), __ATOMIC_ACQUIRE) == 0) return false;
  // prctl and readlink may change errno, which the caller of the read hook must not notice.
  const int saved = errno;
  char name[kCardReadErrorReaderMax + 1] = {};
  // prctl, not pthread_getname_np: nothing here may read a file.
  const bool mine = ::prctl(PR_GET_NAME, name) == 0 &&
                    std::strncmp(name, reinterpret_cast<const char*>(m + kReader), kCardReadErrorReaderMax) == 0 &&
                    on_card(fd);
  errno = saved;
  if (!mine) return false;
  // Counted down by this reader alone (one thread has one name).
  std::uint32_t after = __atomic_load_n(word(m, kAfter), __ATOMIC_RELAXED);
  // With a count of 2, two matching reads store 1 and then 0 and succeed; the third goes on to
  // take the error.
  if (after > 0) {
    __atomic_store_n(word(m, kAfter), after - 1, __ATOMIC_RELAXED);
    return false;
  }
  std::uint32_t armed = 1;
  // Succeeds only while the word is still 1, so one arming fails at most one read.
  return __atomic_compare_exchange_n(word(m, kArmed), &armed, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool card_read_error_arm(const std::string& root, const std::string& reader, std::uint32_t after) {
  if (reader.empty() || reader.size() > kCardReadErrorReaderMax) return false;
  std::uint8_t* m = map_file(root + kCardReadErrorFile);
  if (m == nullptr) return false;
  // Disarmed while the reader and the count change, armed last.
  __atomic_store_n(word(m, kArmed), 0, __ATOMIC_RELEASE);
  // Clearing the whole field first leaves no tail of a longer earlier name and keeps it
  // NUL-terminated.
  std::memset(m + kReader, 0, kCardReadErrorReaderMax + 1);
  std::memcpy(m + kReader, reader.data(), reader.size());
  __atomic_store_n(word(m, kAfter), after, __ATOMIC_RELAXED);
  // The release store pairs with the acquire load in card_read_error_due: a reader that sees 1
  // also sees the new name and count.
  __atomic_store_n(word(m, kArmed), 1, __ATOMIC_RELEASE);
  ::munmap(m, kCardReadErrorSize);
  return true;
}

bool card_read_error_waits(const std::string& root) {
  std::uint8_t* m = map_file(root + kCardReadErrorFile);
  if (m == nullptr) return false;
  const bool waits = __atomic_load_n(word(m, kArmed), __ATOMIC_ACQUIRE) != 0;
  ::munmap(m, kCardReadErrorSize);
  return waits;
}

}  // namespace platform
