// Completing recordings that a power loss cut off.
//
// A cut-off recording has no index and plays nowhere until it is rebuilt
// from its recovery records. The recorder does that itself at the next boot,
// in place on the card, with the same code as dashcam-repair: a thread of the
// lowest priority looks over the recordings that were on the card at boot
// and completes each one without an index, one at a time, in small paced
// reads. It starts with the recorder (it does not wait for a recording:
// parked, or with continuous recording off, there may be none for hours).
// The recording being written is never among them, the recording thread
// never waits for it (deletion passes over the recording it works on, see
// reclist_set_in_use_locked, and it holds the list lock only for look-ups of
// one entry), and it stops at once when the recorder closes or the power
// goes.
//
// A completion only ever adds to the file: the index goes behind the media,
// and only a cut-off last record or sample at the very end of the file (or
// an unfinished index there) is cut away; damaged records inside are stepped
// over and stay. A read that fails ends it with nothing written: the file
// is tried again at the next boot. The writes keep the file rebuildable at
// every step (see ML_MP4_RecoverWriteIndex, durable): a power loss half-way
// leaves a file that the next boot, or dashcam-repair, completes to the same
// samples.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bb_ff.h"

// How the reads are paced: after every pause_every bytes read the thread
// sleeps pause_ms, leaving the card to the recording.
struct CutCompletionPacing {
  std::uint64_t pause_every = 1u << 20;
  std::uint32_t pause_ms = 20;
};

enum class CutCompletion {
  Completed,        // the index was written: the file plays
  AlreadyComplete,  // it had its index: untouched
  NotOurs,          // no regular file, or not even the beginning of a recording of this recorder: untouched
  Unrecoverable,    // a recording of this recorder without a whole sample, or damaged: untouched
  Stopped,          // the recorder closed meanwhile: untouched, completed at a later boot
  Failed,           // a read or write failed: left cut off with the same whole samples, tried again later
};

struct CutCompletionResult {
  CutCompletion result = CutCompletion::Failed;
  std::uint64_t size_before = 0, size_after = 0;
  std::uint64_t bytes_read = 0;
  std::uint32_t video_frames = 0, audio_frames = 0, duration_ms = 0;
  std::uint32_t skipped = 0;        // damaged stretches stepped over
  std::uint64_t skipped_bytes = 0;  // their bytes, left in place
  std::string problem;  // for Unrecoverable and Failed, in words
};

// Completes in place the recording open on fd, which need only be open for
// reading: open_for_writing, asked only when there is something to write,
// gives a descriptor of the same file to write (or -1 with errno); without
// it fd itself is written. stop is asked between reads and makes it give up
// before anything is written. The file keeps its modification time: it is
// the time the recording ended.
CutCompletionResult complete_cut_recording_fd(int fd, const CutCompletionPacing& pacing,
                                              const std::function<bool()>& stop,
                                              const std::function<int()>& open_for_writing = {});

// What a pass looks at: the pool slots of the recording list that hold the
// files listed now (see reclist_slot_end_locked). Taken before the first
// recording of a boot is listed, these are the files on the card at boot;
// a file listed since is a closed recording of this boot, and complete.
int cut_completion_slots();

// One pass over the listed media files in slots [0, slots): each, when it is
// not the recording being written, is marked in use, looked at and, when
// cut off, completed; its list entry takes its new size. Logs every
// completion and every recording of this recorder it cannot complete; files
// that are none of its business (a folder, another camera's file) silently.
// Returns how many it completed.
// completed_bases, when given, receives the base name (path without
// extension) of each file it completed.
int cut_completion_pass(const BBFileFormat* ff, int slots, const CutCompletionPacing& pacing,
                        const std::function<bool()>& stop, std::vector<std::string>* completed_bases = nullptr);

// The thread (detached, named "cut-complete"): takes the slots at once (the
// caller starts it before the recording has a frame to record), waits in
// category quota mode until the card's sizes are summed, then makes one
// pass, then seals the recordings a power loss left without their seal
// (storage/seal.h). The pthread_create result.
int cut_completion_start(BBFileFormat* ff);
// Asks a running thread to stop and waits until it has closed its file
// (it stops within one paced read). Returns at once when none runs.
void cut_completion_stop_and_wait();
