#include "storage/card_space.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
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
#include "storage/seal.h"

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

enum class Deletion {
  Deleted,  // gone (also when it already was)
  Stuck,    // still there: this file cannot be deleted now
  Failed,   // the card itself failed (closeapp_flag raised): stop deleting
};

// A recording's seal goes before its first file (seal_delete_for): its own
// list entry, met later, finds it gone already, which is no failed deletion.
bool seal_already_gone(const char* path) {
  const std::size_t n = std::strlen(path), ext = std::strlen(SEAL_EXT);
  return n > ext && std::strcmp(path + n - ext, SEAL_EXT) == 0 && platform::access(path, F_OK) != 0;
}

// Deletes one recording file; a file already gone counts as deleted. quiet
// leaves out the failure messages (a file already known to be stuck).
Deletion delete_recording_file(const char* path, const Deleter& d, const char* func, bool quiet) {
  if (platform::unlink(path) != 0) {
    const int err = errno;
    if (quiet) {
    } else if (d.oldest) {
      log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-1-3[%d]\n", func, 1, path, err);
    } else {
      log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-1-3%s\n", func, 1, path, d.sfx);
    }
    if (err == EROFS) {
      log_write(LogDest::NAND, "[%s:%d]EOUT[EROFS]\n", func, 2);
      if (SD_card_remount() != 0) {
        log_write(LogDest::NAND, d.oldest ? "[%s:%d]EOUT0-1[CLOSE_CHECKSD]\n" : "[%s:%d]EOUT0-1\n", func, 3);
        closeapp_flag = CLOSE_CHECKSD;
        return Deletion::Failed;
      }
    } else if (err == ENOSPC) {
      log_write(LogDest::NAND, d.oldest ? "[%s:%d]EOUT0-3[CLOSE_NOSPACE]\n" : "[%s:%d]EOUT0-3\n", func, 4);
      closeapp_flag = CLOSE_NOSPACE;
      return Deletion::Failed;
    }
  }
  sleep_ms(1);
  if (platform::access(path, F_OK) != 0) return Deletion::Deleted;
  if (d.oldest && !quiet) std::printf("Not yet deleted[%s]\n", path);
  if (platform::unlink(path) == 0) return Deletion::Deleted;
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
      return Deletion::Failed;
    }
  } else if (err == ENOSPC) {
    if (d.oldest) {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3-1[CLOSE_NOSPACE]\n", func, 7);
    } else {
      log_write(LogDest::NAND, "[%s:%d]EOUT0-3-1%s\n", func, 7, d.sfx);
    }
    closeapp_flag = CLOSE_NOSPACE;
    return Deletion::Failed;
  } else if (quiet) {
  } else if (d.oldest) {
    log_write(LogDest::SD, "[%s:%d][%s]EOUT2-2-3\n", func, 8, path);
  } else {
    log_write(LogDest::NAND, "[%s:%d][%s]EOUT2-2-3%s\n", func, 8, path, d.sfx);
  }
  return Deletion::Stuck;
}

// Files that could not be deleted (a stray folder named like a recording, a
// file the card will not let go of). Such a file must not stop all deletion:
// each pass tries it once, and when it still cannot go, deletion moves on to
// the next oldest. It is logged the first time only. The mark is kept in its
// list entry (LogList::stuck_pass), so however many there are, each is
// known; it goes with the entry. Under reclist_mutex.
//
// Deletion passes (a file start's space check, the first trim); a stuck
// file is tried again at most once in each.
std::atomic<std::uint32_t> g_pass{1};
// At most this many files newly found stuck are passed over in one deletion:
// the oldest files of a card can be many, and a pass must stay short. Files
// already known stuck cost only a quiet retry and do not count, or as many of
// them at the old end of the card would stop all deletion for good.
constexpr int kPassOverMax = 64;

// The pass in the 16 bits an entry has for it, never 0 (0: not stuck). Two
// passes 65535 apart share a mark, which at worst leaves a stuck file out of
// one pass.
std::uint16_t pass_mark() { return static_cast<std::uint16_t>(g_pass.load() % 65535u + 1u); }

bool known_stuck(const LogList* e) { return e->stuck_pass != 0; }

// True when the file was already tried in this pass.
bool tried_this_pass(const LogList* e) { return e->stuck_pass == pass_mark(); }

// Marks a file that could not be deleted; logs it the first time. True when
// it was not known to be stuck before.
bool note_stuck(LogList* e, const char* func) {
  const bool fresh = !known_stuck(e);
  if (fresh) {
    log_write(LogDest::NAND, "[%s:%d][%s] cannot be deleted: passed over, tried again in a later pass\n", func, 20,
              e->file);
  }
  e->stuck_pass = pass_mark();
  return fresh;
}

std::uint32_t remove_category_file(BBFileFormat* ff, char* file, int event, const char* only_base, bool* deleted);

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

// Deletes the oldest recording of a category that can be deleted, whole (its
// media file and the side files sharing its base name). False when nothing
// of that category could be deleted.
bool remove_oldest_recording_of(BBFileFormat* ff, int category, bool handler) {
  if (handler) sleep_ms(1);
  char file[REC_PATH_SIZE];
  bool deleted = false;
  remove_category_file(ff, file, category, nullptr, &deleted);
  if (!deleted) return false;
  char base[18];
  base_name(file, base);
  while (base[0] != '\0') {
    remove_category_file(ff, file, category, base, &deleted);
    if (!deleted) break;
  }
  return true;
}

// After the quota pass: the shares are no help when the four-file reserves
// take more than a category's share (a card small for its bit rate: the
// targets wrap and keep everything). The card must still keep six minutes
// of recording free, or it fills and the recorder can only stop: while it
// does not, the oldest recording of the category furthest over its share
// goes.
void keep_minimum_free(BBFileFormat* ff, bool handler, int& pacing) {
  const std::uint64_t W = min_free(ff);
  for (;;) {
    // Also on the way out of a full card (make_diskfreespace): only a card
    // that failed ends it.
    const std::uint32_t reason = closeapp_flag.load();
    std::uint64_t F = 0;
    if (reason == CLOSE_CHECKSD || reason == CLOSE_SDEIO || !free_space(&F) || F >= W) return;
    int order[3];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(reclist_mutex);
      n = categories_by_excess(main_bb.bb_config, F, order);
    }
    bool deleted = false;
    for (int i = 0; i < n && !deleted; ++i) deleted = remove_oldest_recording_of(ff, order[i], handler);
    if (!deleted) {
      log_card("[%s:%d] less than six minutes of recording free and nothing left to delete\n", "card_space_handler",
               21);
      return;
    }
    if (pacing > 20) {
      pacing = 0;
      sleep_ms(10);
    } else {
      ++pacing;
    }
  }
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
  keep_minimum_free(ff, handler, pacing);
  return true;
}

void release_namelist() {
  namelist.release();
  namelistcount = 0;
}

}  // namespace

bool is_current_recording(const char* path, const BBFileFormat* ff) {
  const std::size_t len = ::strnlen(ff->file_date, sizeof ff->file_date);
  if (len <= kFolderPrefix || len == sizeof ff->file_date) return false;
  return std::strstr(path, ff->file_date + kFolderPrefix) != nullptr;
}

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

int categories_by_excess(const BBConfig& cfg, std::uint64_t F, int out[3]) {
  const std::uint64_t pct = (totalRecSpace_N + F + totalRecSpace_E + totalRecSpace_P) / 100;
  struct Rank {
    int category;
    std::uint64_t permille;  // of its share
  } ranks[3];
  int n = 0;
  // Listed in the order that wins a tie: events last.
  for (int c : {REC_CAT_PARKING, REC_CAT_NORMAL, REC_CAT_EVENT}) {
    if (reclist_category_head_locked(c) == nullptr) continue;
    const int p = c == REC_CAT_EVENT ? cfg.Protected_Event : c == REC_CAT_PARKING ? cfg.Protected_Parking
                                                                                   : cfg.Protected_Normal;
    const std::uint64_t share = p < 1 ? 0 : pct * static_cast<std::uint64_t>(p);
    const std::uint64_t total = reclist_total_locked(c);
    std::uint64_t permille = UINT64_MAX;
    if (share != 0) {
      permille = total <= UINT64_MAX / 1000 ? total * 1000 / share : total / share * 1000;
    }
    ranks[n++] = {c, permille};
  }
  std::stable_sort(ranks, ranks + n, [](const Rank& a, const Rank& b) { return a.permille > b.permille; });
  for (int i = 0; i < n; ++i) out[i] = ranks[i].category;
  return n;
}

bool card_space_free_pool_entry(BBFileFormat* ff) {
  if (ff->overwrite == 0 && card_space_checked.load() >= 2) {
    // Sizes are known: the oldest entry on the card may be an event file well
    // within its share; the category furthest over its share gives one up.
    std::uint64_t F = 0;
    if (!free_space(&F)) F = 0;
    int order[3];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(reclist_mutex);
      n = categories_by_excess(main_bb.bb_config, F, order);
    }
    for (int i = 0; i < n; ++i) {
      char path[REC_PATH_SIZE];
      bool deleted = false;
      remove_category_file(ff, path, order[i], nullptr, &deleted);
      if (deleted) return true;
      if (closeapp_flag.load() == CLOSE_CHECKSD || closeapp_flag.load() == CLOSE_NOSPACE) return false;
    }
    return false;
  }
  return RemoveRecFile(ff) != 0;
}

int card_space_handler(BBFileFormat* ff) {
  ++g_pass;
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
  // The oldest recording that can be deleted goes: its media file and the
  // side files sharing its base name, which sit together in the list. Files
  // that cannot be deleted are passed over (and stay listed).
  char base[18] = "";
  bool deleted = false;
  int passed = 0;
  // Whether an older recording stays behind this one: its deletion is then
  // out of the oldest-first order, and its seal's chain must be told.
  bool older_kept = false;
  bool seal_gone = false;
  LogList* e = pFirst_RecList;
  for (int guard = reclist_count_locked(); e != nullptr && guard > 0; --guard) {
    LogList* next = reclist_after_locked(e);
    if (reclist_in_use_locked(e->file)) {
      // Another thread works on it: the next oldest goes instead.
      older_kept = true;
      e = next;
      continue;
    }
    if (base[0] == '\0' || std::strstr(e->file, base) == nullptr) {
      // The next recording: one deleted is enough.
      if (deleted) break;
      if (base[0] != '\0') older_kept = true;
      if (is_current_recording(e->file, ff)) {
        log_card("[%s:%d]EOUT5-2\n", __func__, 2);
        break;
      }
      base_name(e->file, base);
      seal_gone = false;
    }
    if (!tried_this_pass(e)) {
      // No seal may outlive any of its files: it goes before the first.
      if (!seal_gone) seal_gone = seal_delete_for(e->file, older_kept, SealNoteReason::DeletedForSpace);
      std::printf("remove0 %s\n", e->file);
      const Deletion how =
          seal_already_gone(e->file) ? Deletion::Deleted : delete_recording_file(e->file, kOldest, __func__, known_stuck(e));
      switch (how) {
        case Deletion::Deleted:
          reclist_remove_locked(e);
          deleted = true;
          break;
        case Deletion::Failed:
          return 0;
        case Deletion::Stuck:
          if (note_stuck(e, __func__) && ++passed > kPassOverMax) return deleted ? 0xFFFFFFFFu : 0;
          break;
      }
    }
    e = next;
  }
  return deleted ? 0xFFFFFFFFu : 0;
}

namespace {

// Deletes the oldest file of a category that can be deleted; with only_base,
// only when that file belongs to the recording of that base name. The low 32
// bits of its size (0 when unread), and whether a file was deleted.
std::uint32_t remove_category_file(BBFileFormat* ff, char* file, int event, const char* only_base, bool* deleted) {
  *deleted = false;
  remove_logfile();
  const Deleter d{false, category_suffix(event)};
  std::lock_guard<std::mutex> lock(reclist_mutex);
  if (pFirst_RecList == nullptr) return 0;
  LogList* e = reclist_category_head_locked(event);
  if (e == nullptr) {
    log_card("[%s:%d]EOUT5-0%s\n", "remove_recfilelist", 1, d.sfx);
    return 0;
  }
  int passed = 0;
  bool older_kept = false;
  for (; e != nullptr; e = e->Klink) {
    if (tried_this_pass(e) || reclist_in_use_locked(e->file)) {
      older_kept = true;
      continue;
    }
    if (only_base != nullptr && std::strstr(e->file, only_base) == nullptr) return 0;
    if (is_current_recording(e->file, ff)) {
      log_card("[%s:%d]EOUT5-2%s\n", "remove_recfilelist", 2, d.sfx);
      return 0;
    }
    std::printf("remove%d %s\n", event, e->file);
    std::snprintf(file, REC_PATH_SIZE, "%s", e->file);
    std::uint64_t size = 0;
    const bool seal_gone = seal_already_gone(file);
    if (ff->overwrite == 0 && !seal_gone) {
      sleep_ms(1);
      struct stat st {};
      if (platform::stat(file, &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
      } else {
        log_card("[%s:%d]EOUT5-1%s\n", "remove_recfilelist", 3, d.sfx);
      }
    }
    sleep_ms(1);
    // No seal may outlive any of its files: it goes before the first of them.
    if (!seal_gone) seal_delete_for(file, older_kept, SealNoteReason::DeletedForSpace);
    // The entry leaves the lists only once its file is gone, and takes out
    // of the totals what it put in.
    switch (seal_gone ? Deletion::Deleted : delete_recording_file(file, d, "remove_recfilelist", known_stuck(e))) {
      case Deletion::Deleted:
        reclist_remove_locked(e);
        *deleted = true;
        return static_cast<std::uint32_t>(size);
      case Deletion::Failed:
        return 0;
      case Deletion::Stuck:
        if (note_stuck(e, "remove_recfilelist") && ++passed > kPassOverMax) return 0;
        break;
    }
  }
  return 0;
}

}  // namespace

std::uint32_t remove_recfilelist(BBFileFormat* ff, char* file, int event) {
  bool deleted = false;
  return remove_category_file(ff, file, event, nullptr, &deleted);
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
      e->counted = sizes[i];
      e = e == pLast_RecList ? nullptr : reclist_next(e);
    }
    card_space_checked = 2;
    totalRecSpace_N += PreRecSpace_N;
    totalRecSpace_E += PreRecSpace_E;
    totalRecSpace_P += PreRecSpace_P;
  }
  std::vector<std::uint64_t>().swap(sizes);

  ++g_pass;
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
  seal_save();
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
