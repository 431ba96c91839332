// Card space management over a real, small card (a tmpfs mounted as the
// board's card in a private mount namespace): what is deleted, what never is,
// and what a read-only card does to a deletion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "platform/platform.h"
#include "core/bb_ff.h"
#include "record/recording_file.h"
#include "record/recording_thread.h"
#include "storage/card_space.h"
#include "storage/log_retention.h"
#include "storage/rec_list.h"
#include "storage/side_files.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"
#include "support/tmpfs_card.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;
using testing_support::TmpfsCard;

namespace {

const std::string kRec = "/mnt/mmc/Torvanix/Record/";

struct CardRig {
  TempBoard board;
  TmpfsCard card;
  platform::ManualClock clock{local_epoch_ms(2024, 3, 1, 12, 0, 0)};
  ClockScope scope{&clock};

  explicit CardRig(std::size_t card_bytes = 4 << 20) : card(board, card_bytes) {
    closeapp_flag = 0;
    power_status_flag = 0;
    Gps_enable = 0;
    get_default_config();
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    bb_ff.overwrite = 1;
    bb_ff.normal_recording_filesize = 1;
    bb_ff.g3_event_recording_filesize = 1;
    reclist_reset();
    remove_logfile_reset();
    audio_play_requests_clear();
    board.write("/dev/mmcblk0p1", "");
  }
  ~CardRig() {
    reclist_reset();
    closeapp_flag = 0;
  }

  // One recording: the media file and its two side files.
  void recording(const std::string& base, std::size_t mp4_bytes, std::size_t side_bytes = 4096) const {
    board.write(kRec + base + ".mp4", std::string(mp4_bytes, 'v'));
    board.write(kRec + base + ".3gf", std::string(side_bytes, 's'));
    board.write(kRec + base + ".gps", std::string(side_bytes, 'g'));
  }
  bool has(const std::string& name) const { return board.exists(kRec + name); }
  std::uint64_t free_bytes() const {
    struct statvfs v {};
    EXPECT_EQ(0, ::statvfs(board.path("/mnt/mmc").c_str(), &v));
    return static_cast<std::uint64_t>(v.f_bsize) * v.f_bfree;
  }
  // Bit rates that make six minutes of recording exactly `bytes` or just more.
  static void min_free_at_least(std::uint64_t bytes) {
    const std::uint64_t B = (bytes + 359) / 360;
    bb_ff.aud_bitrate = 0;
    bb_ff.vid_bitrate = static_cast<std::int32_t>(B * 8);
  }
  long prompts() const {
    const auto r = audio_play_requests();
    return std::count(r.begin(), r.end(), static_cast<unsigned long>(EXECPTION_STORAGE));
  }
};

#define SKIP_WITHOUT_CARD(rig) \
  if (!(rig).card.mounted()) GTEST_SKIP() << (rig).card.why_not()

TEST(CardSpace, OldestFirstDeletesExactlyTheOldestRecordingWhenJustShort) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.recording("20240301_110000_N", 200000);
  rig.recording("20240301_110100_E", 200000);
  rig.recording("20240301_110200_N", 200000);
  // Six minutes of recording need just a little more than is free.
  CardRig::min_free_at_least(rig.free_bytes() + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, card_space_init(&bb_ff));
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* ext : {".mp4", ".3gf", ".gps"}) {
    EXPECT_FALSE(rig.has(std::string("20240301_110000_N") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110100_E") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110200_N") + ext)) << ext;
  }
  EXPECT_EQ(6u, reclist_paths().size());
  EXPECT_EQ(3u, [&] {
    std::size_t n = 0;
    for (std::size_t at = out.find("remove0"); at != std::string::npos; at = out.find("remove0", at + 1)) ++n;
    return n;
  }()) << out;
}

// A sealed recording goes whole, its seal first, and the seal's own list
// entry met after that is no failed deletion: no EOUT2-1-3 line for it, in
// either mode, and the entries and totals go with the files.
TEST(CardSpace, ASealedRecordingGoesWholeWithoutAFailureLine) {
  for (const bool quota : {false, true}) {
    SCOPED_TRACE(quota ? "quota" : "oldest first");
    CardRig rig;
    SKIP_WITHOUT_CARD(rig);
    for (const char* b : {"20240301_110000_N", "20240301_110100_N", "20240301_110200_N"}) {
      rig.recording(b, 300000);
      rig.board.write(kRec + b + ".seal", std::string(832, 'x'));
    }
    if (quota) {
      bb_ff.overwrite = 0;
      bb_ff.aud_bitrate = 0;
      bb_ff.vid_bitrate = 8;
      // A normal share too small for the three recordings: the oldest goes.
      main_bb.bb_config.Protected_Event = 10;
      main_bb.bb_config.Protected_Normal = 1;
      main_bb.bb_config.Protected_Parking = 89;
      EXPECT_EQ(0, card_space_init(&bb_ff));
      testing::internal::CaptureStdout();
      EXPECT_EQ(0, checking_card_space(&bb_ff));
      testing::internal::GetCapturedStdout();
    } else {
      CardRig::min_free_at_least(rig.free_bytes() + 1);
      testing::internal::CaptureStdout();
      EXPECT_EQ(0, card_space_init(&bb_ff));
      testing::internal::GetCapturedStdout();
    }
    for (const char* ext : {".mp4", ".3gf", ".gps", ".seal"}) {
      EXPECT_FALSE(rig.has(std::string("20240301_110000_N") + ext)) << ext;
      EXPECT_TRUE(rig.has(std::string("20240301_110200_N") + ext)) << ext;
    }
    for (const std::string& p : reclist_paths()) EXPECT_EQ(std::string::npos, p.find("110000")) << p;
    const std::string nand = rig.board.all_nand_logs();
    EXPECT_EQ(std::string::npos, nand.find("EOUT2-1-3")) << nand;
  }
}

TEST(CardSpace, TheRecordingBeingWrittenIsNeverDeleted) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.recording("20240301_110000_N", 100000);
  rig.recording("20240301_110100_N", 100000);
  CardRig::min_free_at_least(rig.free_bytes() + (1 << 20));  // far more than can be freed
  bb_ff.vid_bitrate = 0;
  EXPECT_EQ(0, card_space_init(&bb_ff));
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s20240301_110100_N", kRec.c_str());
  CardRig::min_free_at_least(rig.free_bytes() + (1 << 20));
  EXPECT_EQ(0, card_space_handler(&bb_ff));
  // The older recording went; the one of file_date stays, and says why.
  EXPECT_FALSE(rig.has("20240301_110000_N.mp4"));
  EXPECT_TRUE(rig.has("20240301_110100_N.mp4"));
  EXPECT_TRUE(rig.has("20240301_110100_N.3gf"));
  EXPECT_NE(std::string::npos, rig.board.all_sd_logs().find("EOUT5-2"));
  EXPECT_EQ(0u, closeapp_flag.load());
}

// Quota mode: the card-space thread measures, sums by category and trims.
struct QuotaCase {
  const char* what;
  int event, normal, parking;  // shares in percent
  std::uint32_t byte_rate;     // sets the reserves of four files
  std::vector<const char*> gone, kept;
  long prompts;
};

TEST(CardSpace, QuotaTrimAfterTheScan) {
  const std::vector<QuotaCase> cases = {
      {"a parking share of 0 deletes every parking file; the prompt plays once",
       60, 40, 0, 1, {"20240301_110100_P", "20240301_110300_P"}, {"20240301_110000_N", "20240301_110200_E"}, 1},
      {"a category over its share loses its oldest files, without a prompt for normal files",
       40, 10, 50, 1, {"20240301_110000_N"}, {"20240301_110100_P", "20240301_110200_E", "20240301_110300_P",
                                              "20240301_110400_N"}, 0},
      {"a share smaller than four files of its kind deletes nothing of it",
       40, 10, 50, 2000, {}, {"20240301_110000_N", "20240301_110100_P", "20240301_110200_E", "20240301_110300_P",
                              "20240301_110400_N"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardRig rig;
    SKIP_WITHOUT_CARD(rig);
    for (const char* b : {"20240301_110000_N", "20240301_110100_P", "20240301_110200_E", "20240301_110300_P",
                          "20240301_110400_N"}) {
      rig.recording(b, 300000);
    }
    bb_ff.overwrite = 0;
    bb_ff.storage_shortage = 1;
    bb_ff.aud_bitrate = 0;
    bb_ff.vid_bitrate = 8;  // B = 1: nothing to free by the six-minute rule
    main_bb.bb_config.Protected_Event = c.event;
    main_bb.bb_config.Protected_Normal = c.normal;
    main_bb.bb_config.Protected_Parking = c.parking;
    EXPECT_EQ(0, card_space_init(&bb_ff));
    bb_ff.vid_bitrate = static_cast<std::int32_t>(c.byte_rate * 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, checking_card_space(&bb_ff));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(3, card_space_checked.load());
    for (const char* b : c.gone) {
      for (const char* ext : {".mp4", ".3gf", ".gps"}) EXPECT_FALSE(rig.has(std::string(b) + ext)) << b << ext;
    }
    for (const char* b : c.kept) {
      for (const char* ext : {".mp4", ".3gf", ".gps"}) EXPECT_TRUE(rig.has(std::string(b) + ext)) << b << ext;
    }
    EXPECT_EQ(c.prompts, rig.prompts());
    // The totals follow what is left.
    std::uint64_t left_p = 0;
    for (const char* b : c.kept) {
      if (std::strstr(b, "_P") != nullptr) left_p += 300000 + 2 * 4096;
    }
    EXPECT_EQ(left_p, totalRecSpace_P);
    // The next file start trims with the recording thread's variant.
    EXPECT_EQ(0, card_space_handler(&bb_ff));
    EXPECT_EQ(c.prompts, rig.prompts());
  }
}

TEST(CardSpace, AnEmptyFileStopsItsCategoryForThePass) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.recording("20240301_110000_P", 100000, 0);  // its side files are empty
  rig.recording("20240301_110100_P", 100000);
  bb_ff.overwrite = 0;
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 8;
  main_bb.bb_config.Protected_Parking = 0;
  EXPECT_EQ(0, card_space_init(&bb_ff));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, checking_card_space(&bb_ff));
  testing::internal::GetCapturedStdout();
  // The empty .3gf was deleted; its size of 0 ended the parking pass.
  EXPECT_FALSE(rig.has("20240301_110000_P.3gf"));
  EXPECT_TRUE(rig.has("20240301_110000_P.gps"));
  EXPECT_TRUE(rig.has("20240301_110100_P.mp4"));
  EXPECT_NE(std::string::npos, rig.board.all_nand_logs().find("EOUT7-1-P"));
}

TEST(CardSpace, MoreThanFiftyUnreadableFilesCloseTheRecorder) {
  for (const int unreadable : {50, 51}) {
    SCOPED_TRACE(unreadable);
    // No card size matters here: the board's own folder will do.
    TempBoard board;
    platform::ManualClock clock(local_epoch_ms(2024, 3, 1, 12, 0, 0));
    ClockScope scope(&clock);
    closeapp_flag = 0;
    get_default_config();
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    bb_ff.overwrite = 0;
    for (int i = 0; i < 60; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "20240301_%06d_N.mp4", i);
      board.write(kRec + name, "x");
    }
    ASSERT_EQ(0, card_space_init(&bb_ff));
    // Gone between the scan and the measuring (a card that is failing).
    for (int i = 0; i < unreadable; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "20240301_%06d_N.mp4", i);
      board.remove(kRec + name);
    }
    testing::internal::CaptureStdout();
    const int r = checking_card_space(&bb_ff);
    testing::internal::GetCapturedStdout();
    const std::string nand = board.all_nand_logs();
    if (unreadable > 50) {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(CLOSE_CHECKSD, closeapp_flag.load());
      EXPECT_NE(std::string::npos, nand.find("EOUT7-0-F"));
      EXPECT_EQ(1, card_space_checked.load());
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(0u, closeapp_flag.load());
      EXPECT_EQ(std::string::npos, nand.find("EOUT7-0-F"));
      EXPECT_EQ(3, card_space_checked.load());
      EXPECT_EQ(10u, totalRecSpace_N);  // the ten files that were there
    }
    reclist_reset();
    closeapp_flag = 0;
  }
}

// A deletion meets a card that turned read-only: the card is remounted with
// the device found, the deletion completes and the next file starts.
TEST(CardSpace, ReadOnlyCardIsRemountedByADeletionAndRecordingGoesOn) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.board.write("/dev/mmcblk0p5", "");
  rig.recording("20240301_110000_N", 200000);
  rig.recording("20240301_110100_N", 200000);
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 0;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  ASSERT_TRUE(rig.card.set_readonly(true));
  CardRig::min_free_at_least(rig.free_bytes() + 1);

  recording_type = NORMAL_RECORDING_FILE;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, recfile_start(&bb_ff, 1, local_epoch_ms(2024, 3, 1, 12, 0, 0)));
  testing::internal::GetCapturedStdout();

  EXPECT_FALSE(rig.card.readonly());
  EXPECT_FALSE(rig.has("20240301_110000_N.mp4"));
  EXPECT_TRUE(rig.has("20240301_110100_N.mp4"));
  ASSERT_GE(bb_ff.curr_fp, 0);
  EXPECT_EQ(1, ::write(bb_ff.curr_fp, "x", 1));
  EXPECT_TRUE(rig.has("20240301_120000_N.mp4"));
  const std::string nand = rig.board.all_nand_logs();
  EXPECT_NE(std::string::npos, nand.find("EOUT2-1-3[30]")) << nand;
  EXPECT_NE(std::string::npos, nand.find("EOUT[EROFS]"));
  EXPECT_NE(std::string::npos, rig.board.read("/run/board.log").find("remount /mnt/mmc from /dev/mmcblk0p5: ok"));
  EXPECT_EQ(0u, closeapp_flag.load());
  ::close(bb_ff.curr_fp);
  close_3g(&bb_ff);
  bb_ff.curr_fp = -1;
  recording_type = 0;
}

TEST(CardSpace, ReadOnlyCardWithoutADeviceNodeClosesTheRecorder) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.board.remove("/dev/mmcblk0p1");
  rig.recording("20240301_110000_N", 100000);
  bb_ff.vid_bitrate = 0;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  ASSERT_TRUE(rig.card.set_readonly(true));
  CardRig::min_free_at_least(rig.free_bytes() + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, card_space_handler(&bb_ff));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CLOSE_CHECKSD, closeapp_flag.load());
  EXPECT_TRUE(rig.has("20240301_110000_N.3gf"));
  // The entry stays listed for a later pass.
  EXPECT_EQ(3u, reclist_paths().size());
  EXPECT_NE(std::string::npos, rig.board.all_nand_logs().find("EOUT0-1[CLOSE_CHECKSD]"));
}

// Oldest first: a stray folder named like the oldest recording cannot be
// deleted. It is logged once and passed over, the next oldest recordings go;
// later passes try it again (quietly), and once it can go, it goes.
TEST(CardSpace, AnUndeletableOldestFileIsPassedOverAndTriedAgainLater) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  const std::string stray = "20240301_100000_N.mp4";
  rig.board.write(kRec + stray + "/inside", std::string(1000, 'x'));
  rig.recording("20240301_110000_N", 200000);
  rig.recording("20240301_110100_N", 200000);
  rig.recording("20240301_110200_N", 200000);
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 0;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  auto stuck_lines = [&] {
    const std::string nand = rig.board.all_nand_logs();
    long n = 0;
    for (auto at = nand.find("cannot be deleted"); at != std::string::npos; at = nand.find("cannot be deleted", at + 1)) {
      ++n;
    }
    return n;
  };
  auto pass = [&](std::uint64_t short_by) {
    CardRig::min_free_at_least(rig.free_bytes() + short_by);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, card_space_handler(&bb_ff));
    testing::internal::GetCapturedStdout();
  };
  pass(300000);  // more than one recording frees
  for (const char* ext : {".mp4", ".3gf", ".gps"}) {
    EXPECT_FALSE(rig.has(std::string("20240301_110000_N") + ext)) << ext;
    EXPECT_FALSE(rig.has(std::string("20240301_110100_N") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110200_N") + ext)) << ext;
  }
  EXPECT_TRUE(rig.has(stray + "/inside"));
  ASSERT_FALSE(reclist_paths().empty());
  EXPECT_EQ(kRec + stray, reclist_paths().front());  // still listed, still the oldest
  EXPECT_EQ(1, stuck_lines());
  EXPECT_EQ(0u, closeapp_flag.load());

  pass(1);  // a later pass: tried again, passed over again, logged no more
  EXPECT_FALSE(rig.has("20240301_110200_N.mp4"));
  EXPECT_TRUE(rig.has(stray + "/inside"));
  EXPECT_EQ(1, stuck_lines());

  // Once it can be deleted, the next pass deletes it.
  rig.board.remove(kRec + stray);
  rig.board.write(kRec + stray, std::string(100000, 'x'));
  pass(1);
  EXPECT_FALSE(rig.has(stray));
  EXPECT_TRUE(reclist_paths().empty());
}

// Quota mode: a category whose oldest file cannot be deleted still gives up
// its other files.
TEST(CardSpace, AnUndeletableCategoryHeadIsPassedOverInQuotaMode) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  const std::string stray = "20240301_100000_E.mp4";
  rig.board.write(kRec + stray + "/inside", "x");
  rig.recording("20240301_110000_E", 300000);
  rig.recording("20240301_110100_E", 300000);
  rig.recording("20240301_110200_N", 300000);
  bb_ff.overwrite = 0;
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 8;  // B = 1: nothing to free by the six-minute rule
  main_bb.bb_config.Protected_Event = 1;  // a share far below two event recordings
  main_bb.bb_config.Protected_Normal = 79;
  main_bb.bb_config.Protected_Parking = 20;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, checking_card_space(&bb_ff));
  testing::internal::GetCapturedStdout();
  for (const char* b : {"20240301_110000_E", "20240301_110100_E"}) {
    for (const char* ext : {".mp4", ".3gf", ".gps"}) EXPECT_FALSE(rig.has(std::string(b) + ext)) << b << ext;
  }
  EXPECT_TRUE(rig.has("20240301_110200_N.mp4"));
  EXPECT_TRUE(rig.has(stray + "/inside"));
  EXPECT_EQ((std::vector<std::string>{kRec + stray}), reclist_category_paths(REC_CAT_EVENT));
  const std::string nand = rig.board.all_nand_logs();
  EXPECT_NE(std::string::npos, nand.find("cannot be deleted"));
  EXPECT_EQ(std::string::npos, nand.find("EOUT7-1-E"));
}

// More undeletable oldest files than one deletion passes over (64): the
// first pass finds them and stops; from the next pass on, the ones already
// known are retried quietly without counting, and the recordings behind them
// go. Each is logged once however many passes retry it. Oldest first and by
// quota alike.
TEST(CardSpace, MoreStuckOldestFilesThanOnePassesOverStillLetDeletionGoOn) {
  constexpr int kStuck = 70;
  for (const bool quota : {false, true}) {
    SCOPED_TRACE(quota ? "quota" : "oldest first");
    CardRig rig;
    SKIP_WITHOUT_CARD(rig);
    const char cat = quota ? 'E' : 'N';
    std::vector<std::string> strays;
    for (int i = 0; i < kStuck; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "20240301_09%02d%02d_%c.mp4", i / 60, i % 60, cat);
      strays.push_back(name);
      rig.board.write(kRec + name + "/inside", "x");
    }
    const std::string first = std::string("20240301_110000_") + cat, second = std::string("20240301_110100_") + cat;
    rig.recording(first, 300000);
    rig.recording(second, 300000);
    bb_ff.aud_bitrate = 0;
    bb_ff.vid_bitrate = 8;  // B = 1: the six-minute rule frees nothing by itself
    if (quota) {
      bb_ff.overwrite = 0;
      main_bb.bb_config.Protected_Event = 1;  // a share far below one event recording
      main_bb.bb_config.Protected_Normal = 79;
      main_bb.bb_config.Protected_Parking = 20;
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, card_space_init(&bb_ff));
    // One pass finds them all stuck: the quota trim of the card-space
    // thread, or the oldest-first space check before a file.
    if (quota) {
      EXPECT_EQ(0, checking_card_space(&bb_ff));
    } else {
      CardRig::min_free_at_least(rig.free_bytes() + 1);
      EXPECT_EQ(0, card_space_handler(&bb_ff));
    }
    EXPECT_TRUE(rig.has(first + ".mp4"));  // the first 65 stuck files ended that pass
    // The next pass before a file.
    if (!quota) CardRig::min_free_at_least(rig.free_bytes() + 1);
    EXPECT_EQ(0, card_space_handler(&bb_ff));
    testing::internal::GetCapturedStdout();
    for (const char* ext : {".mp4", ".3gf", ".gps"}) EXPECT_FALSE(rig.has(first + ext)) << ext;
    // Oldest first needed one recording; both were over the event share.
    EXPECT_EQ(!quota, rig.has(second + ".mp4"));
    for (const std::string& s : strays) EXPECT_TRUE(rig.has(s + "/inside")) << s;
    EXPECT_EQ(kStuck, [&] {
      const std::string nand = rig.board.all_nand_logs();
      int n = 0;
      for (auto at = nand.find("cannot be deleted"); at != std::string::npos; at = nand.find("cannot be deleted", at + 1)) {
        ++n;
      }
      return n;
    }());
    EXPECT_EQ(0u, closeapp_flag.load());
  }
}

// Quota mode on a card too small for the reserves: four files of each kind
// are more than any category's share, so the shares delete nothing. While
// less than six minutes of recording are free, the oldest recording (whole)
// of the category furthest over its share, in percent of that share, goes:
// in the card-space thread's first trim and at every file start alike.
TEST(CardSpace, ReservesAboveTheSharesStillKeepSixMinutesFree) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.recording("20240301_110000_N", 400000);
  rig.recording("20240301_110100_E", 1000000);
  rig.recording("20240301_110200_N", 400000);
  rig.recording("20240301_110300_E", 1000000);
  bb_ff.overwrite = 0;
  bb_ff.storage_shortage = 0;
  bb_ff.normal_recording_filesize = 1;
  bb_ff.g3_event_recording_filesize = 3;
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 8;
  main_bb.bb_config.Protected_Event = 60;
  main_bb.bb_config.Protected_Normal = 20;
  main_bb.bb_config.Protected_Parking = 20;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  // Six minutes are 600 KB more than is free.
  CardRig::min_free_at_least(rig.free_bytes() + 600000);
  {
    std::lock_guard<std::mutex> lock(reclist_mutex);
    const QuotaTargets q = quota_targets(&bb_ff, main_bb.bb_config, rig.free_bytes());
    ASSERT_GT(q.normal, q.total);  // the targets wrap: the quota pass keeps everything
    ASSERT_GT(q.event, q.total);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, checking_card_space(&bb_ff));
  testing::internal::GetCapturedStdout();
  // Normal recordings were furthest over their share (about 98 % of it
  // against 80 % for events), so the oldest went; then events were (80 %
  // against 49 %).
  for (const char* ext : {".mp4", ".3gf", ".gps"}) {
    EXPECT_FALSE(rig.has(std::string("20240301_110000_N") + ext)) << ext;
    EXPECT_FALSE(rig.has(std::string("20240301_110100_E") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110200_N") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110300_E") + ext)) << ext;
  }
  EXPECT_EQ(400000u + 8192u, totalRecSpace_N);
  EXPECT_EQ(1000000u + 8192u, totalRecSpace_E);

  // The recording thread's check before a new file does the same.
  rig.recording("20240301_110400_N", 400000);
  for (const char* ext : {".3gf", ".mp4", ".gps"}) {
    insert_recfilelist(&bb_ff, (kRec + "20240301_110400_N" + ext).c_str());
  }
  EXPECT_EQ(2 * (400000u + 8192u), totalRecSpace_N);
  CardRig::min_free_at_least(rig.free_bytes() + 1);
  EXPECT_EQ(0, card_space_handler(&bb_ff));
  EXPECT_FALSE(rig.has("20240301_110200_N.mp4"));
  EXPECT_TRUE(rig.has("20240301_110300_E.mp4"));
  EXPECT_TRUE(rig.has("20240301_110400_N.mp4"));
  EXPECT_EQ(400000u + 8192u, totalRecSpace_N);
  EXPECT_EQ(0u, closeapp_flag.load());
}

// The same with a stray folder at the head of the category: it is passed
// over, and the recording after it still goes whole.
TEST(CardSpace, KeepingSixMinutesFreePassesOverAStuckFile) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  rig.board.write(kRec + "20240301_100000_E.mp4/inside", "x");
  rig.recording("20240301_110000_E", 400000);
  rig.recording("20240301_110100_E", 400000);
  bb_ff.overwrite = 0;
  bb_ff.storage_shortage = 0;
  bb_ff.g3_event_recording_filesize = 3;
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 8;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  CardRig::min_free_at_least(rig.free_bytes() + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, checking_card_space(&bb_ff));
  testing::internal::GetCapturedStdout();
  for (const char* ext : {".mp4", ".3gf", ".gps"}) {
    EXPECT_FALSE(rig.has(std::string("20240301_110000_E") + ext)) << ext;
    EXPECT_TRUE(rig.has(std::string("20240301_110100_E") + ext)) << ext;
  }
  EXPECT_TRUE(rig.has("20240301_100000_E.mp4/inside"));
}

// The totals: what an entry takes out is what it put in, however the file
// went or grew meanwhile.
TEST(CardSpace, QuotaTotalsTakeOutWhatEachEntryPutIn) {
  CardRig rig;
  SKIP_WITHOUT_CARD(rig);
  bb_ff.overwrite = 0;
  bb_ff.aud_bitrate = 0;
  bb_ff.vid_bitrate = 8;
  Gps_enable = 0;
  ASSERT_EQ(0, card_space_init(&bb_ff));
  // Listed while the card-space thread still measures: the pending total.
  card_space_checked = 1;
  rig.board.write(kRec + "20240301_100000_N.mp4", std::string(500, 'x'));
  insert_recfilelist(&bb_ff, (kRec + "20240301_100000_N.mp4").c_str());
  EXPECT_EQ(500u, PreRecSpace_N);
  testing::internal::CaptureStdout();
  EXPECT_NE(0u, RemoveRecFile(&bb_ff));
  EXPECT_EQ(0u, PreRecSpace_N);
  EXPECT_EQ(0, checking_card_space(&bb_ff));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, totalRecSpace_N);

  // A file that grew after it was listed takes out what it put in.
  rig.board.write(kRec + "20240301_110000_N.mp4", std::string(1000, 'x'));
  insert_recfilelist(&bb_ff, (kRec + "20240301_110000_N.mp4").c_str());
  rig.board.write(kRec + "20240301_110100_N.mp4", std::string(300, 'x'));
  insert_recfilelist(&bb_ff, (kRec + "20240301_110100_N.mp4").c_str());
  EXPECT_EQ(1300u, totalRecSpace_N);
  rig.board.write(kRec + "20240301_110000_N.mp4", std::string(5000, 'x'));
  char path[REC_PATH_SIZE];
  testing::internal::CaptureStdout();
  EXPECT_EQ(5000u, remove_recfilelist(&bb_ff, path, REC_CAT_NORMAL));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(300u, totalRecSpace_N);

  // A recording an event file covers again is removed by the recording
  // thread: its entries and their bytes go with it (the whole path is in
  // RecordingThread.FileFormatOneStillRecordsCompleteMp4Files).
  const std::string base = kRec + "20240301_120000_N";
  rig.board.write(base + ".3gf", std::string(100, 's'));
  rig.board.write(base + ".mp4", std::string(2000, 'v'));
  std::snprintf(bb_ff.file_date, sizeof bb_ff.file_date, "%s", base.c_str());
  modify_ftime(&bb_ff);
  EXPECT_EQ(2400u, totalRecSpace_N);
  EXPECT_EQ(0, remove_listed_file((base + ".mp4").c_str()));
  EXPECT_EQ(0, remove_listed_file((base + ".3gf").c_str()));
  EXPECT_FALSE(rig.has("20240301_120000_N.mp4"));
  EXPECT_EQ(300u, totalRecSpace_N);
  EXPECT_EQ((std::vector<std::string>{kRec + "20240301_110100_N.mp4"}), reclist_paths());
}

TEST(CardSpace, QuotaTargetsWrapWhenTheReserveExceedsTheShare) {
  BBFileFormat ff;
  ff.aud_bitrate = 32768;
  ff.vid_bitrate = 7500000;
  ff.normal_recording_filesize = 1;
  ff.g3_event_recording_filesize = 3;
  BBConfig cfg{};
  cfg.Protected_Event = 20;
  cfg.Protected_Normal = 60;
  cfg.Protected_Parking = 0;
  std::lock_guard<std::mutex> lock(reclist_mutex);
  totalRecSpace_N = totalRecSpace_E = totalRecSpace_P = 0;
  const std::uint64_t F = 8000000000ull;  // an 8 GB card, empty
  const QuotaTargets q = quota_targets(&ff, cfg, F);
  const std::uint32_t B = (32768 + 7500000) >> 3;
  EXPECT_EQ(F, q.total);
  EXPECT_EQ(F / 100 * 20 - std::uint64_t{3u * B * 240u}, q.event);
  EXPECT_EQ(0u, q.parking);
  EXPECT_EQ(F / 100 * 60 - std::uint64_t{1u * B * 240u}, q.normal);
  // A 500 MB card: four three-minute event files are more than its share.
  const QuotaTargets small = quota_targets(&ff, cfg, 500000000ull);
  EXPECT_GT(small.event, small.total);
}

TEST(SideFiles, AFullAccelerometerBufferDropsRecordsWhole) {
  TempBoard board;
  platform::ManualClock clock(local_epoch_ms(2024, 3, 1, 12, 0, 0));
  ClockScope scope(&clock);
  BBFileFormat ff;
  reset_3g_buffer();
  const std::uint8_t filler[100] = {};
  while (write3gbuf_idx + sizeof filler <= WRITE_3G_BUF_SIZE) fflushwritebuf(1, filler, sizeof filler, &ff);
  // Room for less than one 10-byte record.
  ASSERT_EQ(WRITE_3G_BUF_SIZE, write3gbuf_idx);
  reset_3g_buffer();
  fflushwritebuf(1, filler, 95, &ff);
  while (write3gbuf_idx + sizeof filler <= WRITE_3G_BUF_SIZE) fflushwritebuf(1, filler, sizeof filler, &ff);
  const std::uint32_t before = write3gbuf_idx;
  ASSERT_EQ(5u, WRITE_3G_BUF_SIZE - before);
  Sen3GBuf slot{};
  slot.timeStamp = 5000;
  EXPECT_EQ(0, write_3g_record(&ff, slot));
  slot.timeStamp = 5100;
  EXPECT_EQ(0, write_3g_record(&ff, slot));
  EXPECT_EQ(before, write3gbuf_idx);  // nothing half-written
  const std::string nand = board.all_nand_logs();
  const auto first = nand.find("records dropped");
  EXPECT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, nand.find("records dropped", first + 1));
  reset_3g_buffer();
}

}  // namespace
