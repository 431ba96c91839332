// The seam between the recorder and the machine it runs on.
//
// Every path the application handles is the board's logical absolute path
// ("/mnt/mmc/Torvanix/Record/..."). Only the wrappers here turn it into a real
// path: the target build uses it as it stands, the host build puts the board
// root (DASHCAM_BOARD_ROOT) in front. Nothing else in the program knows about
// the root, and nothing here ever runs a command of the host or changes the
// host's clock or mounts.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True for the host build (board root, simulated devices).
bool is_host_build();

// Host build: reads DASHCAM_BOARD_ROOT and accepts only a board root (see
// board_root.h); otherwise returns false with one line in *error. Target
// build: always true. Must be called before any other function here.
bool init(std::string* error);

// Tests point the layer at a temporary board root of their own.
void set_board_root(const std::string& root);
const std::string& board_root();
// Changes whenever the process is pointed at a board root (tests move from
// one board to the next; the recorder never does). Descriptors kept open on
// the board's devices are opened again when it changed. 0 on the target.
unsigned board_generation();

// Logical path -> real path.
std::string real_path(std::string_view logical);
// The same into a caller's buffer, without allocating (usable in a fault
// handler); false when it does not fit.
bool real_path_into(const char* logical, char* out, std::size_t cap);

// Path wrappers: the same contract as the system calls they wrap.
int open(const char* logical, int flags, mode_t mode = 0);
std::FILE* fopen(const char* logical, const char* mode);
int stat(const char* logical, struct stat* st);
int statvfs(const char* logical, struct statvfs* st);
int access(const char* logical, int mode);
int unlink(const char* logical);
int mkdir(const char* logical, mode_t mode);
int rename(const char* from_logical, const char* to_logical);
int utime(const char* logical, std::int64_t atime_s, std::int64_t mtime_s);
bool exists(const char* logical);
DIR* opendir(const char* logical);

// Runs a command through the board's shell. Target: system(). Host:
// <root>/bin/sh -c cmd with PATH=<root>/bin, or, when the board has no shell,
// only records the command. The exit status is returned but the recorder's
// callers ignore it. "killall -SIG NAME" with its output thrown away is
// carried out here without a shell (see commands.h): on the target the
// signal goes to the processes of that name; the simulated board runs none,
// and notes the command in run/board.log as its own killall would.
int shell(const std::string& cmd);

// sync(2). Recorded in the trace so that the order of syncs and commands can
// be checked.
void sync_fs();

// Privileged calls. Host: the clock is the board's clock (an offset kept in
// <root>/sys/clock), remount and unmount act on paths under the board root.
int set_system_time_ms(std::uint64_t epoch_ms);
// Mounts device on mount_point again with flags (MS_REMOUNT among them), file
// system type fstype. Host: only a mount point inside the board root is
// remounted (anything else fails with EINVAL and nothing is called); the
// device and the outcome are logged in run/board.log.
int remount(const char* device, const char* mount_point, const char* fstype, unsigned long flags);
int umount(const char* logical);
// True while a file system is mounted at the logical mount point ("/mnt/mmc"):
// false once it was unmounted (lazily too) or never was, when the folder is
// only the one beneath. Whatever is made there then would land there and not
// on the medium.
bool is_mounted(const char* logical_mount_point);

// Base of the file-based stand-ins of the chip-support kit (GPIO, register
// window): "<root>/sys" on the host, a fixed directory on the target.
std::string kit_path(std::string_view rel);

// Appends one line to <root>/run/board.log (host build only; no-op when the
// board has no run/ directory).
void board_log(std::string_view line);

// The ordered record of shell commands and syncs of this process, newest
// last, bounded. Tests read it; the recorder never does.
std::vector<std::string> trace_snapshot();
void trace_clear();

}  // namespace platform
