/*
 * Holds back writes to card files while the board's stall word names an end time still ahead.
 * card_stall_attach maps the word and records the card's path prefix; card_stall_gate reads both
 * and sleeps until the end. g_word links them: while it is null the gate returns at once.
 */
#include "platform/host_card_stall.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

std::atomic<std::uint32_t*> g_word{nullptr};
// "<root>/mnt/mmc/": what a descriptor on the card leads to. Written before
// the word is published, read only while it is.
char g_card_prefix[512];
std::size_t g_card_prefix_len = 0;

std::uint32_t mono_ms32() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

bool on_card(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[600];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink adds no NUL, so the comparison goes by length. The prefix ends in a slash, so a path
  // under /mnt/mmc2/ does not match.
  return n > 0 && static_cast<std::size_t>(n) >= g_card_prefix_len &&
         std::memcmp(target, g_card_prefix, g_card_prefix_len) == 0;
}

}  // namespace

void card_stall_attach() {
  card_stall_detach();
  const std::string root = board_root();
  if (root.empty()) return;
  const std::string prefix = root + "/mnt/mmc/";
  if (prefix.size() >= sizeof g_card_prefix) return;
  const std::string file = root + kCardStallFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(std::uint32_t))) {
    // Reading past the end of a mapped file would fault.
    ::close(fd);
    return;
  }
  // MAP_SHARED makes the board's later changes to the file visible here, and the mapping outlives
  // the descriptor.
  void* map = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  std::memcpy(g_card_prefix, prefix.c_str(), prefix.size() + 1);
  g_card_prefix_len = prefix.size();
  // Stored last with release order, so a gate that loads this pointer also sees the finished
  // prefix.
  g_word.store(static_cast<std::uint32_t*>(map), std::memory_order_release);
}

void card_stall_detach() {
  std::uint32_t* w = g_word.exchange(nullptr);
  if (w != nullptr) ::munmap(w, sizeof(std::uint32_t));
}

void card_stall_gate(int fd) {
  std::uint32_t* w = g_word.load(std::memory_order_acquire);
  if (w == nullptr || __atomic_load_n(w, __ATOMIC_RELAXED) == 0) return;
  if (!on_card(fd)) return;
  const int saved = errno;
  for (;;) {
    const std::uint32_t end = __atomic_load_n(w, __ATOMIC_RELAXED);
    // The signed difference survives the 32-bit wrap: end 5 and now 0xFFFFFFFB give 10 ms left. A
    // sleep cut short by a signal just leads to another round.
    const auto left = static_cast<std::int32_t>(end - mono_ms32());
    if (end == 0 || left <= 0) break;
    // Until the end the board set; it may move it on meanwhile.
    struct timespec pause {left / 1000, static_cast<long>(left % 1000) * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
  errno = saved;
}

}  // namespace platform
