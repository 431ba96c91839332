// Completing cut-off recordings in place: every state a power loss can leave
// a file in, before or during a completion, ends in the same complete file;
// what cannot be completed is left byte for byte; the recording list keeps
// the file and its size right, and deletion passes over it meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/clock.h"
#include "core/bb_ff.h"
#include "record/cut_completion.h"
#include "record/mp4_recover.h"
#include "storage/card_space.h"
#include "storage/log_retention.h"
#include "storage/rec_list.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"
#include "support/test_media.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kRec = "/mnt/mmc/Torvanix/Record/";
const CutCompletionPacing kNoPause{1u << 20, 0};

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

CutCompletionResult complete_file(const std::string& path, const std::function<bool()>& stop = {}) {
  const int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << path;
  const CutCompletionResult r = complete_cut_recording_fd(fd, kNoPause, stop);
  ::close(fd);
  return r;
}

// A cut-off recording of the test media and the file its completion makes,
// under a clock that stands still (so that two completions are equal to
// the byte).
class CutCompletionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/cut-completion-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    const std::string cut_path = dir_ + "/cut.mp4";
    const std::string err = testing_support::record_test_media(cut_path, false);
    if (!err.empty()) GTEST_SKIP() << err;
    cut_ = read_bytes(cut_path);
    ML_MP4_RECOVER_INFO info;
    ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(cut_), &info)) << info.problem;
    ASSERT_EQ(Mp4FileState::CutOff, info.state);
    mdat_ = info.mdat_offset;
    first_record_ = mdat_ + 8;
    const CutCompletionResult r = complete_file(cut_path);
    ASSERT_EQ(CutCompletion::Completed, r.result) << r.problem;
    done_ = read_bytes(cut_path);
    ASSERT_GT(done_.size(), cut_.size());
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  platform::ManualClock clock_{local_epoch_ms(2024, 3, 1, 12, 0, 0)};
  ClockScope scope_{&clock_};
  std::string dir_;
  Bytes cut_, done_;
  std::size_t mdat_ = 0, first_record_ = 0;
};

TEST_F(CutCompletionFile, EveryStepAPowerLossCanInterruptEndsInTheSameCompleteFile) {
  const std::size_t moov = done_.size() - cut_.size();
  // The complete file as it would be found with the index written up to
  // `upto` bytes and the mdat size not yet on the card.
  auto index_until = [&](std::size_t upto) {
    Bytes b(done_.begin(), done_.begin() + static_cast<std::ptrdiff_t>(cut_.size() + upto));
    std::memset(b.data() + mdat_, 0, 4);
    return b;
  };
  auto with_tail = [&](std::size_t n) {
    Bytes b = cut_;
    b.insert(b.end(), cut_.begin() + static_cast<std::ptrdiff_t>(first_record_),
             cut_.begin() + static_cast<std::ptrdiff_t>(first_record_ + n));
    return b;
  };
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"cut between two samples", cut_},
      {"cut inside a recovery record", with_tail(7)},
      {"cut inside a sample", with_tail(ML_MP4_RECORD_SIZE + 10)},
      {"index cut after its first byte", index_until(1)},
      {"index cut inside its movie header", index_until(20)},
      {"index cut half-way", index_until(moov / 2)},
      {"index cut one byte short", index_until(moov - 1)},
      {"index written, mdat size not yet", index_until(moov)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/step.mp4";
    write_bytes(path, c.image);
    // What dashcam-repair sees in this state: a file it rebuilds.
    ML_MP4_RECOVER_INFO seen;
    ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(c.image), &seen)) << seen.problem;
    EXPECT_EQ(Mp4FileState::CutOff, seen.state);
    const CutCompletionResult r = complete_file(path);
    EXPECT_EQ(CutCompletion::Completed, r.result) << r.problem;
    EXPECT_EQ(c.image.size(), r.size_before);
    EXPECT_EQ(done_.size(), r.size_after);
    EXPECT_TRUE(read_bytes(path) == done_);
  }
}

// The card refuses the index half-way (the file may grow no further: a full
// card, a failing one): the completion fails, the file keeps its whole
// samples for the next try, and that try ends in the same complete file.
TEST_F(CutCompletionFile, AnIndexWriteThatFailsHalfWayLeavesTheFileForTheNextTry) {
  const std::string path = dir_ + "/refused.mp4";
  const std::size_t moov = done_.size() - cut_.size();
  for (const std::size_t room : {std::size_t{0}, std::size_t{10}, moov / 2, moov - 1}) {
    SCOPED_TRACE(room);
    write_bytes(path, cut_);
    struct rlimit old_limit {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old_limit));
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(cut_.size() + room);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    const CutCompletionResult refused = complete_file(path);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_signal);
    EXPECT_EQ(CutCompletion::Failed, refused.result);
    EXPECT_FALSE(refused.problem.empty());
    const Bytes left = read_bytes(path);
    ML_MP4_RECOVER_INFO seen;
    ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(left), &seen)) << seen.problem;
    EXPECT_EQ(Mp4FileState::CutOff, seen.state);
    EXPECT_EQ(cut_.size(), seen.chain_end);
    const CutCompletionResult again = complete_file(path);
    EXPECT_EQ(CutCompletion::Completed, again.result) << again.problem;
    EXPECT_TRUE(read_bytes(path) == done_);
  }
}

TEST_F(CutCompletionFile, ACompleteFileIsLeftUntouchedAfterReadingOnlyItsHeaderAndIndexHeader) {
  const std::string path = dir_ + "/done.mp4";
  write_bytes(path, done_);
  const CutCompletionResult r = complete_file(path);
  EXPECT_EQ(CutCompletion::AlreadyComplete, r.result);
  EXPECT_LT(r.bytes_read, 2048u);
  EXPECT_TRUE(read_bytes(path) == done_);
}

TEST_F(CutCompletionFile, WhatCannotBeCompletedIsLeftByteForByte) {
  Bytes not_ours(4096, 'x');
  Bytes header_only(cut_.begin(), cut_.begin() + static_cast<std::ptrdiff_t>(first_record_));
  Bytes bad_first_record = cut_;
  bad_first_record[first_record_] = 0x7F;  // no stream of this recorder
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"not a recording", not_ours},
      {"header but no sample", header_only},
      {"first recovery record damaged", bad_first_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/bad.mp4";
    write_bytes(path, c.image);
    const CutCompletionResult r = complete_file(path);
    EXPECT_EQ(CutCompletion::Unrecoverable, r.result);
    EXPECT_FALSE(r.problem.empty());
    EXPECT_TRUE(read_bytes(path) == c.image);
  }
}

TEST_F(CutCompletionFile, AStopDuringTheScanWritesNothing) {
  const std::string path = dir_ + "/stopped.mp4";
  write_bytes(path, cut_);
  int reads = 0;
  const CutCompletionResult r = complete_file(path, [&] { return ++reads > 20; });
  EXPECT_EQ(CutCompletion::Stopped, r.result);
  EXPECT_TRUE(read_bytes(path) == cut_);
}

TEST_F(CutCompletionFile, TheFileKeepsTheTimeTheRecordingEnded) {
  const std::string path = dir_ + "/timed.mp4";
  write_bytes(path, cut_);
  const struct timespec ended[2] = {{1709290000, 0}, {1709290000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ended, 0));
  ASSERT_EQ(CutCompletion::Completed, complete_file(path).result);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(1709290000, st.st_mtim.tv_sec);
}

// The pass over the recording list on a board.
class CutCompletionPass : public CutCompletionFile {
 protected:
  void SetUp() override {
    CutCompletionFile::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    closeapp_flag = 0;
    power_status_flag = 0;
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    bb_ff.overwrite = 0;  // category quotas: sizes are counted
    reclist_reset();
    remove_logfile_reset();
    board_.mkdirs(kRec);
  }
  void TearDown() override {
    reclist_reset();
    CutCompletionFile::TearDown();
  }
  void recording(const std::string& base, const Bytes& media) {
    write_bytes(board_.path(kRec + base + ".mp4"), media);
    board_.write(kRec + base + ".3gf", std::string(100, 's'));
  }
  void list(const std::string& base) {
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, (kRec + base + ".3gf").c_str()));
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, (kRec + base + ".mp4").c_str()));
  }
  std::uint64_t counted(const std::string& base) {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    const LogList* e = reclist_find_locked((kRec + base + ".mp4").c_str());
    return e == nullptr ? 0 : e->counted;
  }
  TempBoard board_;
};

TEST_F(CutCompletionPass, CompletesTheCutRecordingsAndTheirEntriesAndTotalsTakeTheNewSize) {
  card_space_checked = 3;
  recording("20240301_110000_N", cut_);
  recording("20240301_110100_N", done_);
  recording("20240301_110200_E", cut_);
  for (const char* b : {"20240301_110000_N", "20240301_110100_N", "20240301_110200_E"}) list(b);
  const std::uint64_t side = 100;
  EXPECT_EQ(cut_.size() + done_.size() + 2 * side, totalRecSpace_N);
  EXPECT_EQ(cut_.size() + side, totalRecSpace_E);

  const auto candidates = cut_completion_candidates(&bb_ff);
  EXPECT_EQ(3u, candidates.size());
  EXPECT_EQ(2, cut_completion_pass(&bb_ff, candidates, kNoPause, [] { return false; }));

  for (const char* b : {"20240301_110000_N", "20240301_110100_N", "20240301_110200_E"}) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(read_bytes(board_.path(kRec + b + ".mp4")) == done_);
    EXPECT_EQ(done_.size(), counted(b));
    EXPECT_EQ(std::string(100, 's'), board_.read(kRec + b + ".3gf"));
  }
  EXPECT_EQ(2 * done_.size() + 2 * side, totalRecSpace_N);
  EXPECT_EQ(done_.size() + side, totalRecSpace_E);
  // Listed once each, nothing added or lost.
  EXPECT_EQ(6u, reclist_paths().size());
  // Nothing is in use any more: the files can be deleted again.
  std::lock_guard<std::mutex> lock(reclist_mutex);
  EXPECT_FALSE(reclist_in_use_locked((kRec + "20240301_110000_N.mp4").c_str()));
}

TEST_F(CutCompletionPass, NeverTouchesTheRecordingBeingWrittenNorAFileNoLongerListed) {
  card_space_checked = 3;
  recording("20240301_110000_N", cut_);
  recording("20240301_110100_N", cut_);
  list("20240301_110000_N");
  list("20240301_110100_N");
  const auto candidates = cut_completion_candidates(&bb_ff);
  ASSERT_EQ(2u, candidates.size());
  // A clock set back makes the recorder write a file of the same name; and
  // the other was deleted from the list meanwhile.
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s", (kRec + "20240301_110100_N").c_str());
  ASSERT_EQ(0, remove_listed_file((kRec + "20240301_110000_N.3gf").c_str()));
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_remove_locked(reclist_find_locked((kRec + "20240301_110000_N.mp4").c_str()));
  }
  EXPECT_EQ(0, cut_completion_pass(&bb_ff, candidates, kNoPause, [] { return false; }));
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110000_N.mp4")) == cut_);
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110100_N.mp4")) == cut_);
  EXPECT_TRUE(cut_completion_candidates(&bb_ff).empty());
}

TEST_F(CutCompletionPass, DeletionPassesOverTheRecordingInUseAndTakesTheNextOldest) {
  bb_ff.overwrite = 1;
  card_space_checked = 1;
  recording("20240301_110000_N", cut_);
  recording("20240301_110100_N", done_);
  list("20240301_110000_N");
  list("20240301_110100_N");
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_set_in_use_locked((kRec + "20240301_110000_N").c_str());
  }
  EXPECT_EQ(-1, remove_listed_file((kRec + "20240301_110000_N.mp4").c_str()));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_NE(0u, RemoveRecFile(&bb_ff));
  EXPECT_TRUE(board_.exists(kRec + "20240301_110000_N.mp4"));
  EXPECT_TRUE(board_.exists(kRec + "20240301_110000_N.3gf"));
  EXPECT_FALSE(board_.exists(kRec + "20240301_110100_N.mp4"));
  EXPECT_FALSE(board_.exists(kRec + "20240301_110100_N.3gf"));
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_set_in_use_locked(nullptr);
  }
  EXPECT_NE(0u, RemoveRecFile(&bb_ff));
  EXPECT_FALSE(board_.exists(kRec + "20240301_110000_N.mp4"));
  EXPECT_TRUE(reclist_paths().empty());
}

// The thread itself: it waits for the recording, completes what was on the
// card and ends; asked to stop, it stops.
TEST_F(CutCompletionPass, TheThreadCompletesBehindTheRecordingAndEnds) {
  bb_ff.overwrite = 1;
  card_space_checked = 1;
  recording("20240301_110000_N", cut_);
  list("20240301_110000_N");
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s", (kRec + "20240301_120000_N").c_str());
  ASSERT_EQ(0, cut_completion_start(&bb_ff));
  // Done when the file has its index; a bound far above what a 54 kB file
  // takes only keeps a broken thread from hanging the test.
  const std::string path = board_.path(kRec + "20240301_110000_N.mp4");
  for (int i = 0; i < 600 && read_bytes(path) != done_; ++i) ::usleep(50 * 1000);
  cut_completion_stop_and_wait();
  EXPECT_TRUE(read_bytes(path) == done_);
  std::lock_guard<std::mutex> lock(reclist_mutex);
  EXPECT_FALSE(reclist_in_use_locked(path.c_str()));
}

TEST_F(CutCompletionPass, AStopRequestEndsTheThreadWhileItWaitsForTheRecording) {
  recording("20240301_110000_N", cut_);
  list("20240301_110000_N");
  ASSERT_EQ(0, cut_completion_start(&bb_ff));  // nothing recorded yet: it waits
  cut_completion_stop_and_wait();
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110000_N.mp4")) == cut_);
  // Stopped and gone: a new start is a new thread.
  ASSERT_EQ(0, cut_completion_start(&bb_ff));
  cut_completion_stop_and_wait();
}

}  // namespace
