#include "storage/rec_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/card_space.h"
#include "storage/seal.h"

LogList pRecList[REC_LIST_MAX];
LogList* pFirst_RecList = nullptr;
LogList* pLast_RecList = nullptr;
LogList* pTail_List = nullptr;
LogList* pFirst_ERecList = nullptr;
LogList* pLast_ERecList = nullptr;
LogList* pFirst_PRecList = nullptr;
LogList* pLast_PRecList = nullptr;
LogList* pFirst_NRecList = nullptr;
LogList* pLast_NRecList = nullptr;
std::uint64_t totalRecSpace_N = 0, totalRecSpace_E = 0, totalRecSpace_P = 0;
std::uint64_t PreRecSpace_N = 0, PreRecSpace_E = 0, PreRecSpace_P = 0;
std::mutex reclist_mutex;
std::atomic<std::uint8_t> card_space_checked{0};
// Never destroyed: the card-space thread may still be releasing it while the
// process ends.
NameList& namelist = *new NameList;
int namelistcount = 0;

namespace {

constexpr const char* kSdRoot = "/mnt/mmc/Torvanix";

int g_count = 0;          // used entries
bool g_ring_ready = false;
char g_in_use[REC_PATH_SIZE] = "";  // base name of the recording in use

std::uint64_t mono_ms() { return platform::clock().mono_ms(); }

// Entries written since the ring was last put in order. Only those are
// cleared again: touching an entry, even to read it, can cost the process a
// page of memory.
std::bitset<REC_LIST_MAX> g_touched;

void touch(const LogList* e) { g_touched.set(static_cast<std::size_t>(e - pRecList)); }

// One past the highest slot a file was listed in since the ring was last
// put in order.
int g_slot_end = 0;

// An entry that leaves the list reads as free from then on (see
// reclist_slot_locked).
void forget_name(LogList* e) { e->file[0] = '\0'; }

// Puts the pool back into its pristine ring: entry i -> i + 1, the last back
// to the first, the tail on the last entry so that the first append takes
// entry 0.
void link_ring_locked() {
  for (std::size_t i = 0; i < g_touched.size(); ++i) {
    if (!g_touched.test(i)) continue;
    pRecList[i].link = nullptr;
    pRecList[i].Klink = nullptr;
    forget_name(&pRecList[i]);
  }
  g_touched.reset();
  g_slot_end = 0;
  pTail_List = &pRecList[REC_LIST_MAX - 1];
  g_ring_ready = true;
}

LogList*& cat_first(int c) {
  return c == REC_CAT_EVENT ? pFirst_ERecList : c == REC_CAT_PARKING ? pFirst_PRecList : pFirst_NRecList;
}
LogList*& cat_last(int c) {
  return c == REC_CAT_EVENT ? pLast_ERecList : c == REC_CAT_PARKING ? pLast_PRecList : pLast_NRecList;
}

bool has_accepted_ext(const char* file) {
  for (const char* ext : {".mp4", ".qnd", ".3gf", ".gps", ".seal"}) {
    if (std::strstr(file, ext) != nullptr) return true;
  }
  return false;
}

// Pops the head of a category, which must be e.
void pop_category_head(int c, LogList* e) {
  LogList*& first = cat_first(c);
  if (first != e) return;
  first = e->Klink;
  if (first == nullptr) cat_last(c) = nullptr;
  e->Klink = nullptr;
}

// The list has just become empty: every entry is free again, so the ring goes
// back to its pristine order and the next append starts at entry 0 with the
// tail on a free entry.
void list_emptied_locked() {
  pFirst_RecList = pLast_RecList = nullptr;
  for (int c = REC_CAT_EVENT; c <= REC_CAT_NORMAL; ++c) cat_first(c) = cat_last(c) = nullptr;
  g_count = 0;
  link_ring_locked();
}

// Frees the full pool of one entry; false when it cannot.
bool make_room_in_pool(BBFileFormat* ff) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(reclist_mutex);
      if (g_count < REC_LIST_MAX) return true;
    }
    if (!card_space_free_pool_entry(ff)) return false;
  }
}

// Takes e out of its category list (e need not be the head).
void unlink_from_category(LogList* e) {
  const int c = rec_category(e->file);
  LogList*& first = cat_first(c);
  if (first == e) {
    pop_category_head(c, e);
    return;
  }
  for (LogList* k = first; k != nullptr; k = k->Klink) {
    if (k->Klink != e) continue;
    k->Klink = e->Klink;
    if (cat_last(c) == e) cat_last(c) = k;
    e->Klink = nullptr;
    return;
  }
}

// Takes back what the entry added to its category.
void uncount(LogList* e) {
  if (e->counted == 0) return;
  const int c = rec_category(e->file);
  std::uint64_t& sum = card_space_checked.load() >= 2 ? reclist_total_locked(c) : reclist_pending_locked(c);
  sum = e->counted < sum ? sum - e->counted : 0;
  e->counted = 0;
}

}  // namespace

// --- NameList --------------------------------------------------------------

int NameList::scan(const char* logical_dir, Filter filter) {
  text_.clear();
  offsets_.clear();
  DIR* d = platform::opendir(logical_dir);
  if (d == nullptr) return -1;
  int err = 0;
  for (;;) {
    // Only readdir's own null result says whether the folder could be read
    // to its end: errno is anybody's between two calls.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (filter != nullptr && !filter(e->d_name)) continue;
    const std::size_t len = std::strlen(e->d_name);
    offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
    text_.insert(text_.end(), e->d_name, e->d_name + len + 1);
  }
  ::closedir(d);
  if (err != 0) {
    text_.clear();
    offsets_.clear();
    errno = err;
    return -1;
  }
  const char* base = text_.data();
  std::sort(offsets_.begin(), offsets_.end(),
            [base](std::uint32_t a, std::uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
  return 0;
}

void NameList::release() {
  std::vector<char>().swap(text_);
  std::vector<std::uint32_t>().swap(offsets_);
}

std::size_t NameList::capacity_bytes() const {
  return text_.capacity() + offsets_.capacity() * sizeof(std::uint32_t);
}

// --- filters ---------------------------------------------------------------

bool recfile_select_name(const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  for (const char* ext : {".mp4", ".qnd", ".3gf", ".gps", ".seal"}) {
    if (std::strcmp(dot, ext) == 0) return true;
  }
  return false;
}

int recfile_select(const struct dirent* entry) { return recfile_select_name(entry->d_name) ? 1 : 0; }

int rec_category(const char* path) {
  if (std::strstr(path, "_E") != nullptr) return REC_CAT_EVENT;
  if (std::strstr(path, "_P") != nullptr) return REC_CAT_PARKING;
  return REC_CAT_NORMAL;
}

int reclist_count() {
  std::lock_guard<std::mutex> lock(reclist_mutex);
  return g_count;
}

int reclist_count_locked() { return g_count; }

// --- building and appending --------------------------------------------------

int card_space_init(BBFileFormat* ff) {
  std::uint64_t t0 = mono_ms();
  // The ring is linked first: a folder that cannot be read still leaves
  // usable (empty) lists for the files recorded from now on.
  reclist_reset();
  char dir[64];
  std::snprintf(dir, sizeof dir, "%s/Record/", kSdRoot);
  if (namelist.scan(dir, recfile_select_name) != 0) {
    namelistcount = 0;
    log_write(LogDest::SD, "[%s:%d]EOUT6-0\n", __func__, 1);
    return -1;
  }
  namelistcount = static_cast<int>(namelist.size());
  std::printf("**namelist %d, scandir time is %llu ms.\n", namelistcount,
              static_cast<unsigned long long>(mono_ms() - t0));
  t0 = mono_ms();
  for (std::size_t i = 0; i < namelist.size(); ++i) insert_recfilelist(ff, namelist[i]);
  std::printf("**insert file list time is %llu ms.\n", static_cast<unsigned long long>(mono_ms() - t0));
  std::fflush(stdout);
  return card_space_handler(ff);
}

int insert_recfilelist(BBFileFormat* ff, const char* file) {
  if (!has_accepted_ext(file)) {
    log_card("[%s:%d]EOUT4-0\n", __func__, 1);
    return 0;
  }
  char path[REC_PATH_SIZE];
  // "Record" as the folder is named: on a case-sensitive file system the
  // lower-case spelling would name a folder that does not exist.
  const int n = std::strstr(file, "/mnt/mmc") != nullptr
                    ? std::snprintf(path, sizeof path, "%s", file)
                    : std::snprintf(path, sizeof path, "%s/Record/%s", kSdRoot, file);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    // Cut short it would name another file (or none): such a file is left
    // out of the lists, and so never deleted by the recorder.
    log_card("[%s:%d] name too long for the recording list, not listed: %s\n", __func__, 2, file);
    return 0;
  }

  const std::uint8_t phase = card_space_checked.load();
  bool sized = false;
  std::uint64_t size = 0;
  if (ff->overwrite == 0 && phase != 0) {
    struct stat st {};
    if (platform::stat(path, &st) == 0) {
      sized = true;
      size = static_cast<std::uint64_t>(st.st_size);
    } else {
      log_card("[%s:%d]EOUT4-1\n", __func__, 3);
    }
  }

  if (!make_room_in_pool(ff)) {
    log_card("[%s:%d] recording list full (%d files) and nothing could be deleted: %s not listed\n", __func__, 4,
             REC_LIST_MAX, path);
    return 0;
  }

  std::lock_guard<std::mutex> lock(reclist_mutex);
  if (!g_ring_ready) link_ring_locked();
  if (g_count >= REC_LIST_MAX) return 0;  // filled again meanwhile: never reuse a used entry
  LogList* e;
  if (pLast_RecList == nullptr) {
    e = &pRecList[0];
    pFirst_RecList = e;
  } else {
    e = reclist_next(pLast_RecList);
  }
  pLast_RecList = e;
  ++g_count;
  touch(e);
  g_slot_end = std::max(g_slot_end, static_cast<int>(e - pRecList) + 1);
  std::memcpy(e->file, path, static_cast<std::size_t>(n) + 1);
  e->Klink = nullptr;
  e->counted = 0;
  e->stuck_pass = 0;

  const int c = rec_category(path);
  if (cat_first(c) == nullptr) {
    cat_first(c) = e;
  } else {
    cat_last(c)->Klink = e;
  }
  cat_last(c) = e;

  if (ff->overwrite == 1 || !sized) return 1;
  // The pending totals are folded once, when the sums are in (phase 2);
  // anything listed from then on counts in the totals at once. The phase is
  // read again under the lock the fold holds.
  if (card_space_checked.load() >= 2) {
    reclist_total_locked(c) += size;
  } else {
    reclist_pending_locked(c) += size;
  }
  e->counted = size;
  return 1;
}

void modify_ftime(BBFileFormat* ff) {
  if (ff->file_date[0] == '\0') return;  // nothing recorded yet this run
  const std::time_t now = static_cast<std::time_t>(platform::clock().now_ms() / 1000);
  std::tm tm = platform::local_tm(now);
  const long gmtoff = tm.tm_gmtoff;
  // FAT keeps local time: the stamp is the local wall-clock reading.
  const std::int64_t t = static_cast<std::int64_t>(platform::local_mktime(&tm)) + gmtoff;

  char path[sizeof ff->file_date + 8];
  auto stamp = [&](const char* ext) {
    std::snprintf(path, sizeof path, "%s.%s", ff->file_date, ext);
    platform::utime(path, t, t);
    if (closeapp_flag.load() == 0) insert_recfilelist(ff, path);
  };
  // The seal first: a deletion that reaches the recording takes it first.
  if (seal_written_for(ff->file_date)) stamp("seal");
  stamp("3gf");
  if (Gps_enable.load() == 1) stamp("gps");
  // Whatever the file format setting, the media file is the .mp4 the
  // recording was created as.
  stamp("mp4");
}

int remove_listed_file(const char* path) {
  // Checked and unlinked under the lock: a recording marked in use between
  // the two would lose its file under the thread working on it.
  std::lock_guard<std::mutex> lock(reclist_mutex);
  if (reclist_in_use_locked(path)) {
    errno = EBUSY;
    return -1;
  }
  if (platform::unlink(path) != 0 && errno != ENOENT) return -1;
  // Just listed: the entry sits at the newest end, but the list only walks
  // from its oldest.
  LogList* e = pFirst_RecList;
  for (int i = 0; e != nullptr && i < g_count; ++i) {
    LogList* next = e == pLast_RecList ? nullptr : reclist_next(e);
    if (std::strcmp(e->file, path) == 0) {
      reclist_remove_locked(e);
      break;
    }
    e = next;
  }
  return 0;
}

// --- in use (caller holds reclist_mutex) ------------------------------------

void reclist_set_in_use_locked(const char* base) {
  if (base == nullptr || std::strlen(base) >= sizeof g_in_use) {
    g_in_use[0] = '\0';
    return;
  }
  std::memcpy(g_in_use, base, std::strlen(base) + 1);
}

bool reclist_in_use_locked(const char* path) {
  const std::size_t n = std::strlen(g_in_use);
  return n > 0 && std::strncmp(path, g_in_use, n) == 0 && path[n] == '.';
}

LogList* reclist_find_locked(const char* path) {
  LogList* e = pFirst_RecList;
  for (int i = 0; e != nullptr && i < g_count; ++i) {
    if (std::strcmp(e->file, path) == 0) return e;
    e = e == pLast_RecList ? nullptr : reclist_next(e);
  }
  return nullptr;
}

int reclist_slot_end_locked() { return g_slot_end; }

LogList* reclist_slot_locked(int i) {
  if (i < 0 || i >= g_slot_end || pRecList[i].file[0] == '\0') return nullptr;
  return &pRecList[i];
}

void reclist_resize_locked(LogList* e, std::uint64_t size) {
  if (e == nullptr || card_space_checked.load() < 2) return;
  std::uint64_t& total = reclist_total_locked(rec_category(e->file));
  // The total holds what the entry counted; never let a mismatch wrap it.
  total = (total >= e->counted ? total - e->counted : 0) + size;
  e->counted = size;
}

// --- removal (caller holds reclist_mutex) ------------------------------------

void reclist_remove_oldest_locked() {
  LogList* e = pFirst_RecList;
  if (e == nullptr) return;
  uncount(e);
  pop_category_head(rec_category(e->file), e);
  if (e == pLast_RecList) {
    list_emptied_locked();
    return;
  }
  pFirst_RecList = reclist_next(e);
  pTail_List = e;  // now the free entry right before the head
  forget_name(e);
  --g_count;
}

LogList* reclist_after_locked(LogList* e) { return e == nullptr || e == pLast_RecList ? nullptr : reclist_next(e); }

void reclist_remove_locked(LogList* e) {
  if (e == nullptr || pFirst_RecList == nullptr) return;
  if (e == pFirst_RecList) {
    reclist_remove_oldest_locked();
    return;
  }
  // Walk the used entries once for the one before it.
  LogList* prev = pFirst_RecList;
  for (int i = 1; i < g_count && prev != pLast_RecList; ++i) {
    LogList* cur = reclist_next(prev);
    if (cur == e) {
      uncount(cur);
      unlink_from_category(cur);
      if (cur == pLast_RecList) {
        // The newest entry: it already sits where the free part begins.
        pLast_RecList = prev;
      } else {
        // Back into the free part, right before the head of the list (the
        // tail is always the entry before the head).
        prev->link = reclist_next(cur);
        cur->link = reclist_next(pTail_List);
        touch(pTail_List);
        pTail_List->link = cur;
        pTail_List = cur;
      }
      forget_name(cur);
      --g_count;
      return;
    }
    prev = cur;
  }
}

LogList* reclist_category_head_locked(int category) { return cat_first(category); }

bool reclist_remove_category_head_locked(int category) {
  LogList* head = cat_first(category);
  if (head == nullptr) return false;
  const int before = g_count;
  reclist_remove_locked(head);
  if (g_count < before) return true;
  // Not listed any more (cannot happen while removals keep the categories in
  // step with the list): dropped from its category so that it cannot block it.
  pop_category_head(category, head);
  return false;
}

std::uint64_t& reclist_total_locked(int category) {
  return category == REC_CAT_EVENT ? totalRecSpace_E : category == REC_CAT_PARKING ? totalRecSpace_P : totalRecSpace_N;
}

std::uint64_t& reclist_pending_locked(int category) {
  return category == REC_CAT_EVENT ? PreRecSpace_E : category == REC_CAT_PARKING ? PreRecSpace_P : PreRecSpace_N;
}

// --- tests -----------------------------------------------------------------

void reclist_reset() {
  std::lock_guard<std::mutex> lock(reclist_mutex);
  list_emptied_locked();
  g_in_use[0] = '\0';
  totalRecSpace_N = totalRecSpace_E = totalRecSpace_P = 0;
  PreRecSpace_N = PreRecSpace_E = PreRecSpace_P = 0;
  card_space_checked = 0;
  namelist.release();
  namelistcount = 0;
}

std::vector<std::string> reclist_paths() {
  std::lock_guard<std::mutex> lock(reclist_mutex);
  std::vector<std::string> out;
  for (LogList* e = pFirst_RecList; e != nullptr; e = reclist_next(e)) {
    out.emplace_back(e->file);
    if (e == pLast_RecList || out.size() > static_cast<std::size_t>(REC_LIST_MAX)) break;
  }
  return out;
}

std::vector<std::string> reclist_category_paths(int category) {
  std::lock_guard<std::mutex> lock(reclist_mutex);
  std::vector<std::string> out;
  for (LogList* e = cat_first(category); e != nullptr && out.size() <= static_cast<std::size_t>(REC_LIST_MAX);
       e = e->Klink) {
    out.emplace_back(e->file);
  }
  return out;
}
