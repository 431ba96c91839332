#include "record/cut_completion.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/mp4_recover.h"
#include "storage/card_space.h"
#include "storage/rec_list.h"
#include "storage/seal.h"

namespace {

// Reads of the recovery scan, paced and stoppable. The pages read are
// dropped from the cache as it goes: the board's memory is small and the
// recording needs it more than a file read once.
class PacedSource final : public ML_MP4_SOURCE {
 public:
  PacedSource(int fd, const ML_MP4_FD_SOURCE& inner, const CutCompletionPacing& pacing,
              const std::function<bool()>& stop)
      : fd_(fd), inner_(inner), pacing_(pacing), stop_(stop) {}
  std::uint64_t size() const override { return inner_.size(); }
  bool read(std::uint64_t off, void* buf, std::size_t n) const override {
    if (stopped_) return false;
    if (stop_ && stop_()) {
      stopped_ = true;
      return false;
    }
    if (!inner_.read(off, buf, n)) {
      failed_ = true;
      return false;
    }
    bytes_ += n;
    since_pause_ += n;
    if (since_pause_ >= pacing_.pause_every) {
      since_pause_ = 0;
      const std::uint64_t upto = off + n;
      if (upto > dropped_to_) {
        ::posix_fadvise(fd_, static_cast<off_t>(dropped_to_), static_cast<off_t>(upto - dropped_to_),
                        POSIX_FADV_DONTNEED);
        dropped_to_ = upto;
      }
      if (pacing_.pause_ms > 0) platform::clock().sleep_ms(pacing_.pause_ms);
    }
    return true;
  }
  bool stopped() const { return stopped_; }
  // A read of the file itself failed (not a stop).
  bool failed() const { return failed_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  int fd_;
  const ML_MP4_FD_SOURCE& inner_;
  const CutCompletionPacing& pacing_;
  const std::function<bool()>& stop_;
  mutable bool stopped_ = false, failed_ = false;
  mutable std::uint64_t bytes_ = 0, since_pause_ = 0, dropped_to_ = 0;
};

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The path without its extension: the recording's base name.
std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.find('.', slash == std::string::npos ? 0 : slash);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

bool ends_with_mp4(const char* path) {
  const std::size_t n = std::strlen(path);
  return n > 4 && std::strcmp(path + n - 4, ".mp4") == 0;
}

}  // namespace

CutCompletionResult complete_cut_recording_fd(int fd, const CutCompletionPacing& pacing,
                                              const std::function<bool()>& stop,
                                              const std::function<int()>& open_for_writing) {
  CutCompletionResult r;
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    r.problem = std::string("cannot look at the file: ") + std::strerror(errno);
    return r;
  }
  if (!S_ISREG(before.st_mode)) {
    r.result = CutCompletion::NotOurs;
    return r;
  }
  r.size_before = r.size_after = static_cast<std::uint64_t>(before.st_size);
  // The scan jumps from length field to length field: read-ahead would
  // fetch the media it skips.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  const ML_MP4_FD_SOURCE file(fd);
  const PacedSource src(fd, file, pacing, stop);
  // A read that fails says nothing about the file: nothing is written, and
  // the next boot tries again.
  auto unreadable = [&](const std::string& what) {
    r.result = CutCompletion::Failed;
    r.problem = what + "; tried again at the next start";
    return r;
  };
  bool foreign = false;
  const Mp4FileState quick = ML_MP4_RecoverQuickState(src, &r.problem, &foreign);
  r.bytes_read = src.bytes();
  if (src.stopped()) {
    r.result = CutCompletion::Stopped;
    return r;
  }
  if (src.failed()) return unreadable(r.problem);
  if (quick == Mp4FileState::Complete) {
    r.result = CutCompletion::AlreadyComplete;
    return r;
  }
  if (quick == Mp4FileState::Unrecoverable) {
    r.result = foreign ? CutCompletion::NotOurs : CutCompletion::Unrecoverable;
    return r;
  }
  ML_MP4_RECOVER_INFO info;
  const int scanned = ML_MP4_RecoverScan(src, &info);
  r.bytes_read = src.bytes();
  // A stopped scan saw a file that seemed to end early: nothing it found
  // may be written.
  if (src.stopped() || (stop && stop())) {
    r.result = CutCompletion::Stopped;
    return r;
  }
  if (src.failed() || info.read_failed) return unreadable(info.problem);
  if (scanned != 0) {
    r.result = CutCompletion::Unrecoverable;
    r.problem = info.problem;
    return r;
  }
  if (info.state == Mp4FileState::Complete) {
    r.result = CutCompletion::AlreadyComplete;
    return r;
  }
  FdCloser opened{-1};
  int out = fd;
  if (open_for_writing) {
    opened.fd = out = open_for_writing();
    if (out < 0) {
      r.problem = std::string("cannot open it for writing: ") + std::strerror(errno);
      return r;
    }
  }
  struct stat now {};
  if (::fstat(out, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      static_cast<std::uint64_t>(now.st_size) != info.file_size) {
    r.problem = "the file changed while it was read";
    return r;
  }
  std::string error;
  if (ML_MP4_RecoverWriteIndex(info, out, &error, true) != 0) {
    r.problem = error;
    if (::fstat(out, &now) == 0) r.size_after = static_cast<std::uint64_t>(now.st_size);
    return r;
  }
  // The time the recording ended stays the file's time, as the recorder
  // stamps a recording it closes.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(out, times);
  if (::fstat(out, &now) == 0) r.size_after = static_cast<std::uint64_t>(now.st_size);
  r.result = CutCompletion::Completed;
  r.video_frames = info.video_samples;
  r.audio_frames = info.audio_samples;
  r.duration_ms = info.duration_ms;
  r.skipped = static_cast<std::uint32_t>(info.skipped.size());
  for (const ML_MP4_RECOVER_SKIP& k : info.skipped) r.skipped_bytes += k.length;
  return r;
}

namespace {

std::atomic<int> g_slots{0};  // what the thread looks at, taken when it starts

// Checks and completes the listed file at path (its recording marked in use).
CutCompletionResult complete_listed_file(const char* path, const std::function<bool()>& stop,
                                         const CutCompletionPacing& pacing) {
  CutCompletionResult r;
  // Read-only first: most files need nothing, and a folder, a read-only card
  // or another camera's file must not be opened for writing to find that out.
  FdCloser fd{platform::open(path, O_RDONLY)};
  if (fd.fd < 0) {
    // Deleted before it was marked in use: nothing to do.
    if (errno == ENOENT) r.result = CutCompletion::NotOurs;
    r.problem = std::string("cannot open it: ") + std::strerror(errno);
    return r;
  }
  return complete_cut_recording_fd(fd.fd, pacing, stop, [path] { return platform::open(path, O_RDWR); });
}

}  // namespace

int cut_completion_slots() {
  std::lock_guard<std::mutex> lock(reclist_mutex);
  return reclist_slot_end_locked();
}

int cut_completion_pass(const BBFileFormat* ff, int slots, const CutCompletionPacing& pacing,
                        const std::function<bool()>& stop, std::vector<std::string>* completed_bases) {
  int completed = 0;
  for (int slot = 0; slot < slots; ++slot) {
    if (stop && stop()) break;
    char path[REC_PATH_SIZE];
    {
      // One entry looked at under the lock, never a walk: this thread may
      // hold the lock while it does not run, and the recording thread must
      // never wait for it.
      std::lock_guard<std::mutex> lock(reclist_mutex);
      const LogList* e = reclist_slot_locked(slot);
      // Free, no media file, or (a clock set back) the name of the
      // recording being written: not ours to touch.
      if (e == nullptr || !ends_with_mp4(e->file) || is_current_recording(e->file, ff)) continue;
      std::memcpy(path, e->file, sizeof path);
      reclist_set_in_use_locked(base_of(path).c_str());
    }
    const std::uint64_t t0 = platform::clock().mono_ms();
    const CutCompletionResult r = complete_listed_file(path, stop, pacing);
    {
      std::lock_guard<std::mutex> lock(reclist_mutex);
      // Marked in use, the entry stayed listed in its slot.
      LogList* e = reclist_slot_locked(slot);
      if (r.size_after != r.size_before && e != nullptr && std::strcmp(e->file, path) == 0) {
        reclist_resize_locked(e, r.size_after);
      }
      reclist_set_in_use_locked(nullptr);
    }
    switch (r.result) {
      case CutCompletion::Completed:
        ++completed;
        if (completed_bases != nullptr) completed_bases->push_back(base_of(path));
        log_write(LogDest::SD,
                  "[%s:%d] cut-off recording completed: %s (%u video and %u audio frames, %u.%01u s, %u damaged "
                  "stretch%s of %llu bytes stepped over, %llu -> %llu bytes; %llu bytes read in %llu ms)\n",
                  "cut_completion", 1, path, r.video_frames, r.audio_frames, r.duration_ms / 1000,
                  r.duration_ms % 1000 / 100, r.skipped, r.skipped == 1 ? "" : "es",
                  static_cast<unsigned long long>(r.skipped_bytes), static_cast<unsigned long long>(r.size_before),
                  static_cast<unsigned long long>(r.size_after), static_cast<unsigned long long>(r.bytes_read),
                  static_cast<unsigned long long>(platform::clock().mono_ms() - t0));
        break;
      case CutCompletion::AlreadyComplete:
      case CutCompletion::NotOurs:
        break;
      case CutCompletion::Stopped:
        log_write(LogDest::SD, "[%s:%d] stopped before completing %s: completed at a later start\n",
                  "cut_completion", 2, path);
        break;
      case CutCompletion::Unrecoverable:
      case CutCompletion::Failed:
        // Each file is visited once a pass, and a boot makes one pass: one
        // line per file.
        log_write(LogDest::SD, "[%s:%d] cut-off recording left as it is: %s: %s\n", "cut_completion", 3, path,
                  r.problem.c_str());
        break;
    }
  }
  return completed;
}

namespace {

std::mutex g_thread_mutex;
std::condition_variable g_thread_cv;
bool g_running = false;        // under g_thread_mutex
bool g_stop_requested = false; // under g_thread_mutex
std::atomic<bool> g_stop_flag{false};

bool must_stop() { return g_stop_flag.load() || close_or_power_lost() || qnd_close_requested(); }

// Between two MiB of the hashing: the same pause as the completion's reads.
bool seal_pause(void*) {
  const CutCompletionPacing pacing;
  if (must_stop()) return false;
  platform::clock().sleep_ms(pacing.pause_ms);
  return !must_stop();
}

// Sleeps up to ms, woken early by a stop request. False when it must stop.
bool wait_a_while(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_thread_mutex);
  g_thread_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stop_requested; });
  return !must_stop();
}

// The lowest priority the thread can give itself: it runs on the CPU and on
// the card only when nothing else wants them.
void lower_own_priority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
#ifdef SCHED_IDLE
  struct sched_param sp {};
  sp.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);
#endif
#ifdef SYS_ioprio_set
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
#endif
}

void seal_cut_recordings(BBFileFormat* ff, const std::vector<std::string>& completed) {
  const int n = seal_after_power_cut(
      ff, [&](const std::string& base) { return std::find(completed.begin(), completed.end(), base) != completed.end(); },
      seal_pause, nullptr);
  if (n > 0) {
    log_write(LogDest::SD, "[%s:%d] %d recording%s cut by a power loss sealed\n", "cut_completion", 5, n,
              n == 1 ? "" : "s");
  }
}

void* cut_completion_entry(void* arg) {
  set_thread_name("cut-complete");
  pthread_detach(pthread_self());
  print_thread_start("cut_completion");
  lower_own_priority();
  BBFileFormat* ff = static_cast<BBFileFormat*>(arg);
  // A new size counts in the totals only once the card's sizes are summed.
  bool go = !must_stop();
  while (go && ff->overwrite == 0 && card_space_checked.load() < 2) go = wait_a_while(1000);
  if (go) {
    std::vector<std::string> done;
    const int n = cut_completion_pass(ff, g_slots.load(), CutCompletionPacing{}, must_stop, &done);
    if (n > 0) std::printf("[cut_completion] %d cut-off recording%s completed\n", n, n == 1 ? "" : "s");
    // Then the seals the power loss kept from being written, from what is on
    // the card now, read in the same paced way.
    if (!must_stop()) seal_cut_recordings(ff, done);
  }
  {
    // Notified under the lock: the waiter may return (and the process end)
    // as soon as it sees the flag, and this thread must be done with the
    // condition variable by then.
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    g_running = false;
    g_thread_cv.notify_all();
  }
  return nullptr;
}

}  // namespace

int cut_completion_start(BBFileFormat* ff) {
  {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    if (g_running) return 0;
    g_running = true;
    g_stop_requested = false;
    g_stop_flag = false;
  }
  // Taken here, by the caller: what is listed now is what was on the card.
  g_slots = cut_completion_slots();
  pthread_t th;
  const int r = pthread_create(&th, nullptr, cut_completion_entry, ff);
  if (r != 0) {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    g_running = false;
  }
  return r;
}

void cut_completion_stop_and_wait() {
  std::unique_lock<std::mutex> lock(g_thread_mutex);
  g_stop_requested = true;
  g_stop_flag = true;
  g_thread_cv.notify_all();
  // It stops within one paced read; a card that stalls every access may
  // hold it longer, and then the shutdown goes on without it (the file it
  // works on stays rebuildable whatever step it is at).
  if (!g_thread_cv.wait_for(lock, std::chrono::seconds(5), [] { return !g_running; })) {
    log_write(LogDest::NAND, "[%s:%d] the completion of a cut-off recording did not stop in time\n",
              "cut_completion", 4);
  }
}
