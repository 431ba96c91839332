// Target build: the board's device nodes and the kernel's ioctls.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/devices.h"
#include "platform/platform.h"

namespace platform {

int dev_open(const char* logical, int flags) { return platform::open(logical, flags); }

int dev_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

int dev_close(int fd) { return ::close(fd); }

}  // namespace platform
