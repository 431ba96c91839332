// The recorder's reads of the card pass the simulated card's read errors
// (host build, linked into the recorder program only; see
// host_card_read_error.h). The C library's read calls are taken over here,
// as the write hooks take over the writes, so the recorder's own code is the
// same as on the board: the card decides whether a read succeeds.
//
// Every symbol is defined under its own assembler name with the offset width
// of that symbol: on a 32-bit machine with 64-bit file offsets the headers
// call pread64 "pread", while the C library still has both.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/host_card_read_error.h"
#include "platform/host_hook.h"

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, long);
using Pread64Fn = ssize_t (*)(int, void*, size_t, long long);

using platform::next_definition;

std::atomic<ReadFn> g_read{nullptr};
std::atomic<PreadFn> g_pread{nullptr};
std::atomic<Pread64Fn> g_pread64{nullptr};

// read may run before main (and in signal handlers): it is looked up before
// main, and until then goes to the kernel directly.
__attribute__((constructor)) void look_up_read() { next_definition(g_read, "read"); }

ssize_t fail_with_eio() {
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" {

ssize_t dashcam_hooked_read(int fd, void* buf, size_t len) __asm__("read");
ssize_t dashcam_hooked_pread(int fd, void* buf, size_t len, long offset) __asm__("pread");
ssize_t dashcam_hooked_pread64(int fd, void* buf, size_t len, long long offset) __asm__("pread64");

ssize_t dashcam_hooked_read(int fd, void* buf, size_t len) {
  if (platform::card_read_error_due(fd)) return fail_with_eio();
  const ReadFn f = g_read.load(std::memory_order_acquire);
  if (f == nullptr) return static_cast<ssize_t>(::syscall(SYS_read, fd, buf, len));
  return f(fd, buf, len);
}

ssize_t dashcam_hooked_pread(int fd, void* buf, size_t len, long offset) {
  if (platform::card_read_error_due(fd)) return fail_with_eio();
  return next_definition(g_pread, "pread")(fd, buf, len, offset);
}

ssize_t dashcam_hooked_pread64(int fd, void* buf, size_t len, long long offset) {
  if (platform::card_read_error_due(fd)) return fail_with_eio();
  return next_definition(g_pread64, "pread64")(fd, buf, len, offset);
}

}  // extern "C"
