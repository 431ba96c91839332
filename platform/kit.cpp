#include "platform/kit.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// What changes a file of the directory, or the directory itself.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What takes the directory away, seen from its parent: the kept descriptors
// hold the directory itself, whose own "deleted" event then only comes when
// they are closed.
constexpr std::uint32_t kParentMask = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool removed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::atomic<KitWriteObserver> g_write_observer{nullptr};

}  // namespace

DeviceDir::~DeviceDir() { close(); }

bool DeviceDir::open(std::string_view rel, bool watch) {
  close();
  const std::string path = kit_path(rel);
  dir_fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return false;
  generation_ = board_generation();
  const std::size_t slash = path.find_last_of('/');
  name_ = path.substr(slash + 1);
  // Without inotify (a kernel without it, or the instances used up) every
  // read checks its file instead.
  notify_fd_ = watch ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (notify_fd_ >= 0) {
    watch_ = ::inotify_add_watch(notify_fd_, path.c_str(), kWatchMask);
    parent_watch_ = slash == std::string::npos || slash == 0
                        ? -1
                        : ::inotify_add_watch(notify_fd_, path.substr(0, slash).c_str(), kParentMask);
    if (watch_ < 0 || parent_watch_ < 0) close_fd(notify_fd_);
  }
  // The directory may have been replaced between the open and the watch.
  if (notify_fd_ >= 0 && removed(dir_fd_)) gone_ = true;
  return true;
}

void DeviceDir::close() {
  for (File& f : files_) {
    close_fd(f.fd);
    close_fd(f.wfd);
  }
  files_.clear();
  close_fd(notify_fd_);
  close_fd(dir_fd_);
  watch_ = -1;
  parent_watch_ = -1;
  gone_ = false;
}

void DeviceDir::mark_dirty(std::string_view name, bool replaced) {
  for (File& f : files_) {
    if (f.name != name) continue;
    f.dirty = true;
    if (replaced) f.replaced = true;
  }
}

void DeviceDir::drain_changes() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing (more) changed
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // The name is NUL-padded.
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every file is read again, and the directory
        // looked at.
        for (File& f : files_) f.dirty = f.replaced = true;
        if (removed(dir_fd_)) gone_ = true;
      } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        gone_ = true;
      } else if (ev->wd == parent_watch_) {
        if (name == name_) gone_ = true;
      } else if (!name.empty()) {
        // A name that now stands for another file (or none): a descriptor
        // kept for writing it would write into the old one.
        mark_dirty(name, (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) != 0);
      }
      p += sizeof(inotify_event) + ev->len;
    }
    // Room left for another event: the queue was emptied by this read.
    if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return;
  }
}

bool DeviceDir::present() {
  if (dir_fd_ < 0) return false;
  if (generation_ != board_generation()) return false;
  if (notify_fd_ >= 0) {
    drain_changes();
  } else if (removed(dir_fd_)) {
    gone_ = true;
  }
  return !gone_;
}

void DeviceDir::refresh(File& f) {
  // A file replaced by a rename or removed keeps its old contents behind the
  // kept descriptor: it is opened again under its name.
  if (f.fd >= 0 && removed(f.fd)) close_fd(f.fd);
  if (f.fd < 0) f.fd = ::openat(dir_fd_, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  f.present = false;
  f.len = 0;
  if (f.fd >= 0) {
    ssize_t n;
    do {
      n = ::pread(f.fd, f.text, sizeof f.text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      f.len = static_cast<std::size_t>(n);
      f.present = true;
    } else {
      close_fd(f.fd);
    }
  }
  f.text[f.len] = '\0';
  f.dirty = false;
}

DeviceDir::File& DeviceDir::file_of(const std::string& name) {
  for (File& f : files_) {
    if (f.name == name) return f;
  }
  files_.emplace_back();
  files_.back().name = name;
  return files_.back();
}

bool DeviceDir::read(const std::string& name, std::string_view* out) {
  if (dir_fd_ < 0) return false;
  File* file = &file_of(name);
  // Watched: only a file that changed since its last read is read again
  // (present() drained the changes); unwatched: every read.
  if (notify_fd_ < 0 || file->dirty) refresh(*file);
  if (!file->present) return false;
  *out = std::string_view(file->text, file->len);
  return true;
}

int DeviceDir::write(const std::string& name, std::string_view text) {
  if (dir_fd_ < 0) return -1;
  File& f = file_of(name);
  // Written in place through a kept descriptor: two system calls where a
  // temporary file and a rename took four. The text is written whole before
  // whatever stood behind it is cut, so a reader sees the old level or the
  // new one, never an empty file.
  if (f.wfd >= 0 && (notify_fd_ >= 0 ? f.replaced : removed(f.wfd))) close_fd(f.wfd);
  if (f.wfd < 0) {
    f.wfd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f.wfd < 0) return -1;
    f.replaced = false;
  }
  ssize_t n;
  do {
    n = ::pwrite(f.wfd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size()) || ::ftruncate(f.wfd, static_cast<off_t>(text.size())) != 0) {
    close_fd(f.wfd);
    return -1;
  }
  if (const KitWriteObserver observe = g_write_observer.load()) observe(name_, name, text);
  return 0;
}

void set_kit_write_observer(KitWriteObserver observer) { g_write_observer = observer; }

}  // namespace platform

namespace {
std::string pin_name(int pin) { return std::to_string(pin); }
}  // namespace

int CSL_gpioOpen(CSL_GpioObj* obj) {
  if (obj == nullptr) return -1;
  return obj->dir.open("gpio") ? 0 : -1;
}

int CSL_gpioCheck(CSL_GpioHandle h) { return h != nullptr && h->dir.present() ? 0 : -1; }

int CSL_gpioGet(CSL_GpioHandle h, int pin) {
  std::string_view text;
  if (!h->dir.read(pin_name(pin), &text)) return 0;
  return std::atoi(std::string(text).c_str()) == 0 ? 0 : 1;
}

int CSL_gpioSet(CSL_GpioHandle h, int pin) { return h->dir.write(pin_name(pin), "1\n"); }
int CSL_gpioClr(CSL_GpioHandle h, int pin) { return h->dir.write(pin_name(pin), "0\n"); }

int CSL_gpioSetMode(CSL_GpioHandle h, int pin, int mode) {
  return h->dir.write(pin_name(pin) + ".mode", std::to_string(mode) + "\n");
}

int CSL_gpioClose(CSL_GpioHandle h) {
  if (h) h->dir.close();
  return 0;
}

int DRV_regOpen(DRV_RegWindow* win) {
  if (win == nullptr) return -1;
  return win->dir.open("reg") ? 0 : -1;
}

int DRV_regCheck(DRV_RegWindow* win) { return win != nullptr && win->dir.present() ? 0 : -1; }

int DRV_regRead(DRV_RegWindow* win, std::uint32_t addr, std::uint32_t* value) {
  if (win == nullptr || value == nullptr || !win->dir.is_open()) return -1;
  char name[16];
  std::snprintf(name, sizeof name, "%08x", addr);
  std::string_view text;
  if (!win->dir.read(name, &text)) return -1;
  const std::string s(text);
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (end == s.c_str()) return -1;
  *value = static_cast<std::uint32_t>(v);
  return 0;
}

int DRV_regClose(DRV_RegWindow* win) {
  if (win) win->dir.close();
  return 0;
}
