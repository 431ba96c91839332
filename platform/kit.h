// Stand-ins for the chip-support kit's GPIO device and register window.
//
// On a PC (and until the vendor kit is plugged in on the board) both are
// files: the GPIO "device" is the directory sys/gpio with one text file per
// pin ("0"/"1") and "<pin>.mode" for its mode; the register window is the
// directory sys/reg with one file per register address holding hex text.
// A missing directory makes the open fail, exactly as a missing device would.
#pragma once

#include <cstdint>
#include <string>

struct CSL_GpioObj {
  std::string dir;
};
using CSL_GpioHandle = CSL_GpioObj*;

// 0 on success (handle filled), -1 when the GPIO device cannot be opened.
int CSL_gpioOpen(CSL_GpioObj* obj);
// Level 0 or 1 of the pin; a pin never written reads 0.
int CSL_gpioGet(CSL_GpioHandle h, int pin);
int CSL_gpioSet(CSL_GpioHandle h, int pin);
int CSL_gpioClr(CSL_GpioHandle h, int pin);
int CSL_gpioSetMode(CSL_GpioHandle h, int pin, int mode);
int CSL_gpioClose(CSL_GpioHandle h);

struct DRV_RegWindow {
  std::string dir;
};
// Maps the register window; 0 or -1.
int DRV_regOpen(DRV_RegWindow* win);
// Reads the 32-bit register at a physical address; 0 or -1.
int DRV_regRead(const DRV_RegWindow* win, std::uint32_t addr, std::uint32_t* value);
int DRV_regClose(DRV_RegWindow* win);
