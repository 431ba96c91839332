// Completing cut-off recordings in place: every state a power loss can leave
// a file in, before or during a completion, ends in the same complete file;
// a completion only ever adds (damage inside is stepped over and stays, a
// read error writes nothing); what cannot be completed is left byte for
// byte; the recording list keeps the file and its size right, and deletion
// passes over it meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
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
#include "platform/host_card_read_error.h"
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
  // The first sample alone, behind a damaged record: no whole sample.
  ML_MP4_RECOVER_INFO info;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(cut_), &info));
  const auto first_end = static_cast<std::ptrdiff_t>(info.samples[0].unOffset + info.samples[0].unSize);
  Bytes only_record_damaged(cut_.begin(), cut_.begin() + first_end);
  only_record_damaged[first_record_] = 0x7F;  // no stream of this recorder
  const struct {
    const char* name;
    Bytes image;
    CutCompletion result;
  } cases[] = {
      {"not a recording", not_ours, CutCompletion::NotOurs},
      {"empty", Bytes{}, CutCompletion::NotOurs},
      {"header but no sample", header_only, CutCompletion::Unrecoverable},
      {"the only record damaged", only_record_damaged, CutCompletion::Unrecoverable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/bad.mp4";
    write_bytes(path, c.image);
    const CutCompletionResult r = complete_file(path);
    EXPECT_EQ(c.result, r.result);
    if (c.result == CutCompletion::Unrecoverable) {
      EXPECT_FALSE(r.problem.empty());
    }
    EXPECT_TRUE(read_bytes(path) == c.image);
  }
}

// One damaged record, or one damaged sample, in the middle costs its own
// sample: every other sample is indexed, and every byte of the file stays
// where it was (only the mdat size and the index behind the media are new).
TEST_F(CutCompletionFile, DamageInsideCostsOnlyItsOwnSampleAndNoByteOfTheFile) {
  ML_MP4_RECOVER_INFO whole;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(cut_), &whole));
  const std::size_t n = whole.samples.size();
  ASSERT_GT(n, 60u);
  // A video sample half-way and an audio sample after it.
  std::size_t v = n / 2, a = n / 2 + 1;
  while (whole.samples[v].uwKind != ML_MP4_KIND_VIDEO || whole.samples[v].bIFrame) ++v;
  while (whole.samples[a].uwKind != ML_MP4_KIND_AUDIO || a <= v) ++a;
  const auto record_of = [&](std::size_t i) { return whole.samples[i].unOffset - ML_MP4_RECORD_SIZE; };
  const auto grow_size = [](Bytes& b, std::size_t record, std::uint32_t by) {
    std::uint8_t* p = b.data() + record + 8;
    const std::uint32_t size = ((static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) + by;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  };
  const struct {
    const char* name;
    std::size_t sample;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"video record zeroed", v, [&](Bytes& b) { std::memset(b.data() + record_of(v), 0, ML_MP4_RECORD_SIZE); }},
      {"audio record zeroed", a, [&](Bytes& b) { std::memset(b.data() + record_of(a), 0, ML_MP4_RECORD_SIZE); }},
      {"video size beyond the end of the file",
       v, [&](Bytes& b) { std::memset(b.data() + record_of(v) + 8, 0x7F, 2); }},
      {"audio size a few bytes long", a, [&](Bytes& b) { grow_size(b, record_of(a), 3); }},
      {"video data damaged", v, [&](Bytes& b) { std::memset(b.data() + whole.samples[v].unOffset, 0xFF, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = cut_;
    c.damage(image);
    const std::string path = dir_ + "/damaged.mp4";
    write_bytes(path, image);
    const CutCompletionResult r = complete_file(path);
    ASSERT_EQ(CutCompletion::Completed, r.result) << r.problem;
    EXPECT_EQ(1u, r.skipped);
    const Bytes done = read_bytes(path);
    ML_MP4_RECOVER_INFO got;
    ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(done), &got)) << got.problem;
    EXPECT_EQ(Mp4FileState::Complete, got.state);
    ASSERT_EQ(n - 1, got.samples.size());
    for (std::size_t i = 0, j = 0; i < n; ++i) {
      if (i == c.sample) continue;
      EXPECT_EQ(whole.samples[i].unOffset, got.samples[j].unOffset) << i;
      EXPECT_EQ(whole.samples[i].unTime, got.samples[j].unTime) << i;
      ++j;
    }
    ASSERT_GT(done.size(), image.size());
    Bytes front(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(image.size()));
    std::memset(front.data() + mdat_, 0, 4);
    EXPECT_TRUE(front == image);
  }
}

// A damaged record, and close behind it a video sample whose first NAL unit
// length fits but whose units do not fill it (what the search's quick look
// at a place passes and the walk refuses): each costs only its own sample,
// the audio sample between them stays, and the walk ends (it once found the
// refused sample's record as the place to go on from, again and again).
TEST_F(CutCompletionFile, DamageBehindDamageCostsOnlyItsOwnSamples) {
  ML_MP4_RECOVER_INFO whole;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(cut_), &whole));
  const std::size_t n = whole.samples.size();
  // A video sample, then an audio sample, then a video sample.
  std::size_t v = n / 2;
  while (v + 3 < n && !(whole.samples[v].uwKind == ML_MP4_KIND_VIDEO && !whole.samples[v].bIFrame &&
                        whole.samples[v + 1].uwKind == ML_MP4_KIND_AUDIO &&
                        whole.samples[v + 2].uwKind == ML_MP4_KIND_VIDEO && !whole.samples[v + 2].bIFrame &&
                        whole.samples[v + 2].unSize > 16)) {
    ++v;
  }
  ASSERT_LT(v + 3, n) << "no video, audio, video run in the test media";
  Bytes image = cut_;
  std::memset(image.data() + whole.samples[v].unOffset - ML_MP4_RECORD_SIZE, 0, ML_MP4_RECORD_SIZE);
  std::uint8_t* len = image.data() + whole.samples[v + 2].unOffset;
  const std::uint32_t shorter = whole.samples[v + 2].unSize - 4 - 8;
  for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(shorter >> (24 - 8 * i));
  const std::string path = dir_ + "/damaged.mp4";
  write_bytes(path, image);
  const CutCompletionResult r = complete_file(path);
  ASSERT_EQ(CutCompletion::Completed, r.result) << r.problem;
  EXPECT_EQ(2u, r.skipped);
  ML_MP4_RECOVER_INFO got;
  const Bytes done = read_bytes(path);
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(done), &got)) << got.problem;
  EXPECT_EQ(Mp4FileState::Complete, got.state);
  ASSERT_EQ(n - 2, got.samples.size());
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    if (i == v || i == v + 2) continue;
    EXPECT_EQ(whole.samples[i].unOffset, got.samples[j].unOffset) << i;
    ++j;
  }
}

// Only a cut-off last record or sample at the very end, or an unfinished
// index there, is ever cut away; bytes behind the last sample that are
// neither (what a power cut can leave in the file's last cluster) stay, in
// front of the index.
TEST_F(CutCompletionFile, OnlyTheCutOffEndIsCutAndAnyOtherTailStays) {
  for (const std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0x5A}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    Bytes image = cut_;
    image.insert(image.end(), 5000, fill);
    const std::string path = dir_ + "/tail.mp4";
    write_bytes(path, image);
    const CutCompletionResult r = complete_file(path);
    ASSERT_EQ(CutCompletion::Completed, r.result) << r.problem;
    const Bytes done = read_bytes(path);
    ASSERT_EQ(done.size(), image.size() + (done_.size() - cut_.size()));
    EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(mdat_ + 4), image.end(),
                           done.begin() + static_cast<std::ptrdiff_t>(mdat_ + 4)));
    ML_MP4_RECOVER_INFO got;
    ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(done), &got)) << got.problem;
    EXPECT_EQ(Mp4FileState::Complete, got.state);
    // The power goes again while the index is written: the next completion
    // replaces the unfinished index and keeps the tail.
    Bytes again(done.begin(), done.end() - 100);
    std::memset(again.data() + mdat_, 0, 4);
    write_bytes(path, again);
    ASSERT_EQ(CutCompletion::Completed, complete_file(path).result);
    EXPECT_EQ(done.size(), read_bytes(path).size());
  }
}

// A file made to look like a recording with far more samples than the
// recorder's tables hold: the completion indexes no more than they hold, in
// bounded memory, and the rest stays in the file.
TEST_F(CutCompletionFile, NoMoreSamplesAreTakenThanTheRecordersTablesHold) {
  ML_MP4_RECOVER_INFO whole;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(cut_), &whole));
  const auto first_end = static_cast<std::ptrdiff_t>(whole.samples[0].unOffset + whole.samples[0].unSize);
  Bytes image(cut_.begin(), cut_.begin() + first_end);
  for (std::uint32_t i = 0; i < 3 * ML_MP4_RECOVER_MAX_AUDIO_SAMPLES; ++i) {
    std::uint8_t rec[ML_MP4_RECORD_SIZE + 1] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x21};
    rec[4] = static_cast<std::uint8_t>(i >> 8);
    rec[5] = static_cast<std::uint8_t>(i);
    image.insert(image.end(), rec, rec + sizeof rec);
  }
  ML_MP4_RECOVER_INFO info;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(image), &info)) << info.problem;
  EXPECT_EQ(ML_MP4_RECOVER_MAX_AUDIO_SAMPLES, info.audio_samples);
  EXPECT_EQ(Mp4ChainEnd::Limit, info.chain_stop);
  const std::string path = dir_ + "/crafted.mp4";
  write_bytes(path, image);
  const CutCompletionResult r = complete_file(path);
  ASSERT_EQ(CutCompletion::Completed, r.result) << r.problem;
  EXPECT_EQ(ML_MP4_RECOVER_MAX_AUDIO_SAMPLES, r.audio_frames);
  const Bytes done = read_bytes(path);
  EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(mdat_ + 4), image.end(),
                         done.begin() + static_cast<std::ptrdiff_t>(mdat_ + 4)));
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

  const int slots = cut_completion_slots();
  EXPECT_EQ(6, slots);
  EXPECT_EQ(2, cut_completion_pass(&bb_ff, slots, kNoPause, [] { return false; }));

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
  const int slots = cut_completion_slots();
  // A clock set back makes the recorder write a file of the same name; and
  // the other was deleted from the list meanwhile.
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s", (kRec + "20240301_110100_N").c_str());
  ASSERT_EQ(0, remove_listed_file((kRec + "20240301_110000_N.3gf").c_str()));
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_remove_locked(reclist_find_locked((kRec + "20240301_110000_N.mp4").c_str()));
  }
  // A recording listed since: complete, left as it is.
  recording("20240301_120000_N", done_);
  list("20240301_120000_N");
  EXPECT_EQ(0, cut_completion_pass(&bb_ff, slots, kNoPause, [] { return false; }));
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110000_N.mp4")) == cut_);
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110100_N.mp4")) == cut_);
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_120000_N.mp4")) == done_);
}

// What a pass looks at is fixed by a number taken at start-up: every file
// listed then is found in its slot as long as it is listed, whatever the
// list does meanwhile; a file gone from the list leaves its slot empty.
TEST_F(CutCompletionPass, TheSlotsTakenAtStartKeepEveryFileListedThen) {
  const char* names[] = {"20240301_100000_N", "20240301_100100_E", "20240301_100200_N", "20240301_100300_P"};
  for (const char* b : names) ASSERT_EQ(1, insert_recfilelist(&bb_ff, (kRec + b + ".mp4").c_str()));
  const int slots = cut_completion_slots();
  ASSERT_EQ(4, slots);
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_remove_oldest_locked();
    reclist_remove_locked(reclist_find_locked((kRec + names[2] + ".mp4").c_str()));
  }
  for (const char* b : {"20240301_110000_N", "20240301_110100_E"}) {
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, (kRec + b + ".mp4").c_str()));
  }
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    for (int i = 0; i < slots; ++i) {
      if (const LogList* e = reclist_slot_locked(i)) seen.emplace_back(e->file);
    }
    EXPECT_EQ(6, reclist_slot_end_locked());
  }
  EXPECT_EQ((std::vector<std::string>{kRec + names[1] + ".mp4", kRec + names[3] + ".mp4"}), seen);
  reclist_reset();
  std::lock_guard<std::mutex> lock(reclist_mutex);
  EXPECT_EQ(0, reclist_slot_end_locked());
  EXPECT_EQ(nullptr, reclist_slot_locked(0));
}

// A folder named like a recording, another camera's file, an empty file:
// none of the completion's business, and not a line in the log at every
// boot. A cut-off recording of this recorder it cannot complete is.
TEST_F(CutCompletionPass, WhatIsNoneOfItsBusinessIsPassedOverWithoutALogLine) {
  card_space_checked = 3;
  board_.mkdirs(kRec + "20240301_100000_N.mp4");
  write_bytes(board_.path(kRec + "20240301_100100_N.mp4"), Bytes(4096, 'x'));
  write_bytes(board_.path(kRec + "20240301_100200_N.mp4"), Bytes{});
  Bytes header_only(cut_.begin(), cut_.begin() + static_cast<std::ptrdiff_t>(first_record_));
  write_bytes(board_.path(kRec + "20240301_100300_N.mp4"), header_only);
  for (const char* b : {"20240301_100000_N", "20240301_100100_N", "20240301_100200_N", "20240301_100300_N"}) {
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, (kRec + b + ".mp4").c_str()));
  }
  EXPECT_EQ(0, cut_completion_pass(&bb_ff, cut_completion_slots(), kNoPause, [] { return false; }));
  const std::string logs = board_.all_sd_logs() + board_.all_nand_logs();
  EXPECT_EQ(std::string::npos, logs.find("20240301_100000_N")) << logs;
  EXPECT_EQ(std::string::npos, logs.find("20240301_100100_N")) << logs;
  EXPECT_EQ(std::string::npos, logs.find("20240301_100200_N")) << logs;
  EXPECT_NE(std::string::npos, logs.find("left as it is: " + kRec + "20240301_100300_N.mp4")) << logs;
}

// The card fails a read in the middle of the completion: nothing is
// written, and the next try completes the file whole.
TEST_F(CutCompletionPass, AReadErrorWritesNothingAndTheNextTryCompletesTheWholeFile) {
  board_.write(platform::kCardReadErrorFile, std::string(platform::kCardReadErrorSize, '\0'));
  platform::card_read_error_attach();
  char me[16] = {};
  ASSERT_EQ(0, ::prctl(PR_GET_NAME, me));
  const std::string path = board_.path(kRec + "20240301_110000_N.mp4");
  // In the header, at the first records, half-way through the chain.
  for (const std::uint32_t after : {0u, 4u, 8u, 200u}) {
    SCOPED_TRACE(after);
    write_bytes(path, cut_);
    ASSERT_TRUE(platform::card_read_error_arm(board_.root(), me, after));
    const CutCompletionResult failed = complete_file(path);
    EXPECT_FALSE(platform::card_read_error_waits(board_.root()));
    EXPECT_EQ(CutCompletion::Failed, failed.result);
    EXPECT_NE(std::string::npos, failed.problem.find("cannot read")) << failed.problem;
    EXPECT_TRUE(read_bytes(path) == cut_);
    EXPECT_EQ(CutCompletion::Completed, complete_file(path).result);
    EXPECT_TRUE(read_bytes(path) == done_);
  }
  platform::card_read_error_detach();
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

// The thread itself: it completes what was on the card at boot, with or
// without a recording (parked, or continuous recording off, there may be
// none for hours), and ends; asked to stop, it stops.
TEST_F(CutCompletionPass, TheThreadCompletesWithoutWaitingForARecordingAndEnds) {
  bb_ff.overwrite = 1;
  card_space_checked = 1;
  recording("20240301_110000_N", cut_);
  list("20240301_110000_N");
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

TEST_F(CutCompletionPass, AStopRequestEndsTheThreadWhileItWaitsForTheCardsSizes) {
  recording("20240301_110000_N", cut_);
  list("20240301_110000_N");
  ASSERT_EQ(0, cut_completion_start(&bb_ff));  // quota mode, sizes not summed: it waits
  cut_completion_stop_and_wait();
  EXPECT_TRUE(read_bytes(board_.path(kRec + "20240301_110000_N.mp4")) == cut_);
  // Stopped and gone: a new start is a new thread.
  ASSERT_EQ(0, cut_completion_start(&bb_ff));
  cut_completion_stop_and_wait();
}

}  // namespace
