// What the recorder does when a write, seek or open on the card fails, and the
// write helpers that make a card write complete or fail (never half-done in
// silence).
//
// Every failure on the card is classified by errno:
//   EROFS   "[%s:%d]EOUT[EROFS]\n", then SD_card_remount(); when that fails
//           "[%s:%d]EOUT0-1\n" (or the caller's code, e.g. "EOUT0-2") and
//           closeapp_flag = CLOSE_CHECKSD
//   ENOSPC  "[%s:%d]EOUT0-3\n", closeapp_flag = CLOSE_NOSPACE
//   EIO     "[%s:%d]EOUT0-5\n", closeapp_flag = CLOSE_SDEIO
//   EAGAIN  "[%s:%d]EOUT0-6\n"
//   EINVAL  "[%s:%d]EOUT0-7\n"
//   other   "[%s:%d]EOUT0-8\n"
// The lines go to the NAND log (the card may be the thing that is failing).
// The failing operation still reports failure to its caller: a successful
// remount does not make the failed write succeed, and it is not repeated.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

enum class CardWriteError {
  Remounted,  // EROFS, and the card is writable again
  CheckSD,    // EROFS and the remount failed: CLOSE_CHECKSD
  NoSpace,    // ENOSPC: CLOSE_NOSPACE
  IoError,    // EIO: CLOSE_SDEIO
  Again,      // EAGAIN: logged only
  Invalid,    // EINVAL: logged only
  Other,      // anything else: logged only
};

// Classifies err, logs, remounts or sets closeapp_flag as above. func and line
// name the failing call site in the log lines; remount_failed_code is the
// trace code logged when the remount fails ("EOUT0-1" unless the caller's
// family uses another one).
CardWriteError card_write_error(int err, const char* func, int line, const char* remount_failed_code = "EOUT0-1");

#define CARD_WRITE_ERROR(err) card_write_error((err), __func__, __LINE__)

// Write helpers. Each one continues after a short write (and after EINTR)
// until every byte is written or a call fails. They return the number of
// bytes asked for, or -1 with errno set by the failing call. A call that
// writes nothing without reporting an error counts as a failure with EIO, so
// that a caller never loops forever on a card that has stopped taking data.
// They do not run the error handling themselves: see card_write_checked.
ssize_t card_write_all(int fd, const void* buf, size_t len);
ssize_t card_pwrite_all(int fd, const void* buf, size_t len, off_t offset);
// Gathers iov[0..iovcnt) at offset. iovcnt is at most IOV_MAX.
ssize_t card_pwritev_all(int fd, const struct iovec* iov, int iovcnt, off_t offset);

// card_write_all, and on failure the card write-error handling with the
// caller's name and line. Returns len or -1 (errno kept).
ssize_t card_write_checked(int fd, const void* buf, size_t len, const char* func, int line);
#define CARD_WRITE(fd, buf, len) card_write_checked((fd), (buf), (len), __func__, __LINE__)

// Test seams. The write functions used by the helpers above (null members
// mean the system calls), and the remount used by the EROFS rule (null means
// SD_card_remount). Set only while no other thread writes to the card.
struct CardIoOps {
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
  ssize_t (*pwritev)(int fd, const struct iovec* iov, int iovcnt, off_t offset);
};
void card_io_set_ops(const CardIoOps* ops);
void card_error_set_remount(int (*remount)());
