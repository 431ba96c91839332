/*
 * Writes to the card until all bytes are out or a call fails, and turns the errno of a failure
 * into a log line and, for some errors, a remount or a value in closeapp_flag. The write loops
 * only report -1 with errno; card_write_checked joins them to the error handling, while the
 * positioned helpers leave that step to their caller. The system calls sit behind the do_
 * functions, which first look for a replacement in g_ops.
 */
#include "storage/card_error.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/globals.h"
#include "core/log.h"
#include "storage/sd_remount.h"

namespace {

// Only the pointer is kept, so the table must stay alive while it is set. The release store paired
// with the acquire loads makes its members visible to a thread that sees the pointer.
std::atomic<const CardIoOps*> g_ops{nullptr};
std::atomic<int (*)()> g_remount{nullptr};

ssize_t do_write(int fd, const void* buf, size_t len) {
  const CardIoOps* ops = g_ops.load(std::memory_order_acquire);
  if (ops != nullptr && ops->write != nullptr) return ops->write(fd, buf, len);
  return ::write(fd, buf, len);
}

ssize_t do_pwrite(int fd, const void* buf, size_t len, off_t off) {
  const CardIoOps* ops = g_ops.load(std::memory_order_acquire);
  if (ops != nullptr && ops->pwrite != nullptr) return ops->pwrite(fd, buf, len, off);
  return ::pwrite(fd, buf, len, off);
}

ssize_t do_pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  const CardIoOps* ops = g_ops.load(std::memory_order_acquire);
  if (ops != nullptr && ops->pwritev != nullptr) return ops->pwritev(fd, iov, cnt, off);
  return ::pwritev(fd, iov, cnt, off);
}

}  // namespace

CardWriteError card_write_error(int err, const char* func, int line, const char* remount_failed_code) {
  if (func == nullptr) func = "?";
  if (remount_failed_code == nullptr) remount_failed_code = "EOUT0-1";
  switch (err) {
    case EROFS: {
      log_write(LogDest::NAND, "[%s:%d]EOUT[EROFS]\n", func, line);
      int (*remount)() = g_remount.load(std::memory_order_acquire);
      const int r = remount != nullptr ? remount() : SD_card_remount();
      // A remount that works returns before closeapp_flag is touched, so this case raises no
      // reason to close.
      if (r == 0) return CardWriteError::Remounted;
      log_write(LogDest::NAND, "[%s:%d]%s\n", func, line, remount_failed_code);
      closeapp_flag = CLOSE_CHECKSD;
      return CardWriteError::CheckSD;
    }
    case ENOSPC:
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3\n", func, line);
      closeapp_flag = CLOSE_NOSPACE;
      return CardWriteError::NoSpace;
    case EIO:
      log_write(LogDest::NAND, "[%s:%d]EOUT0-5\n", func, line);
      closeapp_flag = CLOSE_SDEIO;
      return CardWriteError::IoError;
    case EAGAIN:
      log_write(LogDest::NAND, "[%s:%d]EOUT0-6\n", func, line);
      return CardWriteError::Again;
    case EINVAL:
      log_write(LogDest::NAND, "[%s:%d]EOUT0-7\n", func, line);
      return CardWriteError::Invalid;
    default:
      log_write(LogDest::NAND, "[%s:%d]EOUT0-8\n", func, line);
      return CardWriteError::Other;
  }
}

// After -1 part of the buffer may already be in the file, with the descriptor's position moved
// past it, and the count is not reported. EAGAIN is not retried here: it ends the loop like other
// errors.
ssize_t card_write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left > 0) {
    const ssize_t n = do_write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t card_pwrite_all(int fd, const void* buf, size_t len, off_t offset) {
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left > 0) {
    const ssize_t n = do_pwrite(fd, p, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    // pwrite leaves the file position alone, so the offset has to advance together with p, or the
    // rest would overwrite the part just written.
    offset += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t card_pwritev_all(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  if (iovcnt < 0 || iovcnt > IOV_MAX || (iovcnt > 0 && iov == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  int idx = 0;
  while (idx < iovcnt) {
    // Empty vectors are passed over first: a call with nothing but empty ones left would return 0,
    // which is taken below for a card that stopped accepting data.
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    const ssize_t n = do_pwritev(fd, iov + idx, iovcnt - idx, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    offset += n;
    size_t done = static_cast<size_t>(n);
    // Skip the vectors written whole; finish a vector cut in the middle on
    // its own, then go on gathering from the next one.
    while (idx < iovcnt && done >= iov[idx].iov_len) {
      done -= iov[idx].iov_len;
      ++idx;
    }
    if (done > 0) {
      // With vectors of 100, 200 and 300 bytes and a write of 150, the first is skipped and done
      // is 50. The remaining 150 bytes of the second go out at offset + 150, and gathering resumes
      // with the third at offset + 300. iov is const, so the cut vector cannot be shortened in
      // place.
      const size_t rest = iov[idx].iov_len - done;
      if (card_pwrite_all(fd, static_cast<const char*>(iov[idx].iov_base) + done, rest, offset) < 0) return -1;
      offset += static_cast<off_t>(rest);
      ++idx;
    }
  }
  return static_cast<ssize_t>(total);
}

ssize_t card_write_checked(int fd, const void* buf, size_t len, const char* func, int line) {
  const ssize_t r = card_write_all(fd, buf, len);
  if (r < 0) {
    // Saved because the logging and the remount can overwrite errno, which the caller still needs
    // to see.
    const int err = errno;
    card_write_error(err, func, line);
    errno = err;
  }
  return r;
}

void card_io_set_ops(const CardIoOps* ops) { g_ops.store(ops, std::memory_order_release); }

void card_error_set_remount(int (*remount)()) { g_remount.store(remount, std::memory_order_release); }
