#include "storage/card_space.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "core/log.h"
#include "device/voice.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/log_retention.h"
#include "storage/rec_list.h"
#include "storage/sd_remount.h"

namespace {

constexpr const char* kCardMount = "/mnt/mmc/";
constexpr std::size_t kFolderPrefix = 25;  // "/mnt/mmc/Torvanix/Record/"

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }
std::uint64_t mono_ms() { return platform::clock().mono_ms(); }

// Bytes per second of recording (audio and video).
std::uint32_t byte_rate(const BBFileFormat* ff) {
  return (ff->aud_bitrate + static_cast<std::uint32_t>(ff->vid_bitrate)) >> 3;
}

// Six minutes of recording.
std::uint32_t min_free(const BBFileFormat* ff) { return 360u * byte_rate(ff); }

// Free blocks of the card (not only those left to unprivileged users).
bool free_space(std::uint64_t* F) {
  struct statvfs vfs {};
  if (platform::statvfs(kCardMount, &vfs) != 0) return false;
  *F = static_cast<std::uint64_t>(vfs.f_bsize) * static_cast<std::uint64_t>(vfs.f_bfree);
  return true;
}

// True when path belongs to the recording being (or last) written.
bool is_current_recording(const char* path, const BBFileFormat* ff) {
  const std::size_t len = ::strnlen(ff->file_date, sizeof ff->file_date);
  if (len <= kFolderPrefix || len == sizeof ff->file_date) return false;
  return std::strstr(path, ff->file_date + kFolderPrefix) != nullptr;
}

// The base name (date, time and category letter) of a listed path.
void base_name(const char* path, char (&out)[18]) {
  const std::size_t len = std::strlen(path);
  const std::size_t from = len > 50 ? 37 : kFolderPrefix;
  std::size_t n = 0;
  if (len > from) n = len - from < 17 ? len - from : 17;
  std::memcpy(out, path + (n ? from : 0), n);
  out[n] = '\0';
}

// Who deletes: the oldest-first deletion or the quota deletion of a category.
// They share the procedure and differ in their messages.
struct Deleter {
  bool oldest;
  const char* sfx;  // "-E", "-P", "-N" for the categories
};

// Deletes one recording file; a file already gone counts as deleted. False
// when it could not be deleted (closeapp_flag may have been raised).
bool delete_recording_file(const char* path, const Deleter& d, const char* func) {
  if (platform::unlink(path) != 0) {
    const int err = errno;
    if (d.oldest) {
      log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-1-3[%d]\n", func, 1, path, err);
    } else {
      log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-1-3%s\n", func, 1, path, d.sfx);
    }
    if (err == EROFS) {
      log_write(LogDest::NAND, "[%s:%d]EOUT[EROFS]\n", func, 2);
      if (SD_card_remount() != 0) {
        log_write(LogDest::NAND, d.oldest ? "[%s:%d]EOUT0-1[CLOSE_CHECKSD]\n" : "[%s:%d]EOUT0-1\n", func, 3);
        closeapp_flag = CLOSE_CHECKSD;
        return false;
      }
    } else if (err == ENOSPC) {
      log_write(LogDest::NAND, d.oldest ? "[%s:%d]EOUT0-3[CLOSE_NOSPACE]\n" : "[%s:%d]EOUT0-3\n", func, 4);
      closeapp_flag = CLOSE_NOSPACE;
      return false;
    }
  }
  sleep_ms(1);
  if (platform::access(path, F_OK) != 0) return true;
  if (d.oldest) std::printf("Not yet deleted[%s]\n", path);
  if (platform::unlink(path) == 0) return true;
  const int err = errno;
  if (err == EROFS) {
    log_write(LogDest::NAND, "[%s:%d]EOUT[EROFS]\n", func, 5);
    if (SD_card_remount() != 0) {
      if (d.oldest) {
        log_write(LogDest::NAND, "[%s:%d]EOUT0-1-1[CLOSE_CHECKSD]\n", func, 6);
      } else {
        log_write(LogDest::NAND, "[%s:%d]EOUT0-1-1%s\n", func, 6, d.sfx);
      }
      closeapp_flag = CLOSE_CHECKSD;
    }
  } else if (err == ENOSPC) {
    if (d.oldest) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3-1[CLOSE_NOSPACE]\n", func, 7);
    } else {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3-1%s\n", func, 7, d.sfx);
    }
    closeapp_flag = CLOSE_NOSPACE;
  } else if (d.oldest) {
    log_write(LogDest::SD, "[%s:%d][%s]EOUT2-2-3\n", func, 8, path);
  } else {
    log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-2-3%s\n", func, 8, path, d.sfx);
  }
  return false;
}

const char* category_suffix(int event) { return event == REC_CAT_EVENT ? "-E" : event == REC_CAT_PARKING ? "-P" : "-N"; }

// Oldest first: at least six minutes of recording stay free.
int oldest_first_rule(BBFileFormat* ff) {
  std::uint64_t F = 0;
  if (!free_space(&F)) {
    log_card("[%s:%d]EOUT9-0-C\n", "card_space_handler", 1);
    return -1;
  }
  const std::uint64_t W = min_free(ff);
  while (F < W) {
    sleep_ms(1);
    if (RemoveRecFile(ff) == 0) {
      std::printf("[%s:%d] break remove_recfilelist() errno:%d, closeapp_flag:%ld\n", "card_space_handler", 2, errno,
                  static_cast<long>(closeapp_flag.load()));
      return 0;
    }
    sleep_ms(1);
    if (!free_space(&F)) {
      log_card("[%s:%d]EOUT9-0-1-C\n", "card_space_handler", 3);
      return -1;
    }
  }
  return 0;
}

// One quota pass. The handler variant (recording thread) waits 1 ms before
// each deletion and stops a category silently; the scan variant (card-space
// thread) logs why it stopped. False when the free space cannot be read:
// then nothing is deleted.
bool quota_trim(BBFileFormat* ff, bool handler) {
  std::uint64_t F = 0;
  if (!free_space(&F)) return false;
  QuotaTargets q{};
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    q = quota_targets(ff, main_bb.bb_config, F);
  }
  int pacing = 0;
  for (int c : {REC_CAT_EVENT, REC_CAT_PARKING, REC_CAT_NORMAL}) {
    const std::uint64_t target = c == REC_CAT_EVENT ? q.event : c == REC_CAT_PARKING ? q.parking : q.normal;
    for (;;) {
      bool prompt = false;
      {
        std::lock_guard<std::mutex> lock(reclist_mutex);
        if (reclist_total_locked(c) <= target) break;
        if (c != REC_CAT_NORMAL && ff->storage_shortage == 1) {
          ff->storage_shortage = 0;
          prompt = true;
        }
      }
      if (prompt) audio_play(EXECPTION_STORAGE);
      if (handler) sleep_ms(1);
      char file[REC_PATH_SIZE];
      if (remove_recfilelist(ff, file, c) == 0) {
        if (!handler) log_write(LogDest::NAND, "[%s:%d]EOUT7-1%s\n", "checking_card_space", 1, category_suffix(c));
        break;
      }
      if (pacing > 20) {
        pacing = 0;
        sleep_ms(10);
      } else {
        ++pacing;
      }
    }
  }
  return true;
}

void release_namelist() {
  namelist.release();
  namelistcount = 0;
}

}  // namespace

QuotaTargets quota_targets(const BBFileFormat* ff, const BBConfig& cfg, std::uint64_t F) {
  const std::uint32_t B = byte_rate(ff);
  // Four files of each kind stay out of the shares; the reserves are 32-bit
  // and the targets wrap, so a share smaller than its reserve deletes nothing.
  const std::uint32_t reserve_ep = static_cast<std::uint32_t>(ff->g3_event_recording_filesize) * B * 240u;
  const std::uint32_t reserve_n = static_cast<std::uint32_t>(ff->normal_recording_filesize) * B * 240u;
  QuotaTargets q{};
  q.free_space = F;
  q.total = totalRecSpace_N + F + totalRecSpace_E + totalRecSpace_P;
  const std::uint64_t pct = q.total / 100;
  q.event = pct * static_cast<std::uint64_t>(cfg.Protected_Event) - reserve_ep;
  q.parking = cfg.Protected_Parking < 1 ? 0 : pct * static_cast<std::uint64_t>(cfg.Protected_Parking) - reserve_ep;
  q.normal = pct * static_cast<std::uint64_t>(cfg.Protected_Normal) - reserve_n;
  return q;
}

int card_space_handler(BBFileFormat* ff) {
  if (ff->overwrite == 1) return oldest_first_rule(ff);
  if (card_space_checked.load() != 3) return prev_card_space_handler(ff);
  std::uint64_t F = 0;
  if (!quota_trim(ff, true) || !free_space(&F)) {
    log_card("[%s:%d]EOUT9-0-T\n", __func__, 1);
    return -1;
  }
  return 0;
}

int make_diskfreespace(BBFileFormat* ff) {
  card_space_handler(ff);
  return 0;
}

int prev_card_space_handler(BBFileFormat* ff) {
  if (card_space_checked.load() == 2) return 0;
  std::uint64_t F = 0;
  if (!free_space(&F)) {
    log_card("[%s:%d]EOUT8-0\n", __func__, 1);
    return -1;
  }
  const std::uint64_t t0 = mono_ms();
  const std::uint64_t W = min_free(ff);
  while (W > F) {
    sleep_ms(1);
    // The card-space thread has summed the sizes and deletes by quota now.
    if (card_space_checked.load() >= 2) break;
    if (RemoveRecFile(ff) == 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT8-1-A\n", __func__, 2);
      break;
    }
    if (!free_space(&F)) {
      log_card("[%s:%d]EOUT8-0-1\n", __func__, 3);
      return -1;
    }
  }
  std::printf("card_space_handler_prev time is %d ms.\n", static_cast<int>(mono_ms() - t0));
  std::printf("[%s:%d]Enough Free sapce : %d Kbytes \n", __func__, 4, static_cast<int>(F / 1024));
  std::fflush(stdout);
  return 0;
}

std::uint32_t RemoveRecFile(BBFileFormat* ff) {
  remove_logfile();
  static constexpr Deleter kOldest{true, ""};
  std::lock_guard<std::mutex> lock(reclist_mutex);
  if (pFirst_RecList == nullptr) {
    log_card("[%s:%d]pFirst_RecList == NULL\n", __func__, 1);
    return 0;
  }
  char base[18];
  do {
    const LogList* e = pFirst_RecList;
    if (is_current_recording(e->file, ff)) {
      log_card("[%s:%d]EOUT5-2\n", __func__, 2);
      return 0;
    }
    base_name(e->file, base);
    std::printf("remove0 %s\n", e->file);
    if (!delete_recording_file(e->file, kOldest, __func__)) return 0;
    reclist_remove_oldest_locked();
    // A media file and its side files share the base name and sit together.
  } while (pFirst_RecList != nullptr && base[0] != '\0' && std::strstr(pFirst_RecList->file, base) != nullptr);
  return 0xFFFFFFFFu;
}

std::uint32_t remove_recfilelist(BBFileFormat* ff, char* file, int event) {
  remove_logfile();
  const Deleter d{false, category_suffix(event)};
  std::lock_guard<std::mutex> lock(reclist_mutex);
  if (pFirst_RecList == nullptr) return 0;
  const LogList* head = reclist_category_head_locked(event);
  if (head == nullptr) {
    log_card("[%s:%d]EOUT5-0%s\n", __func__, 1, d.sfx);
    return 0;
  }
  if (is_current_recording(head->file, ff)) {
    log_card("[%s:%d]EOUT5-2%s\n", __func__, 2, d.sfx);
    return 0;
  }
  std::printf("remove%d %s\n", event, head->file);
  std::snprintf(file, REC_PATH_SIZE, "%s", head->file);

  bool sized = false;
  std::uint64_t size = 0;
  if (ff->overwrite == 0) {
    sleep_ms(1);
    struct stat st {};
    if (platform::stat(file, &st) == 0) {
      sized = true;
      size = static_cast<std::uint64_t>(st.st_size);
    } else {
      log_card("[%s:%d]EOUT5-1%s\n", __func__, 3, d.sfx);
    }
  }
  sleep_ms(1);
  // The entry leaves the lists only once its file is gone: a failed deletion
  // leaves it the head of its category, to be tried again in a later pass.
  if (!delete_recording_file(file, d, __func__)) return 0;
  reclist_remove_category_head_locked(event);
  if (card_space_checked.load() > 1 && sized) {
    std::uint64_t& total = reclist_total_locked(event);
    total = size < total ? total - size : 0;
  }
  return static_cast<std::uint32_t>(size);
}

int checking_card_space(BBFileFormat* ff) {
  print_thread_start("checking_card_space");
  card_space_checked = 1;
  if (ff->overwrite == 1) {
    release_namelist();
    return 0;
  }
  std::uint64_t t0 = mono_ms();
  const std::size_t n = namelist.size();
  std::vector<std::uint64_t> sizes(n);
  int failures = 0;
  char path[320];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(path, sizeof path, "%s/Record/%s", "/mnt/mmc/Torvanix", namelist[i]);
    struct stat st {};
    if (platform::stat(path, &st) == 0) {
      sizes[i] = static_cast<std::uint64_t>(st.st_size);
    } else {
      log_write(LogDest::NAND, "[%s:%d]EOUT7-0\n", __func__, 1);
      sizes[i] = 0;
      if (++failures > 50) {
        closeapp_flag = CLOSE_CHECKSD;
        log_write(LogDest::NAND, "[%s:%d]EOUT7-0-F\n", __func__, 2);
        release_namelist();
        return -1;
      }
    }
    // The recording shares the card: let it breathe every 15 files.
    if (i % 15 == 0) sleep_ms(100);
  }
  std::printf("checking_card_space time is %llu ms.\n", static_cast<unsigned long long>(mono_ms() - t0));

  t0 = mono_ms();
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    // The list holds the scanned names in the same order, minus those
    // deleted since; walk both together.
    LogList* e = pFirst_RecList;
    for (std::size_t i = 0; i < n && e != nullptr; ++i) {
      if (std::strstr(e->file, namelist[i]) == nullptr) continue;
      reclist_total_locked(rec_category(namelist[i])) += sizes[i];
      e = e == pLast_RecList ? nullptr : reclist_next(e);
    }
    card_space_checked = 2;
    totalRecSpace_N += PreRecSpace_N;
    totalRecSpace_E += PreRecSpace_E;
    totalRecSpace_P += PreRecSpace_P;
  }
  std::vector<std::uint64_t>().swap(sizes);

  if (!quota_trim(ff, false)) log_card("[%s:%d]EOUT9-0-T\n", __func__, 3);
  std::printf("checking_card_space Arrange time is %d ms.\n", static_cast<int>(mono_ms() - t0));
  card_space_checked = 3;
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    std::printf("\n\nused Recfile %llu Byte\n", static_cast<unsigned long long>(totalRecSpace_N));
    std::printf("used Event %llu Byte\n", static_cast<unsigned long long>(totalRecSpace_E));
    std::printf("used Parking %llu Byte\n", static_cast<unsigned long long>(totalRecSpace_P));
  }
  std::fflush(stdout);
  release_namelist();
  return 0;
}

namespace {
std::atomic<int> g_cardspace_running{0};

void* cardspace_thread_entry(void* arg) {
  set_thread_name("card-space");
  pthread_detach(pthread_self());
  checking_card_space(static_cast<BBFileFormat*>(arg));
  g_cardspace_running.fetch_sub(1, std::memory_order_release);
  return nullptr;
}
}  // namespace

int cardspace_thread_start(pthread_t* thread, BBFileFormat* ff) {
  g_cardspace_running.fetch_add(1, std::memory_order_relaxed);
  const int r = pthread_create(thread, nullptr, cardspace_thread_entry, ff);
  if (r != 0) g_cardspace_running.fetch_sub(1, std::memory_order_relaxed);
  return r;
}

void cardspace_thread_wait() {
  while (g_cardspace_running.load(std::memory_order_acquire) != 0) ::usleep(1000);
}
