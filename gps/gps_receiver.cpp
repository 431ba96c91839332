/*
 * Turns the bytes of a serial line into stamped, tagged GPS blocks in a ring that another thread
 * empties. Each pass of the outer loop in gps_receiver_run is one connection: the port is opened
 * and polled, what is read goes through the cutter, and the blocks it hands out go to
 * insert_gps_data, while silence goes to gps_no_data. A block is stamped, evaluated, tagged and,
 * if its slot is free, stored under that slot's mutex. gps_prepare must run before the thread
 * starts, because it sets the configuration pointer without a lock.
 */
#include "gps/gps_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/globals.h"
#include "core/log.h"
#include "device/gpio.h"
#include "gps/gps_ring.h"
#include "gps/nmea.h"
#include "platform/clock.h"
#include "platform/platform.h"

serial_info serial;

namespace {

constexpr const char* kPort = "/dev/tts/0";

// Everything below belongs to the receiver thread, except the configuration
// pointer and the sinks, which are set before it starts.
GpsReceiverState g_rx;
GpsFixState g_fix;
const BBConfig* pbb_configg = nullptr;
std::atomic<GpsSinks*> g_sinks{nullptr};
pollfd poll_events{-1, POLLIN | POLLERR, 0};

GpsSinks& sinks() {
  GpsSinks* s = g_sinks.load();
  return s != nullptr ? *s : device_gps_sinks();
}

const BBConfig& config() { return pbb_configg != nullptr ? *pbb_configg : main_bb.bb_config; }

// The port for the life of one connection.
class PortFd {
 public:
  PortFd() = default;
  ~PortFd() { reset(); }
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  // The old descriptor is closed before the new one is adopted, so the object owns at most one;
  // reset() without an argument just closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Does nothing on purpose: the default action of SIGIO would end the process.
void on_sigio(int) {}

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }

}  // namespace

int serial_init() {
  std::memset(&serial, 0, sizeof serial);
  serial.fd = -1;
  std::snprintf(serial.dev_path, sizeof serial.dev_path, "%s", kPort);
  serial.baudrate = 9600;
  serial.data_bits = 8;
  serial.parity = 0;
  serial.stop_bit = 1;
  serial.hw_fc = 0;
  poll_events.fd = -1;

  struct sigaction sa {};
  sa.sa_handler = on_sigio;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGIO, &sa, nullptr) != 0) {
    std::printf("can't set signal handler\n");
    return -1;
  }
  const int fd = platform::open(serial.dev_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("can't open %s\n", serial.dev_path);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);

  struct termios& t = serial.termio[1];
  std::memset(&t, 0, sizeof t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // CR becomes LF: every sentence of the receiver's CR LF ends in two LFs.
  t.c_iflag = IGNPAR | ICRNL;
  t.c_oflag = 0;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 1;
  ::tcflush(fd, TCIFLUSH);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    // Not a serial line: it would report data forever and deliver none.
    std::printf("can't set %s: %s\n", serial.dev_path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  serial.fd = fd;
  poll_events.fd = fd;
  poll_events.events = POLLIN | POLLERR;
  return fd;
}

// Pulls the stamps towards a spacing of 1000 ms. With prev_ts 10000, t 11050 and no correction
// yet, d is 1050, the correction becomes -50 and the stamp 11000. A block at 11980 then gives d
// 930 and a correction of +20, which is cut to 0, so the stamp is 11980. The correction never
// exceeds 0: no block is stamped later than it arrived.
std::uint64_t gps_block_stamp(GpsReceiverState& rx, std::uint64_t t, std::uint64_t prev_ts) {
  // Unsigned on purpose of the comparisons below: a corrected arrival before prev_ts wraps to a
  // huge value and is handled like a gap of more than 4000 ms.
  const std::uint64_t d =
      t + static_cast<std::uint64_t>(static_cast<std::int64_t>(rx.tstampgps_revision)) - prev_ts;
  const auto toward_prev = [&] {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(prev_ts) - static_cast<std::int64_t>(t) + 1000);
  };
  if (rx.binputdata == 1) {
    if (d > 4000) {
      rx.tstampgps_revision = -3000;
    } else if (d > 1000) {
      if (rx.tstampgps_revision > -3000) rx.tstampgps_revision = toward_prev();
    } else if (d <= 999) {
      rx.tstampgps_revision = toward_prev();
      if (rx.tstampgps_revision > 0) rx.tstampgps_revision = 0;
    }
  } else {
    rx.binputdata = 1;
  }
  return t + static_cast<std::uint64_t>(static_cast<std::int64_t>(rx.tstampgps_revision));
}

// With T 1706702400950, t 1706702401123 and a zone one hour ahead of UTC, the seconds become
// 1706706000 and the tag 1706706000123: the milliseconds are those of the arrival, not of the
// stamp.
std::uint64_t gps_time_tag(std::uint64_t T, std::uint64_t t) {
  const std::time_t secs = static_cast<std::time_t>(T / 1000);
  const std::tm tm = platform::local_tm(secs);
  const std::int64_t local = static_cast<std::int64_t>(secs) + tm.tm_gmtoff;
  return static_cast<std::uint64_t>(local) * 1000 + t % 1000;
}

int gps_insert_block(GpsReceiverState& rx, GpsFixState& fix, GpsSinks& out, const BBConfig& cfg, const char* lang,
                     char* block, std::size_t size, std::uint64_t t) {
  const unsigned idx = rx.gpsBufIdx % GPS_BUF_COUNT;
  // The index moves on only when a block is stored, so this slot holds the stamp of the last
  // stored block, not of one dropped since.
  const unsigned prev = idx == 0 ? GPS_BUF_COUNT - 1 : idx - 1;
  // This thread is the only writer of the slots' time stamps.
  const std::uint64_t T = gps_block_stamp(rx, t, gps_buf[prev].timeStamp);
  char tag[32];
  const int tag_n = std::snprintf(tag, sizeof tag, "[%llu]", static_cast<unsigned long long>(gps_time_tag(T, t)));
  const std::size_t tag_len = tag_n > 0 ? static_cast<std::size_t>(tag_n) : 0;

  // Runs before the text is tagged, so that marks made in the block reach the ring, and before the
  // checks that may drop it, so that the sinks are still driven when nothing is stored.
  gps_evaluate_block(fix, block, size, T, cfg, lang, out);

  char tagged[sizeof(GPSBuf::axisData)];
  std::string_view text(block, size);
  if (text.find('\n') != std::string_view::npos) {
    // The room is reduced by one tag because the slot gets a tag in front of this text as well.
    const std::size_t n = inserttime(tagged, sizeof tagged - tag_len, text, std::string_view(tag, tag_len));
    text = std::string_view(tagged, n);
  }
  // inserttime places a tag only after leading line feeds or between two sentences. A block with
  // neither, such as one lone sentence, ends here.
  if (text.find(std::string_view(tag, tag_len)) == std::string_view::npos) {
    const int shown = size > 4096 ? 4096 : static_cast<int>(size);
    std::printf("[invalid gps data] %lu not found(%lld)\n %.*s\n\n", static_cast<unsigned long>(rx.gpsBufIdx),
                static_cast<long long>(t), shown, block);
    return 0;
  }
  if (Gps_enable.load() != 1) return 0;
  {
    std::lock_guard<std::mutex> lock(gps_mutex[idx]);
    GPSBuf& slot = gps_buf[idx];
    if (slot.buffer_status != 0) {
      // The recording thread has not taken it: wait, then free it for the
      // block after next. This block is dropped either way.
      if (rx.t_bufferstatus0 == 0) {
        rx.t_bufferstatus0 = T;
      } else if (T > rx.t_bufferstatus0 + kGpsSlotReleaseMs) {
        rx.t_bufferstatus0 = 0;
        slot.buffer_status = 0;
      }
      return 0;
    }
    rx.t_bufferstatus0 = 0;
    std::memset(slot.axisData, 0, sizeof slot.axisData);
    // Both fit: the tagged text was built with the tag's room left over.
    std::memcpy(slot.axisData, tag, tag_len);
    std::memcpy(slot.axisData + tag_len, text.data(), text.size());
    slot.size = static_cast<std::uint32_t>(tag_len + text.size());
    slot.timeStamp = T;
    slot.buffer_status = 1;
  }
  // Published after the slot is filled and unlocked, so a reader that sees the new index finds the
  // previous slot complete.
  rx.gpsBufIdx = (idx + 1) % GPS_BUF_COUNT;
  currGPSBufIdx = rx.gpsBufIdx;
  return 0;
}

int insert_gps_data(char* block, std::size_t size) {
  const std::uint64_t t = g_rx.clock_steps.now(platform::clock());
  return gps_insert_block(g_rx, g_fix, sinks(), config(), sys_firmware_lang, block, size, t);
}

void gps_set_sinks(GpsSinks* s) { g_sinks = s; }

void gps_prepare(MainBB* mb) {
  for (unsigned i = 0; i < GPS_BUF_COUNT; ++i) {
    std::lock_guard<std::mutex> lock(gps_mutex[i]);
    gps_buf[i].buffer_status = 0;
    gps_buf[i].size = 0;
  }
  // Only the address is kept, so mb must outlive the receiver.
  pbb_configg = &mb->bb_config;
}

int GPS_Start(MainBB* mb) {
  // The slot mutexes are constructed with the ring and cannot fail here.
  gps_prepare(mb);
  const int rc = pthread_create(&mb->gps_thread, nullptr, GPS_main, nullptr);
  if (rc != 0) {
    // pthread functions return their error instead of setting errno, which is where perror looks.
    errno = rc;
    std::perror("pthread_create : GPS_main");
  }
  return 0;
}

void* GPS_main(void*) {
  set_thread_name("gps");
  print_thread_start("GPS_main");
  const int rc = pthread_detach(pthread_self());
  if (rc != 0) {
    errno = rc;
    std::perror("pthread_detatch");
  }
  gps_receiver_run();
  return nullptr;
}

void gps_receiver_run() {
  g_rx = GpsReceiverState{};
  g_fix = GpsFixState{};
  currGPSBufIdx = 0;
  alert_speed = 0;
  for (unsigned i = 0; i < GPS_BUF_COUNT; ++i) {
    std::lock_guard<std::mutex> lock(gps_mutex[i]);
    gps_buf[i].timeStamp = 0;
  }
  set_gio_status(GIO_GPS_POWER, 0);

  NmeaCutter cutter;
  char rbuf[2048];
  char block[NmeaCutter::kCapacity];
  PortFd port;
  const auto on_block = [&](const char* text, std::size_t len) {
    // The evaluation marks the block in place: hand it a copy of its own.
    std::memcpy(block, text, len);
    block[len] = '\0';
    insert_gps_data(block, len);
  };

  for (;;) {
    cutter.clear();
    rbuf[0] = '\0';
    log_card("GPS Start\n");
    if (closeapp_flag.load() == 0) port.reset(serial_init());
    // The two waits also pace reconnection: a port that keeps failing is reopened at most about
    // every two seconds.
    sleep_ms(1000);
    set_gio_status(GIO_GPS_POWER, 1);
    sleep_ms(1000);

    bool port_error = false;
    while (!close_or_power_lost()) {
      int ready = 0;
      if (port.get() >= 0) {
        poll_events.fd = port.get();
        poll_events.revents = 0;
        ready = ::poll(&poll_events, 1, kGpsPollTimeoutMs);
      } else {
        // Without a port the sleep stands in for the poll timeout, so the no-data rule keeps its
        // pace.
        sleep_ms(kGpsPollTimeoutMs);
      }
      if (ready <= 0) {
        gps_no_data(g_fix, config(), sinks());
        continue;
      }
      // A hung-up or vanished port is as broken as one that reports an
      // error; polling it again would only spin.
      port_error = (poll_events.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      // Read even when an error is flagged too, so that data arriving together with a hang-up
      // still reaches the cutter.
      if ((poll_events.revents & POLLIN) != 0) {
        const ssize_t n = ::read(port.get(), rbuf, kGpsReadMax);
        if (n > 0) {
          rbuf[n] = '\0';
          cutter.feed(rbuf, static_cast<std::size_t>(n), on_block);
        }
      }
      if (port_error) break;
    }
    // Without a port error the inner loop can only have ended because of closing or power loss, so
    // there is no reconnection.
    if (!port_error) break;
    port.reset();
    serial.fd = -1;
  }
  port.reset();
  serial.fd = -1;
  log_card("GPS Serial end.\n");
}
