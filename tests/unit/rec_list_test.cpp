// The recording lists: what the start-up scan takes, categories, totals by
// phase, the ring's removals, and the stamping and listing of a closed
// recording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "core/bb_ff.h"
#include "storage/log_retention.h"
#include "storage/rec_list.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

const std::string kRec = "/mnt/mmc/Torvanix/Record/";

// A board, a manual clock and fresh lists; bit rates of 0 leave the free
// space rule nothing to do.
struct ListRig {
  TempBoard board;
  platform::ManualClock clock{local_epoch_ms(2024, 3, 1, 12, 0, 0)};
  ClockScope scope{&clock};

  explicit ListRig(int overwrite = 1) {
    closeapp_flag = 0;
    power_status_flag = 0;
    Gps_enable = 0;
    get_default_config();
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    bb_ff.overwrite = static_cast<std::uint8_t>(overwrite);
    reclist_reset();
    remove_logfile_reset();
  }
  ~ListRig() {
    reclist_reset();
    closeapp_flag = 0;
  }
  void file(const std::string& name, std::size_t size = 0) const { board.write(kRec + name, std::string(size, 'x')); }
};

std::vector<std::string> names_of(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.substr(p.rfind('/') + 1));
  return out;
}

using Names = std::vector<std::string>;

TEST(RecList, SelectTakesOnlyExactRecordingExtensions) {
  const struct {
    const char* name;
    bool taken;
  } cases[] = {
      {"20240131_235959_N.mp4", true}, {"20240131_235959_N.3gf", true}, {"20240131_235959_N.gps", true},
      {"old.qnd", true},               {"clip.mp4.bak", false},         {"x.txt", false},
      {".", false},                    {"..", false},                   {"noext", false},
      {"a.MP4", false},                {".mp4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.taken, recfile_select_name(c.name)) << c.name;
}

TEST(RecList, StartUpScanListsInNameOrderWithCategories) {
  ListRig rig;
  // An empty folder gives empty lists.
  EXPECT_EQ(0, card_space_init(&bb_ff));
  EXPECT_TRUE(reclist_paths().empty());

  for (const char* n : {"20130105_142300_E.mp4", "20130105_142200_N.gps", "20130105_142200_N.mp4",
                        "20130105_142200_N.3gf", "20130105_142400_M.mp4", "20130105_142500_P.mp4", "clip.mp4.bak",
                        "x.txt", "notes"}) {
    rig.file(n);
  }
  EXPECT_EQ(0, card_space_init(&bb_ff));
  EXPECT_EQ((Names{"20130105_142200_N.3gf", "20130105_142200_N.gps", "20130105_142200_N.mp4",
                   "20130105_142300_E.mp4", "20130105_142400_M.mp4", "20130105_142500_P.mp4"}),
            names_of(reclist_paths()));
  // Listed under the folder's own name, which a case-sensitive card needs.
  EXPECT_EQ(kRec + "20130105_142200_N.3gf", reclist_paths()[0]);
  EXPECT_EQ((Names{"20130105_142200_N.3gf", "20130105_142200_N.gps", "20130105_142200_N.mp4",
                   "20130105_142400_M.mp4"}),
            names_of(reclist_category_paths(REC_CAT_NORMAL)));
  EXPECT_EQ((Names{"20130105_142300_E.mp4"}), names_of(reclist_category_paths(REC_CAT_EVENT)));
  EXPECT_EQ((Names{"20130105_142500_P.mp4"}), names_of(reclist_category_paths(REC_CAT_PARKING)));
  // The first entry of the list is the first of the pool.
  EXPECT_EQ(&pRecList[0], pFirst_RecList);
}

TEST(RecList, UnreadableFolderLeavesUsableEmptyLists) {
  ListRig rig;
  rig.board.remove("/mnt/mmc/Torvanix/Record");
  EXPECT_EQ(-1, card_space_init(&bb_ff));
  EXPECT_NE(std::string::npos, rig.board.all_sd_logs().find("EOUT6-0"));
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "20240101_000000_N.mp4"));
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "20240101_000100_N.mp4"));
  EXPECT_EQ(2u, reclist_paths().size());
}

TEST(RecList, InsertTakesSubstringsRejectsOthersAndNeverCutsAPath) {
  ListRig rig;
  EXPECT_EQ(0, insert_recfilelist(&bb_ff, "x.txt"));
  EXPECT_NE(std::string::npos, rig.board.all_sd_logs().find("EOUT4-0"));
  // The listing itself only looks for the extension somewhere in the name.
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "clip.mp4.bak"));
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "/mnt/mmc/Torvanix/Record/20240101_000000_E.gps"));
  // 69 characters fit an entry; 70 would have to be cut into another name.
  const std::string fits = std::string(69 - kRec.size() - 4, 'a') + ".mp4";
  const std::string too_long = std::string(70 - kRec.size() - 4, 'b') + ".mp4";
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, fits.c_str()));
  EXPECT_EQ(0, insert_recfilelist(&bb_ff, too_long.c_str()));
  EXPECT_EQ((Names{"clip.mp4.bak", "20240101_000000_E.gps", fits}), names_of(reclist_paths()));
  const std::string logs = rig.board.all_sd_logs();
  EXPECT_NE(std::string::npos, logs.find("not listed: " + too_long));
}

TEST(RecList, SizesCountByPhaseAndNeverInOldestFirstMode) {
  const struct {
    int overwrite;
    std::uint8_t phase;
    std::uint64_t pending, total;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 1, 1000, 0},
      // The pending totals are folded once, at the start of phase 2: what is
      // listed from then on counts in the totals at once.
      {0, 2, 0, 1000},
      {0, 3, 0, 1000},
      {1, 1, 0, 0},
      {1, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.overwrite) + "/" + std::to_string(c.phase));
    ListRig rig(c.overwrite);
    rig.file("20240101_000000_E.mp4", 1000);
    rig.file("20240101_000100_N.mp4", 300);
    card_space_checked = c.phase;
    EXPECT_EQ(1, insert_recfilelist(&bb_ff, "20240101_000000_E.mp4"));
    EXPECT_EQ(c.pending, PreRecSpace_E);
    EXPECT_EQ(c.total, totalRecSpace_E);
    EXPECT_EQ(0u, PreRecSpace_N + totalRecSpace_N + PreRecSpace_P + totalRecSpace_P);
    // A size that cannot be read is neither added nor lost track of.
    EXPECT_EQ(1, insert_recfilelist(&bb_ff, "20240101_000200_N.mp4"));
    EXPECT_EQ(0u, PreRecSpace_N + totalRecSpace_N);
    EXPECT_EQ(1u, reclist_category_paths(REC_CAT_NORMAL).size());
    EXPECT_EQ(c.overwrite == 0 && c.phase != 0, rig.board.all_sd_logs().find("EOUT4-1") != std::string::npos);
  }
}

TEST(RecList, RemovingTheOnlyEntryEmptiesTheListAndStartsAgainAtEntryZero) {
  ListRig rig;
  insert_recfilelist(&bb_ff, "20240101_000000_N.mp4");
  insert_recfilelist(&bb_ff, "20240101_000100_E.mp4");
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_remove_oldest_locked();
    EXPECT_EQ(&pRecList[1], pFirst_RecList);
    EXPECT_EQ(nullptr, pFirst_NRecList);
    EXPECT_EQ(nullptr, pLast_NRecList);
    reclist_remove_oldest_locked();
    EXPECT_EQ(nullptr, pFirst_RecList);
    EXPECT_EQ(nullptr, pLast_RecList);
    EXPECT_EQ(nullptr, pFirst_ERecList);
    // The tail designates a free entry: the one before the next head.
    EXPECT_EQ(&pRecList[0], reclist_next(pTail_List));
  }
  insert_recfilelist(&bb_ff, "20240101_000200_P.mp4");
  EXPECT_EQ(&pRecList[0], pFirst_RecList);
  EXPECT_EQ((Names{"20240101_000200_P.mp4"}), names_of(reclist_paths()));
}

TEST(RecList, CategoryHeadFromTheMiddleOfTheRing) {
  ListRig rig;
  for (const char* n : {"20240101_000000_N.mp4", "20240101_000100_E.mp4", "20240101_000200_N.mp4",
                        "20240101_000300_E.mp4", "20240101_000400_N.mp4"}) {
    insert_recfilelist(&bb_ff, n);
  }
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    EXPECT_TRUE(reclist_remove_category_head_locked(REC_CAT_EVENT));
    EXPECT_EQ(4, pLast_RecList - pRecList);
  }
  EXPECT_EQ((Names{"20240101_000000_N.mp4", "20240101_000200_N.mp4", "20240101_000300_E.mp4",
                   "20240101_000400_N.mp4"}),
            names_of(reclist_paths()));
  EXPECT_EQ((Names{"20240101_000300_E.mp4"}), names_of(reclist_category_paths(REC_CAT_EVENT)));
  // The freed entry went back to the free part, not into the list.
  insert_recfilelist(&bb_ff, "20240101_000500_E.mp4");
  EXPECT_EQ((Names{"20240101_000000_N.mp4", "20240101_000200_N.mp4", "20240101_000300_E.mp4",
                   "20240101_000400_N.mp4", "20240101_000500_E.mp4"}),
            names_of(reclist_paths()));
  EXPECT_EQ((Names{"20240101_000300_E.mp4", "20240101_000500_E.mp4"}),
            names_of(reclist_category_paths(REC_CAT_EVENT)));
}

// The ring against a plain model through appends and both removals, long
// enough to go round the pool several times, then with the pool nearly and
// completely full.
TEST(RecList, RingFollowsAModelAllTheWayRoundThePool) {
  ListRig rig;
  std::deque<std::string> model;
  std::mt19937 rng(7);
  long serial = 0;
  auto append = [&](int cat) {
    char name[40];
    std::snprintf(name, sizeof name, "%08ld_000000_%c.mp4", serial++, "EPN"[cat - 1]);
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, name));
    model.push_back(kRec + name);
  };
  auto remove_head = [&](int cat) {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    const auto it = std::find_if(model.begin(), model.end(), [&](const std::string& p) { return rec_category(p.c_str()) == cat; });
    EXPECT_EQ(it != model.end(), reclist_remove_category_head_locked(cat));
    if (it != model.end()) model.erase(it);
  };
  auto check = [&] {
    const auto got = reclist_paths();
    ASSERT_EQ(std::vector<std::string>(model.begin(), model.end()), got);
    for (int c = REC_CAT_EVENT; c <= REC_CAT_NORMAL; ++c) {
      std::vector<std::string> want;
      for (const auto& p : model) {
        if (rec_category(p.c_str()) == c) want.push_back(p);
      }
      ASSERT_EQ(want, reclist_category_paths(c));
    }
    ASSERT_EQ(static_cast<int>(model.size()), reclist_count());
  };
  for (int step = 0; step < 400000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const int cat = 1 + static_cast<int>(rng() % 3);
    if (model.size() < 40 || op < 4) {
      append(cat);
    } else if (op < 7) {
      std::lock_guard<std::mutex> lock(reclist_mutex);
      reclist_remove_oldest_locked();
      model.pop_front();
    } else {
      remove_head(cat);
    }
    if (step % 9973 == 0) check();
  }
  check();
  // A full pool: removals from the middle and from the newest end must keep
  // the free entry where the next append looks for it.
  reclist_reset();
  model.clear();
  append(REC_CAT_NORMAL);
  append(REC_CAT_EVENT);
  while (static_cast<int>(model.size()) < REC_LIST_MAX - 1) append(REC_CAT_NORMAL);
  append(REC_CAT_PARKING);
  ASSERT_EQ(REC_LIST_MAX, reclist_count());
  remove_head(REC_CAT_PARKING);  // the newest entry
  append(REC_CAT_PARKING);
  remove_head(REC_CAT_EVENT);  // the second oldest
  append(REC_CAT_EVENT);
  ASSERT_EQ(REC_LIST_MAX, reclist_count());
  check();
  for (int i = 0; i < 10; ++i) {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    reclist_remove_oldest_locked();
    model.pop_front();
  }
  for (int i = 0; i < 10; ++i) append(1 + i % 3);
  check();
}

TEST(RecList, AFullPoolDeletesTheOldestRecordingBeforeListingAnother) {
  ListRig rig;
  rig.file("00000000_000000_N.mp4", 10);
  rig.file("00000000_000000_N.3gf", 10);
  for (long i = 0; i < REC_LIST_MAX; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%08ld_000000_N.%s", i / 2, i % 2 ? "mp4" : "3gf");
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, name));
  }
  ASSERT_EQ(REC_LIST_MAX, reclist_count());
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "99999999_000000_N.mp4"));
  // The oldest recording (both its files) made room.
  EXPECT_FALSE(rig.board.exists(kRec + "00000000_000000_N.mp4"));
  EXPECT_FALSE(rig.board.exists(kRec + "00000000_000000_N.3gf"));
  EXPECT_EQ(REC_LIST_MAX - 1, reclist_count());
  EXPECT_EQ(kRec + "99999999_000000_N.mp4", std::string(pLast_RecList->file));
  // When the oldest recording is the one being recorded nothing can go, and
  // nothing is listed.
  while (reclist_count() < REC_LIST_MAX) insert_recfilelist(&bb_ff, "99999999_000001_N.mp4");
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s00000001_000000_N", kRec.c_str());
  EXPECT_EQ(0, insert_recfilelist(&bb_ff, "99999999_000002_N.mp4"));
  EXPECT_EQ(REC_LIST_MAX, reclist_count());
  EXPECT_NE(std::string::npos, rig.board.all_sd_logs().find("recording list full"));
}

// Quota mode, once the sizes are summed: a full list frees an entry of the
// category furthest over its share, not the oldest file on the card (here an
// event file well within its share).
TEST(RecList, AFullPoolInQuotaModeFreesTheCategoryFurthestOverItsShare) {
  ListRig rig(/*overwrite=*/0);
  insert_recfilelist(&bb_ff, "00000000_000000_E.mp4");
  for (long i = 1; i < REC_LIST_MAX; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%08ld_000000_N.mp4", i);
    ASSERT_EQ(1, insert_recfilelist(&bb_ff, name));
  }
  ASSERT_EQ(REC_LIST_MAX, reclist_count());
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    totalRecSpace_E = 1000;
    totalRecSpace_N = 1ull << 50;
  }
  card_space_checked = 3;
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, insert_recfilelist(&bb_ff, "99999999_000000_E.mp4"));
  testing::internal::GetCapturedStdout();
  const auto paths = reclist_paths();
  ASSERT_EQ(static_cast<std::size_t>(REC_LIST_MAX), paths.size());
  EXPECT_EQ(kRec + "00000000_000000_E.mp4", paths[0]);
  EXPECT_EQ(kRec + "00000002_000000_N.mp4", paths[1]);
  EXPECT_EQ(kRec + "99999999_000000_E.mp4", paths.back());
}

// readdir says with errno why it ended; errno in between is anybody's.
TEST(RecList, AStrayErrnoBetweenReadsDoesNotFailTheScan) {
  ListRig rig;
  for (const char* n : {"20240101_000000_N.mp4", "20240101_000000_N.3gf", "20240101_000100_E.mp4"}) rig.file(n);
  NameList names;
  // Anything called between two reads may leave errno set.
  const NameList::Filter filter = [](const char* name) {
    errno = EINVAL;
    return recfile_select_name(name);
  };
  ASSERT_EQ(0, names.scan("/mnt/mmc/Torvanix/Record/", filter));
  ASSERT_EQ(3u, names.size());
  EXPECT_STREQ("20240101_000000_N.3gf", names[0]);
  EXPECT_STREQ("20240101_000100_E.mp4", names[2]);
  // A folder that is not there still fails.
  EXPECT_EQ(-1, names.scan("/mnt/mmc/Torvanix/Nothing/", filter));
  EXPECT_EQ(ENOENT, errno);
}

TEST(RecList, ClosedRecordingIsStampedAndListedSideFilesFirst) {
  for (const bool gps : {false, true}) {
    SCOPED_TRACE(gps ? "with GPS" : "without GPS");
    ListRig rig;
    Gps_enable = gps ? 1 : 0;
    const std::string base = kRec + "20240301_115900_N";
    for (const char* ext : {".mp4", ".3gf", ".gps"}) rig.board.write(base + ext, "x");
    std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s", base.c_str());
    modify_ftime(&bb_ff);
    Names want = {"20240301_115900_N.3gf"};
    if (gps) want.push_back("20240301_115900_N.gps");
    want.push_back("20240301_115900_N.mp4");
    EXPECT_EQ(want, names_of(reclist_paths()));
    // The stamp is the local wall-clock reading (what a FAT directory shows).
    const std::time_t now = static_cast<std::time_t>(rig.clock.now_ms() / 1000);
    const std::tm tm = platform::local_tm(now);
    struct stat st {};
    ASSERT_EQ(0, ::stat(rig.board.path(base + ".mp4").c_str(), &st));
    EXPECT_EQ(static_cast<long long>(now + tm.tm_gmtoff), static_cast<long long>(st.st_mtime));

    // While the recorder closes, the files are stamped but not listed.
    reclist_reset();
    closeapp_flag = CLOSE_NORMAL;
    modify_ftime(&bb_ff);
    EXPECT_TRUE(reclist_paths().empty());
    // Before the first recording there is nothing to stamp.
    closeapp_flag = 0;
    bb_ff.file_date[0] = '\0';
    modify_ftime(&bb_ff);
    EXPECT_TRUE(reclist_paths().empty());
    Gps_enable = 0;
  }
}

}  // namespace
