// The seals: the hash that follows a file's writes, the seal's bytes and
// signature, what dashcam-verify makes of a chain of seals, and the seal of a
// recording a power loss cut, made at the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/bb_ff.h"
#include "core/globals.h"
#include "record/cut_completion.h"
#include "storage/rec_list.h"
#include "storage/seal.h"
#include "storage/seal_format.h"
#include "support/temp_board.h"
#include "support/test_media.h"
#include "tools/seal_verify.h"

namespace fs = std::filesystem;
using testing_support::TempBoard;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream's entry must be what reading the final file gives, whatever the
// order of the writes that made it: appends, the header patched at the end,
// a failed sample cut back, a file restarted from nothing.
TEST(SealStream, FollowsTheWritesToTheHashOfTheFinalFile) {
  ASSERT_TRUE(seal_crypto_init());
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SealStream s(true);
    Bytes file;
    auto write_at = [&](std::uint64_t off, const Bytes& b) {
      if (file.size() < off + b.size()) file.resize(off + b.size());
      std::memcpy(file.data() + off, b.data(), b.size());
      s.written(off, b.data(), b.size());
    };
    auto bytes = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    if (round % 5 == 4) {  // a file begun, then started afresh
      write_at(0, bytes(200));
      write_at(200, bytes(3000));
      file.clear();
      s.truncated(0, true);
    }
    const std::size_t head = 100 + rng() % 300;
    write_at(0, bytes(head));
    for (int i = 0; i < 50; ++i) {
      const Bytes sample = bytes(1 + rng() % 5000);
      const std::uint64_t at = file.size();
      if (rng() % 10 == 0) {  // a write that failed: cut back where it began
        file.resize(at);
        s.truncated(at, true);
        continue;
      }
      // Header and sample in one gathered write, as the writer does.
      const Bytes rec = bytes(16);
      struct iovec iov[2] = {{const_cast<std::uint8_t*>(rec.data()), rec.size()},
                             {const_cast<std::uint8_t*>(sample.data()), sample.size()}};
      file.insert(file.end(), rec.begin(), rec.end());
      file.insert(file.end(), sample.begin(), sample.end());
      s.written(at, iov, 2);
    }
    write_at(head - 8, bytes(4));  // the mdat size, last
    SealFileEntry e;
    ASSERT_TRUE(s.finish(&e));
    char path[] = "/tmp/seal-stream-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    SealFileEntry read;
    ASSERT_TRUE(seal_hash_fd(fd, static_cast<std::uint32_t>(head), &read));
    ::close(fd);
    ::unlink(path);
    EXPECT_EQ(e.size, read.size);
    EXPECT_EQ(e.head_hash, read.head_hash);
    EXPECT_EQ(e.body_hash, read.body_hash);
  }
  // What it cannot follow makes it read the file back.
  const struct {
    const char* what;
    std::function<void(SealStream&)> act;
  } lost[] = {
      {"a gap", [](SealStream& s) { s.written(5000, "x", 1); }},
      {"hashed bytes written again", [](SealStream& s) { s.written(300, "x", 1); }},
      {"a cut elsewhere", [](SealStream& s) { s.truncated(400, true); }},
      {"a cut that failed", [](SealStream& s) { s.truncated(1200, false); }},
  };
  for (const auto& l : lost) {
    SCOPED_TRACE(l.what);
    SealStream s(true);
    const Bytes b(1000, 1);
    s.written(0, b.data(), 200);
    s.written(200, b.data(), 1000);
    l.act(s);
    SealFileEntry e;
    EXPECT_FALSE(s.finish(&e));
  }
}

// Any bit of a seal changed is found: its format, or its signature.
TEST(SealFormat, EveryBitOfTheSealIsCovered) {
  ASSERT_TRUE(seal_crypto_init());
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  SealRecord r;
  r.seq = 7;
  r.counts[SEAL_CAT_NORMAL] = 5;
  r.category = 'N';
  std::strcpy(r.name, "20240131_120000_N");
  r.files[SEAL_MP4].present = true;
  r.files[SEAL_MP4].size = 1000;
  r.files[SEAL_MP4].head_len = 300;
  r.note_count = 1;
  r.notes[0].seq = 6;
  r.notes[0].category = 'N';
  r.notes[0].reason = SealNoteReason::CoveredByEvent;
  std::strcpy(r.notes[0].name, "20240131_115900_N");
  std::memcpy(r.public_key.data(), pk, 32);
  std::uint8_t raw[SEAL_SIZE];
  seal_encode(r, raw);
  ASSERT_TRUE(seal_sign(raw, sk));
  ASSERT_TRUE(seal_signature_valid(raw));
  SealRecord back;
  ASSERT_TRUE(seal_decode(raw, SEAL_SIZE, &back, nullptr));
  EXPECT_EQ(back.name_text(), "20240131_120000_N");
  EXPECT_EQ(back.notes[0].reason, SealNoteReason::CoveredByEvent);
  for (std::size_t i = 0; i < SEAL_SIZE * 8; ++i) {
    std::uint8_t bad[SEAL_SIZE];
    std::memcpy(bad, raw, SEAL_SIZE);
    bad[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    SealRecord x;
    EXPECT_FALSE(seal_decode(bad, SEAL_SIZE, &x, nullptr) && seal_signature_valid(bad)) << "bit " << i;
  }
  EXPECT_FALSE(seal_decode(raw, SEAL_SIZE - 1, &back, nullptr));
}

// --- the chain, as dashcam-verify reads it ---------------------------------

struct Key {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Key() { crypto_sign_keypair(pk, sk); }
  SealPublicKey pub() const {
    SealPublicKey p{};
    std::memcpy(p.data(), pk, 32);
    return p;
  }
};

// A seal as the camera numbers them; its recording's files are left out (a
// seal that names none), which is all the chain needs.
struct S {
  std::uint64_t seq;
  char cat;
  std::uint32_t boot = 1;
  std::uint64_t deleted_n = 0;  // deleted up to, normal
  std::vector<std::pair<std::uint64_t, char>> covered = {};  // notes: the camera's removal of (seq, category)
};

class SealChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(seal_crypto_init());
    char d[] = "/tmp/seal-chain-XXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir_ = d;
    fs::create_directories(dir_ + "/Torvanix/Record");
    fs::create_directories(dir_ + "/Torvanix/System");
    std::ofstream(dir_ + "/Torvanix/System/seal_" + seal_device_id(camera_.pub()) + ".pub")
        << seal_key_file_text(camera_.pub());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the chain's seals (numbered in order, counts per category), then
  // deletes those not kept.
  void chain(const std::vector<S>& all, const std::vector<std::uint64_t>& kept, const Key* key = nullptr) {
    std::uint64_t counts[3] = {};
    SealHash prev{};
    for (const S& s : all) {
      SealRecord r;
      r.seq = s.seq;
      r.prev_seq = s.seq - 1;
      r.chain_id = 42;
      r.boot = s.boot;
      r.category = s.cat;
      ++counts[seal_category_of(s.cat)];
      std::memcpy(r.counts, counts, sizeof counts);
      r.deleted_upto[SEAL_CAT_NORMAL] = s.deleted_n;
      if (s.seq == 1) r.flags |= SEAL_FIRST_OF_CHAIN;
      std::snprintf(r.name, sizeof r.name, "20240131_12%04d_%c", static_cast<int>(s.seq), s.cat);
      for (const auto& [q, c] : s.covered) {
        SealNote& n = r.notes[r.note_count++];
        n.seq = q;
        n.category = c;
        n.reason = SealNoteReason::CoveredByEvent;
        std::snprintf(n.name, sizeof n.name, "20240131_12%04d_%c", static_cast<int>(q), c);
      }
      const Key& k = key != nullptr ? *key : camera_;
      r.public_key = k.pub();
      r.prev_hash = prev;
      std::uint8_t raw[SEAL_SIZE];
      seal_encode(r, raw);
      ASSERT_TRUE(seal_sign(raw, k.sk));
      prev = seal_hash_of(raw);
      const std::string path = dir_ + "/Torvanix/Record/" + r.name_text() + ".seal";
      if (std::find(kept.begin(), kept.end(), s.seq) == kept.end()) continue;
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(raw), SEAL_SIZE);
    }
  }
  // The camera's chain head after all of them, some still open.
  void head(const std::vector<S>& all, const std::vector<std::pair<std::uint64_t, char>>& open = {}) {
    SealHead h;
    h.chain_id = 42;
    for (const S& s : all) {
      ++h.counts[seal_category_of(s.cat)];
      h.numbered = s.seq;
      h.deleted_upto[SEAL_CAT_NORMAL] = s.deleted_n;
    }
    for (const auto& [q, c] : open) {
      ++h.counts[seal_category_of(c)];
      h.numbered = q;
      h.open[h.open_count] = q;
      h.open_category[h.open_count++] = c;
    }
    h.public_key = camera_.pub();
    std::uint8_t raw[SEAL_HEAD_SIZE];
    seal_head_encode(h, raw);
    ASSERT_TRUE(seal_head_sign(raw, camera_.sk));
    std::ofstream(dir_ + "/Torvanix/System/seal_head", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw), SEAL_HEAD_SIZE);
  }
  VerifyResult verify() {
    VerifyResult r;
    std::string error;
    EXPECT_TRUE(verify_recordings(dir_, VerifyOptions{}, &r, &error)) << error;
    return r;
  }
  static int count(const VerifyResult& r, ChainEventKind k) {
    return static_cast<int>(std::count_if(r.events.begin(), r.events.end(), [&](const ChainEvent& e) { return e.kind == k; }));
  }

  Key camera_;
  std::string dir_;
};

TEST_F(SealChain, RemovalsInTheMiddleAreToldApartFromTheCamerasOwnDeletions) {
  const struct {
    const char* what;
    std::vector<S> all;
    std::vector<std::uint64_t> kept;
    int removed;
    int oldest, by_camera, boots;
  } cases[] = {
      {"a full card deletes oldest first",
       {{1, 'N'}, {2, 'N'}, {3, 'N'}, {4, 'N', 1, 1}, {5, 'N', 1, 2}}, {3, 4, 5}, 0, 1, 0, 0},
      {"one removed from the middle of a day",
       {{1, 'N'}, {2, 'N'}, {3, 'N'}, {4, 'N'}, {5, 'N'}}, {1, 2, 4, 5}, 1, 0, 0, 0},
      {"quota: normal ones deleted between kept events",
       {{1, 'E'}, {2, 'N'}, {3, 'N'}, {4, 'E'}, {5, 'N', 1, 2}}, {1, 4, 5}, 0, 1, 0, 0},
      {"the event before a crash removed: the newest of its kind",
       {{1, 'N'}, {2, 'N'}, {3, 'E'}, {4, 'N', 1, 0}}, {1, 2, 4}, 1, 0, 0, 0},
      {"the normal file an event covers, removed by the camera and noted",
       {{1, 'N'}, {2, 'N'}, {3, 'E', 1, 0, {{2, 'N'}}}, {4, 'N'}}, {1, 3, 4}, 0, 0, 1, 0},
      {"a normal one removed beside the camera's own removal",
       {{1, 'N'}, {2, 'N'}, {3, 'N'}, {4, 'E', 1, 0, {{3, 'N'}}}, {5, 'N'}}, {1, 4, 5}, 1, 0, 1, 0},
      {"a start of the camera is no break",
       {{1, 'N'}, {2, 'N'}, {3, 'N', 2}, {4, 'N', 2}}, {1, 2, 3, 4}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ + "/Torvanix/Record");
    fs::create_directories(dir_ + "/Torvanix/Record");
    chain(c.all, c.kept);
    const VerifyResult r = verify();
    SCOPED_TRACE(verify_table(r));
    EXPECT_EQ(r.removals, c.removed);
    EXPECT_EQ(count(r, ChainEventKind::Removed), c.removed > 0 ? 1 : 0);
    EXPECT_EQ(count(r, ChainEventKind::DeletedOldest), c.oldest);
    EXPECT_EQ(count(r, ChainEventKind::DeletedByCamera), c.by_camera);
    EXPECT_EQ(count(r, ChainEventKind::Boot), c.boots);
    EXPECT_EQ(r.status(), c.removed > 0 ? 2 : 0);
    for (const auto& v : r.recordings) EXPECT_EQ(v.kind, SealVerdictKind::Unaltered) << v.files.base;
  }
}

// A seal made with a key that is not the card's camera's is refused, however
// well it is made; a recording without one is unsealed, not altered.
TEST_F(SealChain, AnotherDevicesSealIsRefusedAndNoSealIsUnsealed) {
  const Key other;
  chain({{1, 'N'}}, {1}, &other);
  std::ofstream(dir_ + "/Torvanix/Record/20240131_130000_N.mp4") << "not sealed";
  const VerifyResult r = verify();
  SCOPED_TRACE(verify_table(r));
  ASSERT_EQ(r.recordings.size(), 2u);
  EXPECT_EQ(r.recordings[0].kind, SealVerdictKind::OtherDevice);
  EXPECT_NE(r.recordings[0].detail.find(seal_device_id(other.pub())), std::string::npos);
  EXPECT_EQ(r.recordings[1].kind, SealVerdictKind::Unsealed);
  EXPECT_EQ(r.status(), 2);
  fs::remove(dir_ + "/Torvanix/Record/20240131_120001_N.seal");
  EXPECT_EQ(verify().status(), 3) << "only unsealed: neither clean nor altered";
}

// --- the camera's side -------------------------------------------------------

// A recording the power cut: at the next start it is completed and sealed
// from the card, its seal says so, and it verifies; one whose files were gone
// by then is noted, not left as a gap to be read as a removal.
TEST(SealAfterPowerCut, TheCutRecordingIsSealedAtTheNextStartAndVerifies) {
  TempBoard board;
  board.mkdirs("/mnt/mmc/Torvanix/Record");
  board.mkdirs("/mnt/mmc/Torvanix/Config");
  closeapp_flag = 0;
  Gps_enable = 0;
  seal_reset_for_tests();
  ASSERT_TRUE(seal_start(true));
  const std::string rec = "/mnt/mmc/Torvanix/Record/";
  BBFileFormat ff;
  ff.overwrite = 1;
  for (const char* name : {"20240131_120000_N", "20240131_120100_N"}) {
    std::snprintf(ff.file_date, sizeof ff.file_date, "%s%s", rec.c_str(), name);
    ff.video_start_time = 1706702400000ULL;
    seal_recording_opened(&ff);
  }
  ff.seal_mp4 = ff.seal_3g = ff.seal_gps = nullptr;
  // The first was being written when the power went: no index, a .3gf.
  const std::string err = testing_support::record_test_media(board.path(rec + "20240131_120000_N.mp4"), false);
  if (!err.empty()) GTEST_SKIP() << err;
  board.write(rec + "20240131_120000_N.3gf", std::string(100, '\x01'));
  // (the second's files never reached the card)

  seal_reset_for_tests();
  ASSERT_TRUE(seal_start(true));
  EXPECT_EQ(seal_chain_view().boot, 2u);
  EXPECT_EQ(seal_chain_view().open, 2);
  BBFileFormat ff2;
  ff2.overwrite = 1;
  card_space_init(&ff2);
  std::vector<std::string> done;
  const CutCompletionPacing no_pause{1u << 20, 0};
  EXPECT_EQ(cut_completion_pass(&ff2, cut_completion_slots(), no_pause, {}, &done), 1);
  const int sealed = seal_after_power_cut(
      &ff2, [&](const std::string& b) { return std::find(done.begin(), done.end(), b) != done.end(); }, nullptr,
      nullptr);
  EXPECT_EQ(sealed, 1);
  EXPECT_EQ(seal_chain_view().open, 0);
  EXPECT_EQ(seal_chain_view().notes, 1);
  const auto listed = reclist_paths();
  EXPECT_NE(std::find(listed.begin(), listed.end(), rec + "20240131_120000_N.seal"), listed.end());

  // The note travels with the next seal the camera writes.
  std::snprintf(ff2.file_date, sizeof ff2.file_date, "%s20240131_130000_N", rec.c_str());
  ff2.video_start_time = 1706706000000ULL;
  seal_recording_opened(&ff2);
  ff2.curr_fp = ::open(board.path(rec + "20240131_130000_N.mp4").c_str(), O_WRONLY | O_CREAT, 0600);
  seal_recording_closed(&ff2);
  ::close(ff2.curr_fp);
  seal_reset_for_tests();

  VerifyResult r;
  std::string error;
  ASSERT_TRUE(verify_recordings(board.path("/mnt/mmc"), VerifyOptions{}, &r, &error)) << error;
  SCOPED_TRACE(verify_table(r));
  ASSERT_EQ(r.recordings.size(), 2u);
  EXPECT_EQ(r.recordings[0].kind, SealVerdictKind::Unaltered);
  EXPECT_NE(r.recordings[0].detail.find("completed after a power cut"), std::string::npos);
  EXPECT_NE(r.recordings[0].seal.flags & SEAL_COMPLETED, 0);
  EXPECT_EQ(r.recordings[1].kind, SealVerdictKind::Unaltered);
  EXPECT_EQ(r.removals, 0);
  const auto not_sealed = std::count_if(r.events.begin(), r.events.end(),
                                        [](const ChainEvent& e) { return e.kind == ChainEventKind::NotSealed; });
  EXPECT_EQ(not_sealed, 1);
  EXPECT_EQ(r.status(), 0);
  // The key stays the camera's own: on the NAND, readable by it alone.
  struct stat st {};
  ASSERT_EQ(::stat(board.path(SEAL_KEY_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // and nowhere on the card.
  const Bytes key = read_bytes(board.path(SEAL_KEY_PATH));
  ASSERT_EQ(key.size(), 72u);
  const Bytes seed(key.begin() + 8, key.begin() + 40);
  for (const auto& e : fs::recursive_directory_iterator(board.path("/mnt/mmc"))) {
    if (!e.is_regular_file()) continue;
    const Bytes b = read_bytes(e.path().string());
    EXPECT_EQ(std::search(b.begin(), b.end(), seed.begin(), seed.end()), b.end()) << e.path();
  }
  reclist_reset();
}

}  // namespace

namespace {

// After the newest kept seal only the card's chain head can tell: the
// newest recordings removed are found; the one being recorded when the card
// was taken out is not a removal; without a head it says it cannot tell.
TEST_F(SealChain, TheChainHeadShowsRemovalsAfterTheNewestKeptSeal) {
  const std::vector<S> all = {{1, 'N'}, {2, 'N'}, {3, 'E'}, {4, 'N'}};
  chain(all, {1, 2});
  VerifyResult r = verify();
  EXPECT_EQ(count(r, ChainEventKind::NoHead), 1) << verify_table(r);
  EXPECT_EQ(r.removals, 0);

  head(all);
  r = verify();
  SCOPED_TRACE(verify_table(r));
  EXPECT_EQ(count(r, ChainEventKind::NoHead), 0);
  EXPECT_EQ(r.removals, 2);
  EXPECT_EQ(count(r, ChainEventKind::Removed), 2) << "an event and a normal recording";
  EXPECT_EQ(r.status(), 2);

  chain(all, {1, 2, 3, 4});
  head(all, {{5, 'N'}});
  r = verify();
  SCOPED_TRACE(verify_table(r));
  EXPECT_EQ(r.removals, 0);
  EXPECT_EQ(count(r, ChainEventKind::NotSealed), 1);
  EXPECT_EQ(r.status(), 0);
}

}  // namespace
