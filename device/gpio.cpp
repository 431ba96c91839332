#include "device/gpio.h"

#include "core/globals.h"
#include "core/log.h"
#include "platform/kit.h"

namespace {

// The GPIO device, opened at its first use and kept open under gio_mutex;
// opened again when it went away. The power monitor reads two pins every
// 200 ms and the LEDs change at every blink edge: opening the device for
// each call cost a path look-up, an open and a close every time.
class KeptGpio {
 public:
  // The open device, or nullptr when it cannot be opened. Caller holds
  // gio_mutex.
  CSL_GpioHandle get() {
    if (open_ && CSL_gpioCheck(&obj_) != 0) {
      CSL_gpioClose(&obj_);
      open_ = false;
    }
    if (!open_) open_ = CSL_gpioOpen(&obj_) == 0;
    return open_ ? &obj_ : nullptr;
  }

 private:
  CSL_GpioObj obj_;
  bool open_ = false;
};

KeptGpio& kept_gpio() {
  // Never destroyed: detached threads drive pins until the process ends.
  static KeptGpio& kept = *new KeptGpio;
  return kept;
}

}  // namespace

int get_gio_status(int gio_num) {
  MutexLock lock(gio_mutex);
  const CSL_GpioHandle dev = kept_gpio().get();
  if (dev == nullptr) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-0\n", __func__, 1);
    return -1;
  }
  return CSL_gpioGet(dev, gio_num);
}

void get_gio_statuses(const int* gio_nums, int* levels, int count) {
  MutexLock lock(gio_mutex);
  const CSL_GpioHandle dev = kept_gpio().get();
  if (dev == nullptr) log_write(LogDest::NAND, "[%s:%d]EOUT5-0\n", "get_gio_status", 1);
  for (int i = 0; i < count; ++i) levels[i] = dev == nullptr ? -1 : CSL_gpioGet(dev, gio_nums[i]);
}

int set_gio_status(int gio_num, int flag) {
  MutexLock lock(gio_mutex);
  const CSL_GpioHandle dev = kept_gpio().get();
  if (dev == nullptr) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-1\n", __func__, 1);
    return -1;
  }
  if (flag == 1) {
    CSL_gpioSet(dev, gio_num);
  } else {
    CSL_gpioClr(dev, gio_num);
  }
  return 0;
}

int set_gio_mode(int gio_num, int flag) {
  MutexLock lock(gio_mutex);
  const CSL_GpioHandle dev = kept_gpio().get();
  if (dev == nullptr) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-2\n", __func__, 1);
    return -1;
  }
  CSL_gpioSetMode(dev, gio_num, flag);
  return 0;
}
