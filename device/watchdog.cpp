/*
 * Feeds the hardware watchdog only when all worker loops have set their bits in a shared health
 * word since the last feed. The thread entry opens the device and gives it to the supervisor loop,
 * which owns it until the end. Each cycle checks the word under echo_thre_mutex, then looks for a
 * reason to stop, then sleeps.
 */
#include "device/watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

// Trace code of each missing bit, in the order they are reported.
constexpr struct {
  std::uint32_t bit;
  const char* line;
} kLateLines[] = {
    {ECHO_MAIN, "[%s:%d]EOUT1-3\n"},   {ECHO_RECORD, "[%s:%d]EOUT1-4\n"}, {ECHO_BUTTON, "[%s:%d]EOUT1-5\n"},
    {ECHO_POWER, "[%s:%d]EOUT1-6\n"},  {ECHO_LED, "[%s:%d]EOUT1-7\n"},    {ECHO_GSENSOR, "[%s:%d]EOUT1-8\n"},
    {ECHO_CAPTURE, "[%s:%d]EOUT1-9\n"},
};

bool write_byte(int fd, char c) {
  for (;;) {
    const ssize_t n = ::write(fd, &c, 1);
    // A signal before the byte went out is no failure, so the write is repeated.
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

}  // namespace

void watchdog_run(int fd) {
  {
    MutexLock lock(echo_thre_mutex);
    echo_thre_flag = ECHO_ALL;
  }
  for (;;) {
    platform::shell("killall -9 telnetd > /dev/null 2>&1");
    platform::shell("killall -9 inetd > /dev/null 2>&1");
    bool feed_failed = false;
    {
      MutexLock lock(echo_thre_mutex);
      const std::uint32_t word = echo_thre_flag.load();
      if (word == ECHO_ALL) {
        // Nothing records in the factory test mode: its bit is given.
        echo_thre_flag = quendTestMode() ? ECHO_RECORD : 0;
        if (!write_byte(fd, 0)) {
          log_write(card_log_dest(), "[%s:%d]EOUT1-2\n", "watchdog_main", 2);
          feed_failed = true;
        }
      } else {
        // Entries are numbered from 3 in table order, bits present included, so a missing
        // ECHO_GSENSOR is logged as 8. The word is not cleared here: bits already set stay, and
        // the late loop alone can complete it for the next cycle.
        int site = 3;
        for (const auto& l : kLateLines) {
          if ((word & l.bit) == 0) log_write(card_log_dest(), l.line, "watchdog_main", site);
          ++site;
        }
      }
    }
    // Leaves without writing 'V', unlike the stop below.
    if (feed_failed) break;
    // Tested once a cycle, after the feed, so a stop request can wait for a full sleep.
    if (power_status_flag.load() == 1 || closeapp_flag.load() != 0) {
      write_byte(fd, 'V');
      platform::clock().sleep_ms(1000);
      break;
    }
    platform::clock().sleep_ms(kWatchdogCycleMs);
  }
  log_write(LogDest::SD, "[%s:%d]OUT1-0\n", "watchdog_main", 10);
  ::close(fd);
}

void* watchdog_main(void* /*arg*/) {
  set_thread_name("watchdog");
  print_thread_start("watchdog_main");
  if (pthread_detach(pthread_self()) != 0) log_write(LogDest::NAND, "[%s:%d]EOUT1-0\n", __func__, 1);
  const int fd = platform::open("/dev/watchdog", O_WRONLY);
  if (fd <= 0) {
    // Saved first, since logging may change errno.
    const int err = errno;
    log_write(LogDest::NAND, "[%s:%d]EOUT1-1\n", __func__, 1);
    std::printf("watchdog: %s\n", std::strerror(err));
    // _exit() does not flush stdio, so the message is pushed out by hand.
    std::fflush(stdout);
    // Other threads are still running: leave without running destructors.
    ::_exit(1);
  }
  watchdog_run(fd);
  return nullptr;
}
