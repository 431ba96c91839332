#include "storage/log_retention.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/rec_list.h"
#include "storage/sd_remount.h"

namespace {

constexpr std::uint64_t kLogPassIntervalMs = 43200000;  // 12 hours
constexpr std::uint64_t kAnnounceIntervalMs = 600000;   // 10 minutes

struct LogFolder {
  const char* dir;
  std::size_t keep;
  const char* suffix;
};
constexpr LogFolder kFolders[] = {
    {"/mnt/mmc/Torvanix/System/", 10, ""},
    {"/mnt/mmc/Torvanix/System/nandlog/", 10, "-1"},
    {"/mnt/nand/System/", 5, "-2"},
};

// Both deletion threads may run a pass; one at a time keeps the timers and
// the folder walk whole.
std::mutex g_pass_mutex;

// A time on the monotonic clock, or "never" (which no reading can be: the
// monotonic clock starts near 0 at every boot). Intervals are measured on
// the monotonic clock so that setting the wall clock back (GPS, a battery
// clock that was wrong) cannot hold the pass or the reminder off until the
// wall clock catches up with an old stamp.
struct MonoStamp {
  bool set = false;
  std::uint64_t ms = 0;
  bool due(std::uint64_t now, std::uint64_t interval) const { return !set || now - ms >= interval; }
  bool after(std::uint64_t now, std::uint64_t interval) const { return set && now - ms > interval; }
  void mark(std::uint64_t now) {
    set = true;
    ms = now;
  }
};
MonoStamp logcheck_t;     // the last log pass
MonoStamp modannounce_t;  // the last parking announcement; never while not parked

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }

// Deletes one log file. False when the pass must end.
bool delete_log(const char* path, const char* sfx) {
  sleep_ms(1);
  if (platform::unlink(path) != 0) {
    const int err = errno;
    log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-1%s\n", "remove_logfile", 1, path, sfx);
    if (err == EROFS) {
      log_write(LogDest::NAND, "[%s:%d]EOUT[EROFS]\n", "remove_logfile", 2);
      if (SD_card_remount() != 0) {
        log_write(LogDest::NAND, "[%s:%d]EOUT0-1\n", "remove_logfile", 3);
        closeapp_flag = CLOSE_CHECKSD;
        return false;
      }
    } else if (err == ENOSPC) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3\n", "remove_logfile", 4);
      closeapp_flag = CLOSE_NOSPACE;
      return false;
    }
  }
  if (platform::access(path, F_OK) == 0 && platform::unlink(path) != 0) {
    if (errno == ENOSPC) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3-1\n", "remove_logfile", 5);
      closeapp_flag = CLOSE_NOSPACE;
    } else {
      log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-2%s\n", "remove_logfile", 6, path, sfx);
    }
    return false;
  }
  log_card("remove log file - %s\n", path);
  return true;
}

}  // namespace

bool file_select_name(const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  const char* dot = std::strchr(name, '.');
  return dot != nullptr && std::strcmp(dot, ".log") == 0;
}

int file_select(const struct dirent* entry) { return file_select_name(entry->d_name) ? 1 : 0; }

int remove_logfile() {
  if (power_status_flag.load() == 1) return 0;
  std::lock_guard<std::mutex> pass(g_pass_mutex);
  const std::uint64_t t = platform::clock().mono_ms();

  if (mod_mode_flag.load() == 1) {
    if (!modannounce_t.set) {
      modannounce_t.mark(t);
    } else if (modannounce_t.after(t, kAnnounceIntervalMs)) {
      modannounce_t.mark(t);
      const BBConfig& cfg = main_bb.bb_config;
      if (cfg.alert_record_periodic == 1 && cfg.no_auto_parking == 1) audio_play(KEY_SET_MOTION_ON);
    }
  } else {
    modannounce_t = MonoStamp{};
  }

  if (!logcheck_t.due(t, kLogPassIntervalMs)) return 0;
  logcheck_t.mark(t);

  NameList names;
  for (const LogFolder& f : kFolders) {
    if (names.scan(f.dir, file_select_name) != 0) {
      // A folder that is not there holds no logs; giving up on it would
      // leave the folders after it (the NAND logs) to grow without end.
      if (errno == ENOENT) continue;
      log_write(LogDest::NAND, "[%s:%d]EOUT2-0%s\n", __func__, 1, f.suffix);
      return -1;
    }
    char path[320];
    for (std::size_t i = 0; names.size() - i > f.keep; ++i) {
      std::snprintf(path, sizeof path, "%s%s", f.dir, names[i]);
      if (!delete_log(path, f.suffix)) return 0;
    }
  }
  log_write(LogDest::NAND, "[%s:%d][%llu ms]OUT2-0\n", __func__, 2,
            static_cast<unsigned long long>(platform::clock().mono_ms() - t));
  return 0;
}

void remove_logfile_reset() {
  std::lock_guard<std::mutex> pass(g_pass_mutex);
  logcheck_t = MonoStamp{};
  modannounce_t = MonoStamp{};
}
