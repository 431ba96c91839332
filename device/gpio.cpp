/*
 * Runs each pin operation as a complete open, call and close of the GPIO device while gio_mutex is
 * held. The lock is declared before the device, so destruction in reverse order closes the device
 * before another thread can open it.
 */
#include "device/gpio.h"

#include "core/globals.h"
#include "core/log.h"
#include "platform/kit.h"

namespace {
// Opens the GPIO device for one operation and closes it on every path.
class GpioDevice {
 public:
  GpioDevice() : ok_(CSL_gpioOpen(&obj_) == 0) {}
  ~GpioDevice() {
    if (ok_) CSL_gpioClose(&obj_);
  }
  // A copy would close the same device a second time.
  GpioDevice(const GpioDevice&) = delete;
  GpioDevice& operator=(const GpioDevice&) = delete;
  bool ok() const { return ok_; }
  CSL_GpioHandle handle() { return &obj_; }

 private:
  // Must stay ahead of ok_: members are initialised in this order, and the open that sets ok_
  // fills obj_.
  CSL_GpioObj obj_;
  bool ok_;
};
}  // namespace

int get_gio_status(int gio_num) {
  MutexLock lock(gio_mutex);
  GpioDevice dev;
  if (!dev.ok()) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-0\n", __func__, 1);
    return -1;
  }
  return CSL_gpioGet(dev.handle(), gio_num);
}

int set_gio_status(int gio_num, int flag) {
  MutexLock lock(gio_mutex);
  GpioDevice dev;
  if (!dev.ok()) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-1\n", __func__, 1);
    return -1;
  }
  if (flag == 1) {
    CSL_gpioSet(dev.handle(), gio_num);
  } else {
    CSL_gpioClr(dev.handle(), gio_num);
  }
  return 0;
}

int set_gio_mode(int gio_num, int flag) {
  MutexLock lock(gio_mutex);
  GpioDevice dev;
  if (!dev.ok()) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-2\n", __func__, 1);
    return -1;
  }
  CSL_gpioSetMode(dev.handle(), gio_num, flag);
  return 0;
}
