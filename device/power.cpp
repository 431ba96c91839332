#include "device/power.h"

#include "core/globals.h"
#include "core/log.h"
#include "device/gpio.h"
#include "platform/clock.h"
#include "platform/kit.h"
#include "platform/platform.h"

int reboot_set() {
  log_write(LogDest::NAND, "[%s:%d]reboot set ....\n", __func__, 1);
  platform::sync_fs();
  platform::clock().sleep_ms(1000);
  platform::shell("reboot -f");
  platform::clock().sleep_ms(1000);

  MutexLock lock(gio_mutex);
  CSL_GpioObj obj;
  if (CSL_gpioOpen(&obj) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT5-2\n", __func__, 2);
    return -1;
  }
  CSL_gpioSetMode(&obj, GIO_REBOOT, 1);
  CSL_gpioClr(&obj, GIO_REBOOT);
  CSL_gpioClose(&obj);
  return 0;
}
