// The recording lists: every recording file in the card's Record folder
// (media files and their side files), oldest first, in one preallocated ring
// of entries, with three category lists (event, parking, normal) threaded
// through the same entries. They are the only thing card space management
// decides from; the card is scanned once at start and never again.
//
// Threads: the recording thread appends (modify_ftime) and deletes (before
// each file); the card-space thread measures, folds and trims once. Every
// list and total operation holds reclist_mutex.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/bb_ff.h"

inline constexpr int REC_LIST_MAX = 100000;
inline constexpr std::size_t REC_PATH_SIZE = 70;

struct LogList {
  char file[REC_PATH_SIZE];  // full path, at most 69 characters
  // Card space management's mark for a file that could not be deleted: the
  // deletion pass that last tried it (see card_space.cpp), 0 while it is not
  // known to be stuck. Sits in the padding after the path: costs nothing.
  std::uint16_t stuck_pass;
  LogList* link;             // next entry of the ring (used: the next newer file);
                             // null: the entry after it in the pool (reclist_next)
  LogList* Klink;            // next newer entry of the same category, null at its newest
  // Bytes this entry has put into its category's total (or pending total),
  // which its removal takes out again, whatever the file's size is by then
  // or wherever the file went. 0 in oldest-first mode and until measured.
  // Costs 8 bytes an entry (800 KB for the whole pool, paid only for the
  // entries in use).
  std::uint64_t counted;
};

// Categories, numbered as the quota deletion names them.
enum RecCategory : int { REC_CAT_EVENT = 1, REC_CAT_PARKING = 2, REC_CAT_NORMAL = 3 };

// A folder's names, sorted (plain byte order, which for the recorder's
// date-and-time names is oldest first), held in two growing arrays: no
// allocation per name, whatever the card holds.
class NameList {
 public:
  using Filter = bool (*)(const char* name);
  // Reads a logical folder keeping the names filter accepts; replaces what
  // was held. -1 with errno when the folder cannot be read.
  int scan(const char* logical_dir, Filter filter);
  std::size_t size() const { return offsets_.size(); }
  const char* operator[](std::size_t i) const { return text_.data() + offsets_[i]; }
  // Frees the storage (not only empties it).
  void release();
  // Bytes held, for the benchmark.
  std::size_t capacity_bytes() const;

 private:
  std::vector<char> text_;  // the names one after another, each NUL-terminated
  std::vector<std::uint32_t> offsets_;
};

// The pool and the list state (under reclist_mutex). The pool is never
// walked as a whole: a null link stands for the pool's own order, so that
// entries never used take no memory (about 9 MB for the whole pool).
extern LogList pRecList[REC_LIST_MAX];
extern LogList* pFirst_RecList;
extern LogList* pLast_RecList;
extern LogList* pTail_List;
extern LogList* pFirst_ERecList;
extern LogList* pLast_ERecList;
extern LogList* pFirst_PRecList;
extern LogList* pLast_PRecList;
extern LogList* pFirst_NRecList;
extern LogList* pLast_NRecList;
extern std::uint64_t totalRecSpace_N, totalRecSpace_E, totalRecSpace_P;
extern std::uint64_t PreRecSpace_N, PreRecSpace_E, PreRecSpace_P;
extern std::mutex reclist_mutex;

// The entry after e in the ring (caller holds reclist_mutex).
inline LogList* reclist_next(LogList* e) {
  return e->link != nullptr ? e->link : &pRecList[(e - pRecList + 1) % REC_LIST_MAX];
}

// Phase of the card-space thread: 0 not started, 1 measuring, 2 summed and
// trimming, 3 finished. Written only by card space management (and reset by
// card_space_init).
extern std::atomic<std::uint8_t> card_space_checked;

// The start-up scan, kept until the card-space thread has used it.
extern NameList& namelist;
extern int namelistcount;

// Directory-scan filter: 1 for a name that is not "." or ".." and whose text
// from its first '.' on is exactly ".mp4", ".qnd", ".3gf" or ".gps".
int recfile_select(const struct dirent* entry);
bool recfile_select_name(const char* name);

// Builds the lists from the Record folder and makes room
// (card_space_handler). -1 when the folder cannot be read.
int card_space_init(BBFileFormat* ff);

// Appends one file (a full path containing "/mnt/mmc", or a bare name in the
// Record folder). 1 when listed, 0 when not (no accepted extension, a path
// too long for an entry, or a full pool that could not be freed).
int insert_recfilelist(BBFileFormat* ff, const char* file);

// Stamps the closed recording's files (file_date + .3gf, .gps with GPS, the
// media file) with the local wall-clock time and lists them while the
// recorder is not closing.
void modify_ftime(BBFileFormat* ff);

// The category of a path: "_E" event, else "_P" parking, else normal.
int rec_category(const char* path);

// Number of listed entries.
int reclist_count();
int reclist_count_locked();

// Removes a recording file that is listed (the event recording's removal of
// the file it covers again) and, once the file is gone, its entry: its
// counted bytes leave its category's total with it. 0, or -1 with errno when
// the file is still there (it then stays listed).
int remove_listed_file(const char* path);

// --- a recording in use (the completion of a cut-off recording) ----------
// While another thread rewrites a listed recording, deletion must not pull
// it away under it; holding reclist_mutex for the whole work would stall the
// recording thread's deletions for seconds. So the recording is marked in
// use instead: every deletion passes over the files of that base name (the
// path up to its extension) and goes on with the next oldest. One mark at a
// time; an empty or null base clears it. The caller holds reclist_mutex.
void reclist_set_in_use_locked(const char* base);
// Whether path belongs to the recording marked in use.
bool reclist_in_use_locked(const char* path);
// The listed entry of exactly this path, null when it is not listed. Walks
// the list: not for a thread that may hold the lock while it is not running.
LogList* reclist_find_locked(const char* path);
// Looking at the files listed at one moment one by one, later, with look-ups
// that cost one entry each (the completion, an idle-priority thread, must
// never hold the lock for a walk): a listed entry never moves in the pool,
// and an entry leaves the list with its name emptied. So every file listed
// now stays, as long as it is listed, in one of the pool slots below
// reclist_slot_end_locked(), and reclist_slot_locked(i) tells whether slot i
// holds a listed file (which may also be one listed since).
int reclist_slot_end_locked();
// The entry in pool slot i when it is listed, else null.
LogList* reclist_slot_locked(int i);
// The file of e has a new size (it grew by its index): once the sizes are
// summed (quota mode) the entry's category total and its counted bytes
// follow it. Before that, and in oldest-first mode, nothing is counted.
void reclist_resize_locked(LogList* e, std::uint64_t size);

// --- for card space management; the caller holds reclist_mutex ----------
// Drops the oldest entry from the global list and from its category.
void reclist_remove_oldest_locked();
// Drops any listed entry (from the global list and its category) and takes
// its counted bytes out of its category's total, or of the pending total
// before the sums are folded.
void reclist_remove_locked(LogList* e);
// The head of a category (null when empty).
LogList* reclist_category_head_locked(int category);
// Takes the head of a category out of the category and out of the global
// list; false when it was not in the global list.
bool reclist_remove_category_head_locked(int category);
// The listed entry after e, null at the newest.
LogList* reclist_after_locked(LogList* e);
// The category's total (phase 3 and the fold) or pending total.
std::uint64_t& reclist_total_locked(int category);
std::uint64_t& reclist_pending_locked(int category);

// Tests: the lists as they would be before card_space_init (pool linked,
// nothing listed, phase 0, no scan held).
void reclist_reset();
// Tests: paths of the global list, oldest first, and of one category.
std::vector<std::string> reclist_paths();
std::vector<std::string> reclist_category_paths(int category);
