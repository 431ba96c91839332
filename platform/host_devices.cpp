// Host build: the ioctl devices of the board, answered by models.
//
// A node under the board root (dev/i2c/0, dev/rtc, dev/rtc0) is only a
// presence mark: when it is missing the open fails with ENOENT, otherwise the
// caller gets a real descriptor (an O_PATH descriptor of the mark, so the
// number is unique and nothing is read from it) bound to a model here.
//
// I2C: an i2c-dev adapter with a BMA250 at slave 0x18 on bus 0. The chip's
// acceleration comes from <root>/sys/bma250 ("x y z" raw 10-bit counts plus
// optional words; "chk=N", the sum of the three counts, tells a read that
// met the board's write half done), read again for every transaction but
// those that only go on through a sample already latched (below), through a
// descriptor kept open; its writable registers live
// in this process, like a chip that is reset when the board (the recorder)
// starts. A transaction to an address where nothing answers fails with
// EREMOTEIO, which is what the DM368's I2C controller reports for a missing
// acknowledge.
//
// RTC: host clock + offset in seconds from <root>/sys/rtc, read as UTC;
// setting it stores the new offset there and notes it in run/board.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/devices.h"
#include "platform/platform.h"

namespace platform {
namespace {

// --- small bounded file helpers -------------------------------------------

// Reads at most cap-1 bytes of a small text file into buf (NUL-terminated).
// When the file is longer than that, the token cut by the end of the buffer is
// dropped so that "1234" never reads as "12". False when the file cannot be
// read.
bool read_small_text(const std::string& path, char* buf, std::size_t cap, std::size_t* len) {
  *len = 0;
  buf[0] = '\0';
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::size_t n = 0;
  bool truncated = false;
  for (;;) {
    if (n == cap - 1) {
      char extra = 0;
      ssize_t r;
      do {
        r = ::read(fd, &extra, 1);
      } while (r < 0 && errno == EINTR);
      truncated = r > 0;
      break;
    }
    const std::size_t want = cap - 1 - n;
    const ssize_t r = ::read(fd, buf + n, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
    // A regular file reads short only at its end: no second read to see it.
    if (static_cast<std::size_t>(r) < want) break;
  }
  ::close(fd);
  if (truncated) {
    while (n > 0 && buf[n - 1] != ' ' && buf[n - 1] != '\t' && buf[n - 1] != '\n' && buf[n - 1] != '\r') --n;
  }
  buf[n] = '\0';
  *len = n;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Calls fn(token) for every whitespace-separated token of text.
template <typename Fn>
void for_each_token(std::string_view text, Fn fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) fn(text.substr(i, j - i));
    i = j;
  }
}

// Whole-token signed decimal integer; values beyond the range of long long
// saturate. False when the token is not a number.
bool parse_integer(std::string_view tok, long long* out) {
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty()) return false;
  const char* first = tok.data();
  const char* last = tok.data() + tok.size();
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v, 10);
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) {
    v = tok.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  } else if (ec != std::errc()) {
    return false;
  }
  *out = v;
  return true;
}

// Replaces a small state file through a temporary file and a rename, so that
// a reader never sees half of it.
bool replace_small_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::int64_t host_now_s() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// --- BMA250 -----------------------------------------------------------------

constexpr unsigned long kBmaSlave = 0x18;
constexpr std::uint8_t kBmaChipId = 0x03;
constexpr std::uint8_t kRegChipId = 0x00;
constexpr std::uint8_t kRegAccXLsb = 0x02;
constexpr std::uint8_t kRegAccZMsb = 0x07;
constexpr std::uint8_t kRegRange = 0x0F;      // first writable register
constexpr std::uint8_t kRegBandwidth = 0x10;
constexpr std::uint8_t kRegSoftReset = 0x14;  // write-only
constexpr std::uint8_t kRegLast = 0x3F;       // end of the register map
constexpr std::uint8_t kSoftResetCode = 0xB6;
constexpr int kNoAck = EREMOTEIO;

// What the adapter offers: the SMBus transactions this model carries out.
constexpr unsigned long kAdapterFuncs = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
                                        I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;

// Contents of sys/bma250.
struct BmaInput {
  std::array<int, 3> axis{0, 0, 0};       // raw counts, -512..511
  std::array<bool, 3> stale{false, false, false};  // new-data flag clear
  bool absent = false;
  bool nocaps = false;
  std::uint8_t chip_id = kBmaChipId;
};

// The board's acceleration file, kept open: the chip is read ten times a
// second, and a path look-up, an open and a close a sample made the model
// cost more system calls than the bus transfers it stands for. The board
// writes it in place; a file replaced by a rename (or removed) is noticed
// within a second, another board root at once. Used under g_mutex.
struct KeptBmaFile {
  unsigned generation = 0;
  int fd = -1;
  std::uint64_t checked_ms = 0;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The text of the file now; false when there is none.
  bool read(char* buf, std::size_t cap, std::size_t* len) {
    *len = 0;
    buf[0] = '\0';
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t now_ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    if (generation != board_generation()) {
      close();
      generation = board_generation();
    }
    if (fd >= 0 && now_ms - checked_ms >= 1000) {
      checked_ms = now_ms;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_nlink == 0) close();
    }
    if (fd < 0) {
      fd = ::open(kit_path("bma250").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      checked_ms = now_ms;
      if (fd < 0) return false;
    }
    ssize_t n;
    do {
      n = ::pread(fd, buf, cap - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      close();
      return false;
    }
    *len = static_cast<std::size_t>(n);
    // A token cut by the end of the buffer is dropped, so that "1234" never
    // reads as "12".
    if (*len == cap - 1) {
      while (*len > 0 && !std::strchr(" \t\n\r", buf[*len - 1])) --*len;
    }
    buf[*len] = '\0';
    return true;
  }
};
KeptBmaFile g_bma_file;

BmaInput parse_bma_input(std::string_view text, bool* torn) {
  BmaInput in;
  long long check = 0;
  bool has_check = false;
  int axes_seen = 0;
  for_each_token(text, [&](std::string_view tok) {
    long long v = 0;
    if (parse_integer(tok, &v)) {
      if (axes_seen < 3) {
        // The converter saturates; so does the model.
        in.axis[static_cast<std::size_t>(axes_seen++)] = static_cast<int>(v < -512 ? -512 : (v > 511 ? 511 : v));
      }
    } else if (tok.substr(0, 4) == "chk=" && parse_integer(tok.substr(4), &v)) {
      check = v;
      has_check = true;
    } else if (tok == "absent") {
      in.absent = true;
    } else if (tok == "nocaps") {
      in.nocaps = true;
    } else if (tok == "stale") {
      in.stale = {true, true, true};
    } else if (tok.substr(0, 6) == "stale=") {
      for (char c : tok.substr(6)) {
        if (c == 'x') in.stale[0] = true;
        if (c == 'y') in.stale[1] = true;
        if (c == 'z') in.stale[2] = true;
      }
    } else if (tok.substr(0, 3) == "id=") {
      std::string_view hex = tok.substr(3);
      if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
      unsigned v8 = 0;
      const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v8, 16);
      if (!hex.empty() && ec == std::errc() && ptr == hex.data() + hex.size() && v8 <= 0xFF) {
        in.chip_id = static_cast<std::uint8_t>(v8);
      }
    }
    // Anything else is left for newer boards.
  });
  // The board writes the sum of the three counts beside them: a read that
  // met a write half done does not add up.
  *torn = has_check && check != static_cast<long long>(in.axis[0]) + in.axis[1] + in.axis[2];
  return in;
}

BmaInput read_bma_input() {
  char buf[256];
  std::size_t len = 0;
  BmaInput in;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!g_bma_file.read(buf, sizeof buf, &len)) return BmaInput{};
    bool torn = false;
    in = parse_bma_input(std::string_view(buf, len), &torn);
    if (!torn) break;
  }
  return in;
}

// Register state of the chip. It belongs to one board root; a process that
// moves to another board (tests do) meets a freshly reset chip there.
struct Bma250Chip {
  std::string root;
  std::array<std::uint8_t, 256> regs{};
  std::uint8_t pointer = 0;

  void reset() {
    regs.fill(0);
    regs[kRegRange] = 0x03;      // +-2 g
    regs[kRegBandwidth] = 0x1F;  // unfiltered
    pointer = 0;
  }
};

enum class Kind { I2cBus, Rtc };

struct Handle {
  Kind kind = Kind::I2cBus;
  bool has_bma250 = false;  // bus 0
  unsigned long slave = 0;  // as the kernel: nothing selected is address 0
  // The acceleration is latched per descriptor when a read reaches the data
  // block; reads that go on forward through the block keep that sample, a
  // read at or before a register already read in it latches a fresh one. So
  // one transfer of all three axes returns one sample, and every new
  // transfer, on a kept descriptor too, a fresh one.
  bool latched = false;
  std::uint8_t last_data_reg = 0;  // highest data register read from the sample
  BmaInput sample;
};

std::mutex g_mutex;  // guards everything below; every model call runs under it
std::map<int, Handle> g_handles;
Bma250Chip g_chip;

void sync_chip_to_board() {
  if (g_chip.root != board_root()) {
    g_chip.root = board_root();
    g_chip.reset();
  }
}

bool is_data_reg(unsigned reg) { return reg >= kRegAccXLsb && reg <= kRegAccZMsb; }

// True when a read of count registers from first only goes on through the
// sample latched on the descriptor: the board's state is then the latch's.
bool continues_latch(const Handle& h, unsigned first, unsigned count) {
  return h.latched && count > 0 && is_data_reg(first) && is_data_reg(first + count - 1) && first > h.last_data_reg;
}

std::uint8_t chip_read(Handle& h, const BmaInput& now, std::uint8_t reg) {
  if (is_data_reg(reg)) {
    if (!h.latched || reg <= h.last_data_reg) {
      h.sample = now;
      h.latched = true;
    }
    h.last_data_reg = reg;
    const std::size_t axis = static_cast<std::size_t>(reg - kRegAccXLsb) / 2;
    const unsigned raw = static_cast<unsigned>(h.sample.axis[axis]) & 0x3FFu;
    if ((reg - kRegAccXLsb) % 2 == 0) {
      return static_cast<std::uint8_t>(((raw & 0x3u) << 6) | (h.sample.stale[axis] ? 0u : 1u));
    }
    return static_cast<std::uint8_t>(raw >> 2);
  }
  if (reg == kRegChipId) return now.chip_id;
  if (reg == kRegSoftReset) return 0;
  return g_chip.regs[reg];
}

void chip_write(std::uint8_t reg, std::uint8_t value) {
  // Below the range register everything is read-only; past the end of the
  // map nothing is decoded. The chip acknowledges and ignores such writes.
  if (reg < kRegRange || reg > kRegLast) return;
  if (reg == kRegSoftReset) {
    if (value == kSoftResetCode) g_chip.reset();
    return;
  }
  g_chip.regs[reg] = value;
}

int smbus_transfer(Handle& h, void* arg) {
  if (arg == nullptr) return EFAULT;
  i2c_smbus_ioctl_data req{};
  std::memcpy(&req, arg, sizeof req);

  // The request checks of i2c-dev, before anything reaches the bus.
  std::uint32_t size = req.size;
  switch (size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      break;
    default:
      return EINVAL;
  }
  const bool read = req.read_write == I2C_SMBUS_READ;
  if (!read && req.read_write != I2C_SMBUS_WRITE) return EINVAL;
  const bool needs_data = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read));
  if (needs_data && req.data == nullptr) return EINVAL;

  // Only the part of the union that the transaction uses is copied, as the
  // kernel does: callers may pass a smaller buffer for a byte or a word.
  std::size_t datasize = sizeof(i2c_smbus_data::block);
  if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA) datasize = sizeof(i2c_smbus_data::byte);
  if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) datasize = sizeof(i2c_smbus_data::word);
  i2c_smbus_data data{};
  if (needs_data && (!read || size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_PROC_CALL ||
                     size == I2C_SMBUS_BLOCK_PROC_CALL)) {
    std::memcpy(&data, req.data, datasize);
  }
  if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    size = I2C_SMBUS_I2C_BLOCK_DATA;
    if (read) data.block[0] = I2C_SMBUS_BLOCK_MAX;
  }
  if (size == I2C_SMBUS_I2C_BLOCK_DATA && (data.block[0] == 0 || data.block[0] > I2C_SMBUS_BLOCK_MAX)) {
    return EINVAL;
  }

  // The registers a read reaches: a read that only continues the latched
  // sample needs nothing from the board (the file is not read again).
  unsigned first = 0, count = 0;
  if (read) {
    switch (size) {
      case I2C_SMBUS_BYTE: first = g_chip.pointer; count = 1; break;
      case I2C_SMBUS_BYTE_DATA: first = req.command; count = 1; break;
      case I2C_SMBUS_WORD_DATA: first = req.command; count = 2; break;
      case I2C_SMBUS_I2C_BLOCK_DATA: first = req.command; count = data.block[0]; break;
      default: break;
    }
  }
  const BmaInput now = continues_latch(h, first, count) ? h.sample : read_bma_input();
  if (now.nocaps) return EOPNOTSUPP;
  if (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL) {
    return EOPNOTSUPP;
  }
  if (!h.has_bma250 || h.slave != kBmaSlave || now.absent) return kNoAck;

  sync_chip_to_board();
  const std::uint8_t cmd = req.command;
  switch (size) {
    case I2C_SMBUS_QUICK:
      break;
    case I2C_SMBUS_BYTE:
      if (read) {
        data.byte = chip_read(h, now, g_chip.pointer);
        ++g_chip.pointer;
      } else {
        g_chip.pointer = cmd;
      }
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (read) {
        data.byte = chip_read(h, now, cmd);
      } else {
        chip_write(cmd, data.byte);
      }
      g_chip.pointer = static_cast<std::uint8_t>(cmd + 1);
      break;
    case I2C_SMBUS_WORD_DATA: {
      const auto next = static_cast<std::uint8_t>(cmd + 1);
      if (read) {
        const std::uint8_t lo = chip_read(h, now, cmd);
        const std::uint8_t hi = chip_read(h, now, next);
        data.word = static_cast<std::uint16_t>(lo | (hi << 8));
      } else {
        chip_write(cmd, static_cast<std::uint8_t>(data.word & 0xFF));
        chip_write(next, static_cast<std::uint8_t>(data.word >> 8));
      }
      g_chip.pointer = static_cast<std::uint8_t>(cmd + 2);
      break;
    }
    case I2C_SMBUS_I2C_BLOCK_DATA: {
      const unsigned n = data.block[0];
      for (unsigned i = 0; i < n; ++i) {
        const auto reg = static_cast<std::uint8_t>(cmd + i);
        if (read) {
          data.block[1 + i] = chip_read(h, now, reg);
        } else {
          chip_write(reg, data.block[1 + i]);
        }
      }
      g_chip.pointer = static_cast<std::uint8_t>(cmd + n);
      break;
    }
    default:
      return EOPNOTSUPP;
  }
  if (read && needs_data) std::memcpy(req.data, &data, datasize);
  return 0;
}

int i2c_ioctl(Handle& h, unsigned long request, void* arg) {
  switch (request) {
    case BLKFLSBUF:
      // i2c-dev has no read buffer to flush; the request is harmless.
      return 0;
    case I2C_FUNCS: {
      if (arg == nullptr) return EFAULT;
      const unsigned long funcs = read_bma_input().nocaps ? 0ul : kAdapterFuncs;
      std::memcpy(arg, &funcs, sizeof funcs);
      return 0;
    }
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
      const auto addr = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
      if (addr > 0x7F) return EINVAL;  // ten-bit addressing is not offered
      h.slave = addr;
      return 0;
    }
    case I2C_SMBUS:
      return smbus_transfer(h, arg);
    default:
      return ENOTTY;
  }
}

// --- RTC ----------------------------------------------------------------------

// The clock holds years up to 9999; offsets beyond are not a clock.
constexpr std::int64_t kMaxRtcOffset = 1ll << 40;
constexpr int kMaxRtcYear = 9999;

std::int64_t read_rtc_offset() {
  char buf[64];
  std::size_t len = 0;
  if (!read_small_text(kit_path("rtc"), buf, sizeof buf, &len)) return 0;
  std::int64_t off = 0;
  bool first = true;
  for_each_token(std::string_view(buf, len), [&](std::string_view tok) {
    if (!first) return;
    first = false;
    long long v = 0;
    if (parse_integer(tok, &v)) off = v;
  });
  if (off > kMaxRtcOffset) off = kMaxRtcOffset;
  if (off < -kMaxRtcOffset) off = -kMaxRtcOffset;
  return off;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int mon, std::int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[mon] + ((mon == 1 && is_leap(year)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (mon 1..12).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The checks the kernel applies to a time before it reaches the chip.
int validate_rtc_time(const rtc_time& tm) {
  if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon >= 12 || tm.tm_mday < 1 ||
      tm.tm_mday > month_days(tm.tm_mon, static_cast<std::int64_t>(tm.tm_year) + 1900) || tm.tm_hour < 0 ||
      tm.tm_hour >= 24 || tm.tm_min < 0 || tm.tm_min >= 60 || tm.tm_sec < 0 || tm.tm_sec >= 60) {
    return EINVAL;
  }
  if (static_cast<std::int64_t>(tm.tm_year) + 1900 > kMaxRtcYear) return ERANGE;
  return 0;
}

int rtc_read(void* arg) {
  if (arg == nullptr) return EFAULT;
  const time_t t = static_cast<time_t>(host_now_s() + read_rtc_offset());
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return EINVAL;
  rtc_time out{};
  out.tm_sec = tm.tm_sec;
  out.tm_min = tm.tm_min;
  out.tm_hour = tm.tm_hour;
  out.tm_mday = tm.tm_mday;
  out.tm_mon = tm.tm_mon;
  out.tm_year = tm.tm_year;
  out.tm_wday = tm.tm_wday;
  out.tm_yday = tm.tm_yday;
  out.tm_isdst = 0;
  // A clock holding a time the kernel would not accept reads as invalid.
  if (validate_rtc_time(out) != 0) return EINVAL;
  std::memcpy(arg, &out, sizeof out);
  return 0;
}

int rtc_set(const void* arg) {
  if (arg == nullptr) return EFAULT;
  rtc_time in{};
  std::memcpy(&in, arg, sizeof in);
  if (const int err = validate_rtc_time(in)) return err;
  const std::int64_t t = days_from_civil(static_cast<std::int64_t>(in.tm_year) + 1900, in.tm_mon + 1, in.tm_mday) * 86400 +
                         in.tm_hour * 3600 + in.tm_min * 60 + in.tm_sec;
  const std::int64_t off = t - host_now_s();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(off));
  if (!replace_small_file(kit_path("rtc"), std::string_view(text, static_cast<std::size_t>(n)))) return EIO;
  char line[112];
  std::snprintf(line, sizeof line, "recorder: rtc set to %04d-%02d-%02d %02d:%02d:%02d UTC (offset %lld s)",
                in.tm_year + 1900, in.tm_mon + 1, in.tm_mday, in.tm_hour, in.tm_min, in.tm_sec,
                static_cast<long long>(off));
  board_log(line);
  return 0;
}

int rtc_ioctl(unsigned long request, void* arg) {
  switch (request) {
    case RTC_RD_TIME:
      return rtc_read(arg);
    case RTC_SET_TIME:
      return rtc_set(arg);
    case BLKFLSBUF:
      return 0;
    default:
      return ENOTTY;
  }
}

// --- which model a node is --------------------------------------------------

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool model_for(std::string_view logical, Handle* h) {
  for (std::string_view prefix : {std::string_view("/dev/i2c/"), std::string_view("/dev/i2c-")}) {
    if (logical.substr(0, prefix.size()) == prefix && all_digits(logical.substr(prefix.size()))) {
      h->kind = Kind::I2cBus;
      h->has_bma250 = logical.substr(prefix.size()) == "0";
      return true;
    }
  }
  constexpr std::string_view kRtc = "/dev/rtc";
  if (logical == kRtc || (logical.substr(0, kRtc.size()) == kRtc && all_digits(logical.substr(kRtc.size())))) {
    h->kind = Kind::Rtc;
    return true;
  }
  return false;
}

}  // namespace

int dev_open(const char* logical, int flags) {
  (void)flags;  // the models do not care how they were opened; nor does the kernel for these ioctls
  if (logical == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (board_root().empty()) {
    // Without a board there are no device nodes; the host's own are never used.
    errno = ENOENT;
    return -1;
  }
  const std::string real = real_path(logical);
  const int fd = ::open(real.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  Handle h;
  if (!model_for(logical, &h)) {
    ::close(fd);
    errno = ENXIO;  // a node without a driver behind it
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // A number left in the table by a descriptor closed behind our back is
  // simply taken over.
  g_handles.insert_or_assign(fd, h);
  return fd;
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_handles.find(fd);
  if (it == g_handles.end()) {
    errno = EBADF;
    return -1;
  }
  const int err = it->second.kind == Kind::I2cBus ? i2c_ioctl(it->second, request, arg) : rtc_ioctl(request, arg);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int dev_close(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_handles.find(fd);
  if (it == g_handles.end()) {
    errno = EBADF;
    return -1;
  }
  g_handles.erase(it);
  return ::close(fd);
}

}  // namespace platform
