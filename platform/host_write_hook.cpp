// The recorder's writes pass the simulated card's stall gate (host build,
// linked into the recorder program only; see host_card_stall.h). The C
// library's write calls are taken over here, so the recorder's own code is
// the same as on the board: the card decides when a write returns, as a
// real card does.
//
// Every symbol is defined under its own assembler name with the offset width
// of that symbol: on a 32-bit machine with 64-bit file offsets the headers
// call pwrite64 "pwrite", while the C library still has both.
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "platform/host_card_stall.h"
#include "platform/host_hook.h"

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, long);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, long long);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, long);
using Pwritev64Fn = ssize_t (*)(int, const struct iovec*, int, long long);

using platform::next_definition;

std::atomic<WriteFn> g_write{nullptr};
std::atomic<PwriteFn> g_pwrite{nullptr};
std::atomic<Pwrite64Fn> g_pwrite64{nullptr};
std::atomic<PwritevFn> g_pwritev{nullptr};
std::atomic<Pwritev64Fn> g_pwritev64{nullptr};

// write runs in signal handlers too: it is looked up before main, and until
// then goes to the kernel directly.
__attribute__((constructor)) void look_up_write() { next_definition(g_write, "write"); }

}  // namespace

extern "C" {

ssize_t dashcam_hooked_write(int fd, const void* buf, size_t len) __asm__("write");
ssize_t dashcam_hooked_pwrite(int fd, const void* buf, size_t len, long offset) __asm__("pwrite");
ssize_t dashcam_hooked_pwrite64(int fd, const void* buf, size_t len, long long offset) __asm__("pwrite64");
ssize_t dashcam_hooked_pwritev(int fd, const struct iovec* iov, int count, long offset) __asm__("pwritev");
ssize_t dashcam_hooked_pwritev64(int fd, const struct iovec* iov, int count, long long offset)
    __asm__("pwritev64");

ssize_t dashcam_hooked_write(int fd, const void* buf, size_t len) {
  platform::card_stall_gate(fd);
  const WriteFn f = g_write.load(std::memory_order_acquire);
  if (f == nullptr) return static_cast<ssize_t>(::syscall(SYS_write, fd, buf, len));
  return f(fd, buf, len);
}

ssize_t dashcam_hooked_pwrite(int fd, const void* buf, size_t len, long offset) {
  platform::card_stall_gate(fd);
  return next_definition(g_pwrite, "pwrite")(fd, buf, len, offset);
}

ssize_t dashcam_hooked_pwrite64(int fd, const void* buf, size_t len, long long offset) {
  platform::card_stall_gate(fd);
  return next_definition(g_pwrite64, "pwrite64")(fd, buf, len, offset);
}

ssize_t dashcam_hooked_pwritev(int fd, const struct iovec* iov, int count, long offset) {
  platform::card_stall_gate(fd);
  return next_definition(g_pwritev, "pwritev")(fd, iov, count, offset);
}

ssize_t dashcam_hooked_pwritev64(int fd, const struct iovec* iov, int count, long long offset) {
  platform::card_stall_gate(fd);
  return next_definition(g_pwritev64, "pwritev64")(fd, iov, count, offset);
}

}  // extern "C"
