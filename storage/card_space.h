// Card space management: before every new recording file the oldest
// recordings are deleted, either strictly oldest first (bb_ff.overwrite 1:
// keep six minutes of recording free) or by category quotas (overwrite 0:
// event, parking and normal recordings each keep their configured share of
// the card). Decisions come from the recording lists (rec_list.h) and one
// statvfs; the file being recorded is never deleted.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/main_bb.h"
#include "core/bb_ff.h"

// Makes room before a new file. 0 (also when deletion had to stop), -1 when
// a free-space query failed.
int card_space_handler(BBFileFormat* ff);
// The recording thread's end processing on a full card: card_space_handler.
// Always 0.
int make_diskfreespace(BBFileFormat* ff);
// Quota mode before the card-space thread has finished: oldest first, or
// nothing while that thread trims. 0 or -1.
int prev_card_space_handler(BBFileFormat* ff);

// True when path belongs to the recording being (or last) written; its name
// is set under reclist_mutex.
bool is_current_recording(const char* path, const BBFileFormat* ff);

// Deletes the oldest recording (the media file and the side files sharing
// its base name). 0xFFFFFFFF when it did, 0 when nothing could be deleted.
std::uint32_t RemoveRecFile(BBFileFormat* ff);
// Deletes the oldest file of a category (1 event, 2 parking, 3 normal) and
// copies its path into file (at least 70 bytes). The low 32 bits of its size,
// 0 when nothing was deleted (or its size could not be read).
std::uint32_t remove_recfilelist(BBFileFormat* ff, char* file, int event);

// The recording list is full: deletes the file whose entry is freed. Oldest
// first until the sizes are summed; in quota mode from then on the oldest
// file of the category furthest over its share. False when nothing could be
// deleted.
bool card_space_free_pool_entry(BBFileFormat* ff);

// The card-space thread's body: measures the files found at start, sums them
// by category and trims to quota once. 0, or -1 when more than 50 files
// could not be measured (CLOSE_CHECKSD).
int checking_card_space(BBFileFormat* ff);
// Starts the card-space thread (detached) on ff; the pthread_create result.
int cardspace_thread_start(pthread_t* thread, BBFileFormat* ff);
// Tests: waits until a card-space thread started here has finished.
void cardspace_thread_wait();

// The derived quantities of a quota pass from the free space F; the caller
// holds reclist_mutex (the totals are read).
struct QuotaTargets {
  std::uint64_t free_space;  // F
  std::uint64_t total;       // T
  std::uint64_t event, parking, normal;
};
QuotaTargets quota_targets(const BBFileFormat* ff, const BBConfig& cfg, std::uint64_t free_space);

// The categories that hold files, furthest over their share first, measured
// in percent of the share (a share of 0 is infinitely exceeded); among equals
// events come last. The caller holds reclist_mutex. Returns how many.
int categories_by_excess(const BBConfig& cfg, std::uint64_t free_space, int out[3]);
