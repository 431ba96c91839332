// The board's card in scenarios, and where the recorder's remount may act.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "sim/card.h"
#include "sim/scenario.h"
#include "storage/sd_remount.h"
#include "support/temp_board.h"
#include "support/tmpfs_card.h"

namespace {

// Pins down how scenario text describes the board's card, and then what a remount does to a real
// mount. The parser tests feed short scripts to sim::parse_scenario and compare the resulting
// Scenario fields, or the exact error text with its line number. The last test needs no script: it
// builds temporary boards with tmpfs cards, calls SD_card_remount and judges it by return value,
// mount state and the board log. It depends on being allowed to mount, and skips its later part
// otherwise.
TEST(ScenarioCard, SizesAndWords) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } sizes[] = {{"80MB", true, 80ull << 20}, {"80M", true, 80ull << 20},  {"512KB", false, 0},
               {"2048KB", true, 2ull << 20}, {"1GB", true, 1ull << 30},  {"1048576", true, 1ull << 20},
               {"64GB", true, 64ull << 30},  {"65GB", false, 0},         {"80mb", true, 80ull << 20},
               {"MB", false, 0},             {"80XB", false, 0},         {"-5MB", false, 0},
               {"99999999999999999999GB", false, 0}};
  // Units are powers of 1024 and both limits are inclusive: 1048576 bytes (1MB) and 64GB pass,
  // 512KB and 65GB do not. The twenty nines exceed what 64 bits hold (about 1.8e19), so they must
  // be refused rather than wrap into a size that looks valid.
  for (const auto& c : sizes) {
    std::uint64_t b = 0;
    EXPECT_EQ(c.ok, sim::parse_card_size(c.text, &b)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.bytes, b) << c.text;
    }
  }

  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 70s card writable\ncard 80MB\nat 30s card readonly\n", &sc, &error)) << error;
  EXPECT_EQ(80ull << 20, sc.card_bytes);
  // Only the two timed lines become events; the card size is kept apart in card_bytes. Events come
  // out by time, not by line: the 30 s readonly, written last, is events[0]. The size line may
  // also follow an event that depends on it.
  ASSERT_EQ(2u, sc.events.size());
  EXPECT_EQ("card", sc.events[0].action);
  EXPECT_EQ("readonly", sc.events[0].args[0]);
  EXPECT_EQ("writable", sc.events[1].args[0]);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"card\n", "line 1: card SIZE, e.g. card 80MB (1MB to 64GB)"},
      {"card 10 MB\n", "line 1: card SIZE, e.g. card 80MB (1MB to 64GB)"},
      {"card 80MB\nat 5s card sideways\n", "line 2: card readonly|writable"},
      {"gps on\nat 5s card readonly\n", "line 2: at T card needs the card to be a file system: add a 'card SIZE' line"},
  };
  for (const auto& c : bad) {
    sim::Scenario s;
    EXPECT_FALSE(sim::parse_scenario(c.text, &s, &error)) << c.text;
    EXPECT_EQ(c.error, error);
  }
}

TEST(ScenarioCard, StraysOnTheCard) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("card stray 20000101_000000_N.mp4\ncard stray filler 24MB\n", &sc, &error)) << error;
  ASSERT_EQ(2u, sc.card_strays.size());
  EXPECT_EQ("20000101_000000_N.mp4", sc.card_strays[0].name);
  // A stray given no size gets 1024 bytes.
  EXPECT_EQ(1024u, sc.card_strays[0].bytes);
  EXPECT_EQ("filler", sc.card_strays[1].name);
  EXPECT_EQ(24ull << 20, sc.card_strays[1].bytes);
  EXPECT_EQ(0u, sc.card_bytes);  // a stray is not a card size
  // The name ".." has no slash and is refused all the same. 2GB is a well-formed size but over the
  // 1GB limit for strays, which is lower than the card's own 64GB.
  for (const char* bad : {"card stray\n", "card stray a/b\n", "card stray ..\n", "card stray x 2GB\n",
                          "card stray x 10XB\n", "card stray x 1MB more\n"}) {
    sim::Scenario s;
    EXPECT_FALSE(sim::parse_scenario(bad, &s, &error)) << bad;
    EXPECT_EQ("line 1: card stray NAME [SIZE]: a name without '/', at most 1GB", error) << bad;
  }
}

TEST(ScenarioCard, FreshCardAndRemovedFolders) {
  sim::Scenario sc;
  std::string error;
  // Neither needs a card of its own size.
  ASSERT_TRUE(sim::parse_scenario("card fresh\nat 0s power on\nat 5s card remove Record\nat 6s card remove System\n"
                                  "at 7s card remove Config\n",
                                  &sc, &error))
      << error;
  EXPECT_TRUE(sc.card_fresh);
  // Power on and the three removals; "card fresh" sets a flag and adds no event, so the first
  // removal is events[1].
  ASSERT_EQ(4u, sc.events.size());
  EXPECT_EQ((std::vector<std::string>{"remove", "Record"}), sc.events[1].args);
  sim::Scenario plain;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &plain, &error)) << error;
  EXPECT_FALSE(plain.card_fresh);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"card fresh now\n", "line 1: card fresh takes nothing after it"},
      {"at 5s card remove\n", "line 1: card remove Record|System|Config"},
      {"at 5s card remove Record/x.mp4\n", "line 1: card remove Record|System|Config"},
      {"at 5s card remove Torvanix\n", "line 1: card remove Record|System|Config"},
      // A fresh card has no config.ini for the settings and no Record folder for strays.
      {"gps off\ncard fresh\nconfig VOLUME=50\n",
       "line 2: card fresh is an empty card: it has no config.ini for config lines and no Record folder for strays"},
      {"card stray filler\ncard fresh\n",
       "line 2: card fresh is an empty card: it has no config.ini for config lines and no Record folder for strays"},
  };
  for (const auto& c : bad) {
    sim::Scenario s;
    EXPECT_FALSE(sim::parse_scenario(c.text, &s, &error)) << c.text;
    EXPECT_EQ(c.error, error);
  }
}

// The host build remounts only a mount point inside the board root, and says
// which device it used.
TEST(HostRemount, OnlyAMountPointInsideTheBoard) {
  testing_support::TempBoard board;
  board.write("/dev/mmcblk0p1", "");
  // Both partitions exist, so the log lines checked below show that the remount picks p5 over p1.
  board.write("/dev/mmcblk0p5", "");
  // A plain folder: refused, nothing mounted.
  EXPECT_NE(0, SD_card_remount());
  std::string log = board.read("/run/board.log");
  EXPECT_NE(std::string::npos, log.find("remount /mnt/mmc from /dev/mmcblk0p5: refused")) << log;

  testing_support::TmpfsCard card(board, 1 << 20);
  // The refusal above needs no mount and has been checked by now, even where the rest is skipped.
  if (!card.mounted()) GTEST_SKIP() << card.why_not();
  // A mount point inside the board: remounted.
  ASSERT_TRUE(card.set_readonly(true));
  EXPECT_EQ(0, SD_card_remount());
  EXPECT_FALSE(card.readonly());
  log = board.read("/run/board.log");
  EXPECT_NE(std::string::npos, log.find("remount /mnt/mmc from /dev/mmcblk0p5: ok")) << log;

  // The card folder leading out of the board (a link to a mount point
  // elsewhere): refused, and that mount is left alone.
  testing_support::TempBoard other;
  testing_support::TmpfsCard outside(other, 1 << 20);
  ASSERT_TRUE(outside.mounted());
  ASSERT_TRUE(outside.set_readonly(true));
  // The remount has to act on the first board again, not on the one made last.
  platform::set_board_root(board.root());
  // A mount point cannot be deleted while something is mounted on it, so the tmpfs is detached
  // before the folder gives way to the link.
  ASSERT_EQ(0, ::umount2(board.path("/mnt/mmc").c_str(), MNT_DETACH));
  std::filesystem::remove_all(board.path("/mnt/mmc"));
  std::filesystem::create_directory_symlink(other.path("/mnt/mmc"), board.path("/mnt/mmc"));
  EXPECT_NE(0, SD_card_remount());
  EXPECT_TRUE(outside.readonly());
  // One refusal for the plain folder and one for the link; the successful remount between them
  // logged "ok" and adds none.
  EXPECT_EQ(2u, [&] {
    std::size_t n = 0;
    const std::string l = board.read("/run/board.log");
    for (auto at = l.find("refused"); at != std::string::npos; at = l.find("refused", at + 1)) ++n;
    return n;
  }());
  ASSERT_TRUE(outside.set_readonly(false));
}

}  // namespace
