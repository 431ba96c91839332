#include "storage/side_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/card_folders.h"
#include "core/globals.h"
#include "core/log.h"
#include "gps/gps_ring.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/card_error.h"
#include "storage/seal_format.h"

std::uint8_t write_3g_buf[WRITE_3G_BUF_SIZE];
std::uint32_t write3gbuf_idx = 0;

namespace {

// Whether this file's .3gf has already reported dropped records.
bool g_drop_logged = false;

// Records are dropped while the buffer is full (flushes keep failing); the
// first drop of a file is logged.
void note_3g_drop() {
  if (g_drop_logged) return;
  g_drop_logged = true;
  log_write(LogDest::NAND, "[%s:%d] accelerometer buffer full (%u bytes pending): records dropped\n",
            "fflushwritebuf", 1, write3gbuf_idx);
}

int open_side(const BBFileFormat* ff, const char* ext) {
  char path[sizeof ff->file_date + 8];
  std::snprintf(path, sizeof path, "%s.%s", ff->file_date, ext);
  return card_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

void sleep_1ms() { platform::clock().sleep_ms(1); }

}  // namespace

int open_3g(BBFileFormat* ff) {
  const int fd = open_side(ff, "3gf");
  if (fd >= 0) {
    ff->fp_3g = fd;
    // Bytes still pending from before stay in the buffer; only the drop report starts afresh.
    g_drop_logged = false;
    return 0;
  }
  // The card's own failures follow the card rule; everything else is this
  // file's "EOUT0-4".
  const int err = errno;
  if (err == EROFS || err == ENOSPC) {
    card_write_error(err, __func__, 1, "EOUT0-2");
  } else {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-4\n", __func__, 4);
  }
  return -1;
}

int open_GPS(BBFileFormat* ff) {
  const int fd = open_side(ff, "gps");
  if (fd >= 0) {
    ff->fp_gps = fd;
    return 0;
  }
  card_write_error(errno, __func__, 1, "EOUT0-1");
  return -1;
}

int close_3g(BBFileFormat* ff) {
  if (ff->fp_3g >= 0) {
    ::close(ff->fp_3g);
    ff->fp_3g = -1;
    sleep_1ms();
  }
  return 0;
}

int close_GPS(BBFileFormat* ff) {
  if (ff->fp_gps >= 0) {
    ::close(ff->fp_gps);
    ff->fp_gps = -1;
    sleep_1ms();
  }
  return 0;
}

int fflushwrite3gbuf(BBFileFormat* ff) {
  if (ff->fp_3g < 0 || write3gbuf_idx == 0) return 0;
  if (card_write_all(ff->fp_3g, write_3g_buf, write3gbuf_idx) < 0) {
    // Some of the bytes may be in the file, and they are written again:
    // the seal reads the file back.
    if (ff->seal_3g != nullptr) ff->seal_3g->lose();
    card_write_error(errno, __func__, 1, "EOUT0-2");
    return -1;
  }
  if (ff->seal_3g != nullptr) ff->seal_3g->appended(write_3g_buf, write3gbuf_idx);
  std::memset(write_3g_buf, 0, write3gbuf_idx);
  write3gbuf_idx = 0;
  sleep_1ms();
  return 0;
}

int fflushwritegpsbuf(BBFileFormat* ff) {
  const GPSBuf& slot = gps_buf[ff->gps_buff_idx % GPS_BUF_COUNT];
  const std::uint32_t size = slot.size < sizeof slot.axisData ? slot.size : sizeof slot.axisData;
  if (size == 0 || ff->fp_gps < 0) return 0;
  if (card_write_all(ff->fp_gps, slot.axisData, size) < 0) {
    if (ff->seal_gps != nullptr) ff->seal_gps->lose();
    card_write_error(errno, __func__, 1, "EOUT0-2");
    return -1;
  }
  if (ff->seal_gps != nullptr) ff->seal_gps->appended(slot.axisData, size);
  sleep_1ms();
  return 0;
}

int fflushwritebuf(int b3G, const void* data, std::uint32_t size, BBFileFormat* /*ff*/) {
  if (b3G != 1) return 0;
  // The index never exceeds the buffer size, so this subtraction cannot wrap, whereas adding a
  // huge size to the index could.
  if (size > WRITE_3G_BUF_SIZE - write3gbuf_idx) {
    note_3g_drop();
    return 0;
  }
  std::memcpy(write_3g_buf + write3gbuf_idx, data, size);
  write3gbuf_idx += size;
  return 0;
}

int write_3g_record(BBFileFormat* ff, const Sen3GBuf& slot) {
  // Zero stands for "no sample yet". With a first stamp of 5000, a slot at 5100 gets offset 100,
  // stored as 00 00 00 64.
  if (ff->ull_3g_start_time == 0) ff->ull_3g_start_time = slot.timeStamp;
  const std::uint32_t offset = static_cast<std::uint32_t>(slot.timeStamp - ff->ull_3g_start_time);
  std::uint8_t be[4];
  SetUINT32(be, offset);
  // Updated even when the record is then dropped.
  ff->sen3gLasttimeStamp = slot.timeStamp;
  // A record goes in whole or not at all: never an offset without its axes.
  if (sizeof be + sizeof slot.axisData > WRITE_3G_BUF_SIZE - write3gbuf_idx) {
    // With 6 bytes left the offset alone would still fit, and fflushwritebuf returns 0 even when
    // it drops the axes.
    note_3g_drop();
    return 0;
  }
  if (fflushwritebuf(1, be, sizeof be, ff) < 0) return -1;
  if (fflushwritebuf(1, slot.axisData, sizeof slot.axisData, ff) < 0) return -2;
  return 0;
}

void reset_3g_buffer() {
  std::memset(write_3g_buf, 0, sizeof write_3g_buf);
  write3gbuf_idx = 0;
  g_drop_logged = false;
}
