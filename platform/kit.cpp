/*
 * Models GPIO pins and hardware registers as small text files in two directories. Opening either
 * device stores its directory in the caller's object and checks that it exists; later calls build
 * a file name from that directory and a pin number or register address, so the open must come
 * first. Pin levels go through read_small and write_small, registers are only read, and no
 * descriptor stays open between calls.
 */
#include "platform/kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Small text files of at most a few bytes: read whole, bounded.
bool read_small(const std::string& p, char* buf, size_t cap) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte is held back for the terminator set below: a 16-byte buffer takes at most 15
  // characters.
  ssize_t n = ::read(fd, buf, cap - 1);
  ::close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

// Written through a temporary file and a rename so that the other side never
// reads a half-written level.
int write_small(const std::string& p, const char* text) {
  // Process and thread id in the name keep two writers of one pin from sharing a temporary file.
  const std::string tmp = p + ".w" + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const size_t len = std::char_traits<char>::length(text);
  bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

std::string pin_file(CSL_GpioHandle h, int pin) { return h->dir + "/" + std::to_string(pin); }
}  // namespace

int CSL_gpioOpen(CSL_GpioObj* obj) {
  if (obj == nullptr) return -1;
  obj->dir = platform::kit_path("gpio");
  return is_dir(obj->dir) ? 0 : -1;
}

int CSL_gpioGet(CSL_GpioHandle h, int pin) {
  char buf[16];
  // A pin whose file cannot be read counts as 0; otherwise the level is 1 only when atoi gives a
  // nonzero number.
  if (!read_small(pin_file(h, pin), buf, sizeof buf)) return 0;
  return std::atoi(buf) == 0 ? 0 : 1;
}

int CSL_gpioSet(CSL_GpioHandle h, int pin) { return write_small(pin_file(h, pin), "1\n"); }
int CSL_gpioClr(CSL_GpioHandle h, int pin) { return write_small(pin_file(h, pin), "0\n"); }

int CSL_gpioSetMode(CSL_GpioHandle h, int pin, int mode) {
  const std::string text = std::to_string(mode) + "\n";
  return write_small(pin_file(h, pin) + ".mode", text.c_str());
}

int CSL_gpioClose(CSL_GpioHandle h) {
  if (h) h->dir.clear();
  return 0;
}

int DRV_regOpen(DRV_RegWindow* win) {
  if (win == nullptr) return -1;
  win->dir = platform::kit_path("reg");
  return is_dir(win->dir) ? 0 : -1;
}

int DRV_regRead(const DRV_RegWindow* win, std::uint32_t addr, std::uint32_t* value) {
  if (win == nullptr || value == nullptr || win->dir.empty()) return -1;
  char name[16];
  // Address 0x1c40 becomes the file name 00001c40.
  std::snprintf(name, sizeof name, "%08x", addr);
  char buf[32];
  if (!read_small(win->dir + "/" + name, buf, sizeof buf)) return -1;
  char* end = nullptr;
  unsigned long v = std::strtoul(buf, &end, 16);
  // Text that does not begin with a hex number fails and leaves *value as it was.
  if (end == buf) return -1;
  *value = static_cast<std::uint32_t>(v);
  return 0;
}

int DRV_regClose(DRV_RegWindow* win) {
  if (win) win->dir.clear();
  return 0;
}
