#include "gsensor/i2c_bus.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/platform.h"

namespace {

// The bus's settling pause between byte transactions.
constexpr std::uint64_t kBytePauseUs = 10;

void byte_pause() { platform::clock().sleep_us(kBytePauseUs); }

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

struct Capability {
  unsigned long bit;
  const char* message;
};

// Every transfer checks all of them, whatever it needs itself: a bus that
// cannot carry the accelerometer's transactions is a board the recorder
// cannot run on.
constexpr Capability kRequired[] = {
    {I2C_FUNC_SMBUS_READ_BYTE, "\nError: I2C_FUNC_SMBUS_READ_BYTE function is required. Program halted.\n\n"},
    {I2C_FUNC_SMBUS_WRITE_BYTE, "\nError: I2C_FUNC_SMBUS_WRITE_BYTE function is required. Program halted.\n\n"},
    {I2C_FUNC_SMBUS_READ_BYTE_DATA,
     "\nError: I2C_FUNC_SMBUS_READ_BYTE_DATA function is required. Program halted.\n\n"},
    {I2C_FUNC_SMBUS_WRITE_BYTE_DATA,
     "\nError: I2C_FUNC_SMBUS_WRITE_BYTE_DATA function is required. Program halted.\n\n"},
    {I2C_FUNC_SMBUS_READ_WORD_DATA,
     "\nError: I2C_FUNC_SMBUS_READ_WORD_DATA function is required. Program halted.\n\n"},
    {I2C_FUNC_SMBUS_WRITE_WORD_DATA,
     "\nError: I2C_FUNC_SMBUS_WRITE_WORD_DATA function is required. Program halted.\n\n"},
};
static_assert(I2C_FUNC_SMBUS_READ_BYTE == 0x00020000 && I2C_FUNC_SMBUS_WRITE_WORD_DATA == 0x00400000);

// The bus device, opened at the first transfer and kept open between
// transfers under i2c_mutex (the monitor reads the accelerometer ten times a
// second). Each open checks the adapter, as the bus's functions are those of
// the adapter behind the descriptor; the slave is selected when the address
// differs from the one selected on the descriptor. A transfer in which a
// transaction failed leaves the bus closed, so that the next one opens it
// again; so does a move of the process to another board.
class KeptBus {
 public:
  // The descriptor with dev_addr's slave selected, or -1 after the failure
  // has been reported. Ends the process when the adapter lacks a required
  // function. Caller holds i2c_mutex.
  int acquire(std::uint8_t dev_addr, const char* caller, int line) {
    if (fd_ >= 0 && generation_ != platform::board_generation()) close();
    if (fd_ < 0 && !open(dev_addr, caller, line)) return -1;
    const unsigned long slave = dev_addr >> 1;
    if (slave != slave_) {
      if (platform::dev_ioctl(fd_, I2C_SLAVE, platform::dev_arg(slave)) < 0) {
        std::fprintf(stderr, "Error eeprom_open: %s\n", std::strerror(errno));
        close();
        return -1;
      }
      slave_ = slave;
    }
    return fd_;
  }

  void close() {
    if (fd_ >= 0) platform::dev_close(fd_);
    fd_ = -1;
    slave_ = kNoSlave;
  }

 private:
  static constexpr unsigned long kNoSlave = ~0ul;

  bool open(std::uint8_t dev_addr, const char* caller, int line) {
    fd_ = platform::dev_open(kI2cBusPath, O_RDWR);
    if (fd_ < 0) {
      std::fprintf(stderr, " ERROR  (%s|%s|%d): ", base_name(__FILE__), caller, line);
      std::fprintf(stderr, "i2c open fail (%d)\n", dev_addr);
      return false;
    }
    generation_ = platform::board_generation();
    unsigned long funcs = 0;
    if (platform::dev_ioctl(fd_, I2C_FUNCS, &funcs) < 0) {
      std::fprintf(stderr, "Error eeprom_open: %s\n", std::strerror(errno));
      close();
      return false;
    }
    for (const Capability& c : kRequired) {
      if ((funcs & c.bit) == 0) {
        std::fputs(c.message, stderr);
        // No orderly shutdown is possible without the sensor's bus; end here
        // without running other threads' teardown under them.
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    return true;
  }

  int fd_ = -1;
  unsigned long slave_ = kNoSlave;
  unsigned generation_ = 0;
};

KeptBus& kept_bus() {
  // Never destroyed: the monitor thread reads until the process ends.
  static KeptBus& bus = *new KeptBus;
  return bus;
}

// One transfer on the kept bus: the descriptor for it, and the bus closed at
// its end when a transaction failed.
class Transfer {
 public:
  Transfer(std::uint8_t dev_addr, const char* caller, int line)
      : fd_(kept_bus().acquire(dev_addr, caller, line)) {}
  ~Transfer() {
    if (failed_) kept_bus().close();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  int fd() const { return fd_; }
  // Notes a transaction's result; gives it back.
  int note(int result) {
    if (result < 0) failed_ = true;
    return result;
  }

 private:
  int fd_;
  bool failed_ = false;
};

// The kernel's read buffer of the bus is dropped before fresh register reads.
void flush_bus(int fd) { platform::dev_ioctl(fd, BLKFLSBUF, nullptr); }

}  // namespace

int i2c_smbus_access(int fd, std::uint8_t read_write, std::uint8_t command, std::uint32_t size, void* data) {
  i2c_smbus_ioctl_data args{};
  args.read_write = read_write;
  args.command = command;
  args.size = size;
  args.data = static_cast<i2c_smbus_data*>(data);
  return platform::dev_ioctl(fd, I2C_SMBUS, &args);
}

int i2c_smbus_write_byte(int fd, std::uint8_t value) {
  return i2c_smbus_access(fd, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr) < 0 ? -1 : 0;
}

int i2c_smbus_read_byte(int fd) {
  i2c_smbus_data data{};
  if (i2c_smbus_access(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0) return -1;
  return data.byte;
}

int i2c_smbus_write_byte_data(int fd, std::uint8_t command, std::uint8_t value) {
  i2c_smbus_data data{};
  data.byte = value;
  return i2c_smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data) < 0 ? -1 : 0;
}

int i2c_smbus_read_word_data(int fd, std::uint8_t command) {
  i2c_smbus_data data{};
  if (i2c_smbus_access(fd, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data) < 0) return -1;
  return data.word;
}

int i2c_write_1b(int fd, std::uint8_t reg) {
  const int r = i2c_smbus_write_byte(fd, reg);
  if (r < 0) std::fprintf(stderr, "Error i2c_write_1b: %s\n", std::strerror(errno));
  return r;
}

int i2c_write_2b(int fd, std::uint8_t reg, std::uint8_t value) {
  const int r = i2c_smbus_write_byte_data(fd, reg, value);
  if (r < 0) std::fprintf(stderr, "Error i2c_write_2b: %s\n", std::strerror(errno));
  return r;
}

int i2c_read_byte(int fd) { return i2c_smbus_read_byte(fd); }

int i2c_write_byte(int fd, std::uint8_t reg, std::uint8_t value) {
  const int r = i2c_write_2b(fd, reg, value);
  byte_pause();
  return r;
}

int i2c_read_word(int fd, std::uint8_t reg) { return i2c_smbus_read_word_data(fd, reg); }

int i2c_read8(std::uint8_t dev_addr, std::uint8_t reg_addr, std::uint8_t* reg_data, std::uint8_t data_len) {
  MutexLock lock(i2c_mutex);
  Transfer t(dev_addr, __func__, __LINE__);
  const int fd = t.fd();
  if (fd < 0) return -1;
  for (unsigned i = 0; i < data_len; ++i) {
    flush_bus(fd);
    int value = t.note(i2c_write_1b(fd, static_cast<std::uint8_t>(reg_addr + i)));
    if (value == 0) {
      byte_pause();
      value = t.note(i2c_read_byte(fd));
    }
    // A failed transaction leaves -1, which reads as 0xFF.
    reg_data[i] = static_cast<std::uint8_t>(value & 0xFF);
  }
  return 0;
}

int i2c_write8(std::uint8_t dev_addr, std::uint8_t reg_addr, const std::uint8_t* reg_data, std::uint8_t data_len) {
  MutexLock lock(i2c_mutex);
  Transfer t(dev_addr, __func__, __LINE__);
  const int fd = t.fd();
  if (fd < 0) return -1;
  for (unsigned i = 0; i < data_len; ++i) {
    t.note(i2c_write_byte(fd, static_cast<std::uint8_t>(reg_addr + i), reg_data[i]));
  }
  return 0;
}

int i2c_read16(std::uint8_t dev_addr, std::uint8_t reg_addr, std::uint16_t* reg_data, std::uint8_t data_len) {
  MutexLock lock(i2c_mutex);
  Transfer t(dev_addr, __func__, __LINE__);
  const int fd = t.fd();
  if (fd < 0) return -1;
  flush_bus(fd);
  for (unsigned i = 0; i < data_len; ++i) {
    const int word = t.note(i2c_read_word(fd, static_cast<std::uint8_t>(reg_addr + 2 * i)));
    if (word < 0) return word;
    reg_data[i] = static_cast<std::uint16_t>(word);
  }
  return 0;
}
