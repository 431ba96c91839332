// Character devices driven by ioctls: the I2C bus ("/dev/i2c/0") and the
// real-time clock ("/dev/rtc", "/dev/rtc0").
//
// The drivers above this seam issue the kernel's own requests with the
// kernel's own structures (I2C_FUNCS, I2C_SLAVE, I2C_SMBUS with
// i2c_smbus_ioctl_data, BLKFLSBUF, RTC_RD_TIME and RTC_SET_TIME with
// rtc_time); this header brings in their definitions. The target build hands
// the calls to the kernel. The host build answers them with models of the
// board's chips (an i2c-dev adapter with a BMA250 accelerometer, an RTC)
// whose state lives in the board root's sys/ directory; a device whose node
// is missing under the board root fails to open, as it would on the board.
#pragma once

#include <linux/i2c-dev.h>  // I2C_SLAVE, I2C_FUNCS, I2C_SMBUS, i2c_smbus_ioctl_data
#include <linux/i2c.h>      // I2C_FUNC_*, I2C_SMBUS_*, i2c_smbus_data
#include <linux/rtc.h>      // RTC_RD_TIME, RTC_SET_TIME, rtc_time
#include <sys/ioctl.h>
#include <sys/mount.h>      // BLKFLSBUF

#include <cstdint>

namespace platform {

// Same contract as open(2), ioctl(2) and close(2): -1 with errno on failure.
//
// `logical` is the board's logical path ("/dev/i2c/0"). Requests whose
// argument is an integer rather than a pointer (I2C_SLAVE) take the value
// cast to a pointer, exactly the bits the kernel receives:
//   dev_ioctl(fd, I2C_SLAVE, dev_arg(addr));
// A descriptor from dev_open is released only with dev_close.
int dev_open(const char* logical, int flags);
int dev_ioctl(int fd, unsigned long request, void* arg);
int dev_close(int fd);

inline void* dev_arg(unsigned long value) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

}  // namespace platform
