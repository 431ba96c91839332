// Completing recordings that a power loss cut off.
//
// A cut-off recording has no index and plays nowhere until it is rebuilt
// from its recovery records. The recorder does that itself at the next boot,
// in place on the card, with the same code as dashcam-repair: once recording
// has started, a thread of the lowest priority looks over the recordings
// that were on the card at boot and completes each one without an index,
// one at a time, in small paced reads. The recording being written is never
// among them, the recording thread never waits for it (deletion passes over
// the recording it works on, see reclist_set_in_use_locked), and it stops
// at once when the recorder closes or the power goes.
//
// The writes keep the file rebuildable at every step (see
// ML_MP4_RecoverWriteIndex, durable): a power loss half-way leaves a file
// that the next boot, or dashcam-repair, completes to the same samples.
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
  Unrecoverable,    // not a recording of this recorder, or no whole sample: untouched
  Stopped,          // the recorder closed meanwhile: untouched, completed at a later boot
  Failed,           // a read or write failed: left cut off with the same whole samples
};

struct CutCompletionResult {
  CutCompletion result = CutCompletion::Failed;
  std::uint64_t size_before = 0, size_after = 0;
  std::uint64_t bytes_read = 0;
  std::uint32_t video_frames = 0, audio_frames = 0, duration_ms = 0;
  std::string problem;  // for Unrecoverable and Failed, in words
};

// Completes the recording open on fd (read and write) in place; stop is
// asked between reads and makes it give up before anything is written. The
// file keeps its modification time: it is the time the recording ended.
CutCompletionResult complete_cut_recording_fd(int fd, const CutCompletionPacing& pacing,
                                              const std::function<bool()>& stop);

// The recordings' media files listed now (oldest first), but not the one
// being recorded: what a pass looks at. Taken while the first recording of
// a boot is open, these are the files that were on the card at boot.
std::vector<std::string> cut_completion_candidates(const BBFileFormat* ff);

// One pass over the candidates: each still listed is marked in use, checked
// and, when cut off, completed; its list entry takes its new size. Logs
// every completion and, once, every file it cannot complete. Returns how
// many it completed.
int cut_completion_pass(const BBFileFormat* ff, const std::vector<std::string>& candidates,
                        const CutCompletionPacing& pacing, const std::function<bool()>& stop);

// The thread (detached, named "cut-complete"): waits until the first
// recording is open and the card's sizes are summed, then makes one pass.
// The pthread_create result.
int cut_completion_start(BBFileFormat* ff);
// Asks a running thread to stop and waits until it has closed its file
// (it stops within one paced read). Returns at once when none runs.
void cut_completion_stop_and_wait();
