// Stand-ins for the chip-support kit's GPIO device and register window.
//
// On a PC (and until the vendor kit is plugged in on the board) both are
// files: the GPIO "device" is the directory sys/gpio with one text file per
// pin ("0"/"1") and "<pin>.mode" for its mode; the register window is the
// directory sys/reg with one file per register address holding hex text.
// A missing directory makes the open fail, exactly as a missing device would.
//
// An open device is kept: its directory and every file read through it stay
// open, and a file is read again only when it changed. The board (the
// simulator, a test, a person) may write a file in place or replace it with a
// rename; both are seen by the next read. Where the kernel offers inotify,
// each use of a device looks once at its change queue (one system call) and
// an unchanged file is not read again; elsewhere a read checks the kept
// descriptor and reads it at offset 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A directory of small device files, opened once and kept (RAII: the
// directory, its change queue and the kept files are closed with it). One
// thread at a time: the owner's lock (gio_mutex for the GPIO device)
// serialises its use. Each use starts with present(), which takes in what
// the board changed since the last one.
// Called after every write through a DeviceDir with the directory's name
// ("gpio"), the file's and the text. For tests, which count what the
// recorder drives (a pin is written in place, so the kernel's change events
// of two quick writes can merge); the recorder itself sets none.
using KitWriteObserver = void (*)(std::string_view dir, std::string_view name, std::string_view text);
void set_kit_write_observer(KitWriteObserver observer);

class DeviceDir {
 public:
  DeviceDir() = default;
  ~DeviceDir();
  DeviceDir(const DeviceDir&) = delete;
  DeviceDir& operator=(const DeviceDir&) = delete;

  // Opens the kit directory rel ("gpio", "reg"); false when it is not there.
  // watch = false leaves out the change queue (as where the kernel has no
  // inotify): every read then checks its file.
  bool open(std::string_view rel, bool watch = true);
  void close();
  bool is_open() const { return dir_fd_ >= 0; }
  // False once the directory went away (removed or moved) or the process
  // was pointed at another board: the owner closes and opens again.
  bool present();
  // The text of file `name` (at most 31 bytes): true with *out set, false
  // when the file is missing or cannot be read.
  bool read(const std::string& name, std::string_view* out);
  // Writes text as the whole of file `name` (made when missing) through a
  // descriptor kept for it, opened again when the file was replaced or
  // removed. 0 or -1.
  int write(const std::string& name, std::string_view text);

 private:
  struct File {
    std::string name;
    int fd = -1;
    bool dirty = true;  // changed since it was last read (or never read)
    bool present = false;
    std::size_t len = 0;
    char text[32] = {};
    int wfd = -1;           // kept for writes
    bool replaced = false;  // the name was made, removed or renamed since wfd was opened
  };
  File& file_of(const std::string& name);
  void drain_changes();
  void refresh(File& f);
  void mark_dirty(std::string_view name, bool replaced);

  int dir_fd_ = -1;
  int notify_fd_ = -1;  // inotify on the directory; -1: every read refreshes
  int watch_ = -1;
  int parent_watch_ = -1;
  std::string name_;  // the directory's name in its parent
  bool gone_ = false;
  unsigned generation_ = 0;
  std::vector<File> files_;
};

}  // namespace platform

struct CSL_GpioObj {
  platform::DeviceDir dir;
};
using CSL_GpioHandle = CSL_GpioObj*;

// 0 on success (handle filled), -1 when the GPIO device cannot be opened.
int CSL_gpioOpen(CSL_GpioObj* obj);
// Stand-in extra for a kept handle: 0 while the device is still there, -1
// once it went away (the handle is then closed and opened again).
int CSL_gpioCheck(CSL_GpioHandle h);
// Level 0 or 1 of the pin; a pin never written reads 0.
int CSL_gpioGet(CSL_GpioHandle h, int pin);
int CSL_gpioSet(CSL_GpioHandle h, int pin);
int CSL_gpioClr(CSL_GpioHandle h, int pin);
int CSL_gpioSetMode(CSL_GpioHandle h, int pin, int mode);
int CSL_gpioClose(CSL_GpioHandle h);

struct DRV_RegWindow {
  platform::DeviceDir dir;
};
// Maps the register window; 0 or -1.
int DRV_regOpen(DRV_RegWindow* win);
// Stand-in extra for a kept window: 0 while it is still mapped, -1 once it
// went away.
int DRV_regCheck(DRV_RegWindow* win);
// Reads the 32-bit register at a physical address; 0 or -1.
int DRV_regRead(DRV_RegWindow* win, std::uint32_t addr, std::uint32_t* value);
int DRV_regClose(DRV_RegWindow* win);
