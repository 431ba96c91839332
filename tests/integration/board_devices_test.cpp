// The simulated board's side of the devices: its shell's umount and
// redirections, its watchdog, its scenario words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/board.h"
#include "sim/recordings.h"
#include "sim/scenario.h"
#include "sim/voices.h"
#include "sim/watchdog.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

// Gives each test a board directory of its own, laid out by a layout-only run of the simulator,
// and points the platform layer at it. Tests reach a file in two ways: through platform:: with the
// board's path, such as /mnt/mmc, or through root_ plus that path on the host. The platform root
// is shared by the whole process, so TearDown has to clear it.
class BoardDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the path needs a writable string.
    std::string templ = (fs::temp_directory_path() / "dashcam-boarddev-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = dir_ + "/board";
    // The temporary stream closes at the end of this statement, so the scenario is on disk before
    // the simulator reads it.
    std::ofstream(dir_ + "/s.txt") << "config VoiceType=1\nlanguage Ger\nat 0s power on\n";
    int status = 0;
    const std::string out =
        run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + dir_ + "/s.txt --board " + root_, &status);
    ASSERT_EQ(status, 0) << out;
    // canonical fails on a path that does not exist, so this has to follow the layout run that
    // creates the board.
    platform::set_board_root(fs::canonical(root_).string());
  }
  void TearDown() override {
    // Cleared before the tree is deleted, so the platform layer is not left pointing at a removed
    // directory.
    platform::set_board_root("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_, root_;
};

// VoiceType=1 with language Ger selects GER/MAN: the prompts must be in that NAND folder and in
// /root, and not in the WOMAN folder.
TEST_F(BoardDevices, LayoutInstallsThePromptsOfTheConfiguredVoice) {
  for (const auto& name : sim::prompt_files()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sim::wav_data(root_ + "/mnt/nand/voices/GER/MAN/" + name).empty());
    EXPECT_FALSE(sim::wav_data(root_ + "/root/" + name).empty());
    EXPECT_FALSE(fs::exists(root_ + "/mnt/nand/voices/GER/WOMAN/" + name));
  }
  // Every prompt sounds different.
  std::vector<std::vector<std::uint8_t>> seen;
  // Each prompt is compared with those before it, which covers every pair once.
  for (const auto& name : sim::prompt_files()) {
    auto pcm = sim::wav_data(root_ + "/mnt/nand/voices/GER/MAN/" + name);
    for (const auto& other : seen) EXPECT_NE(pcm, other) << name;
    seen.push_back(std::move(pcm));
  }
  EXPECT_NE(read_file(root_ + "/etc/asound.conf").find(root_ + "/run/speaker.sink"), std::string::npos);
}

// The speaker's codec is described for the recorder's platform layer;
// "speaker any" leaves it out, "prompts damaged" damages every prompt's
// header (and only its header) on the board's NAND.
TEST_F(BoardDevices, SpeakerCodecAndDamagedPrompts) {
  EXPECT_EQ(read_file(root_ + "/sys/speaker"), "channels 1 2 rate 8000 48000\n");
  // Taken before the second layout rewrites the prompts, to compare with the damaged file's sound
  // at the end.
  const auto pcm = sim::wav_data(root_ + "/mnt/nand/voices/GER/MAN/event_beep.wav");
  ASSERT_FALSE(pcm.empty());
  std::ofstream(dir_ + "/s.txt") << "config VoiceType=1\nlanguage Ger\nspeaker any\nprompts damaged\nat 0s power on\n";
  int status = 0;
  // Lays out the same board directory again, so the speaker description left by SetUp has to
  // disappear, not merely stay unwritten.
  const std::string out =
      run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + dir_ + "/s.txt --board " + root_, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(root_ + "/sys/speaker"));
  for (const std::string folder : {"/mnt/nand/voices/GER/MAN/", "/root/"}) {
    for (const auto& name : sim::prompt_files()) {
      SCOPED_TRACE(folder + name);
      const std::string wav = read_file(root_ + folder + name);
      // Offsets count from the chunk's id: 4 bytes of id and 4 of size, then the format tag at +8,
      // channels at +10, rate at +12 and bits per sample at +22.
      const std::size_t fmt = wav.find("fmt ");
      ASSERT_NE(fmt, std::string::npos);
      // Reads a little-endian 16-bit value. The casts to unsigned bytes keep a byte of 0x80 or
      // more from being sign-extended where char is signed.
      const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<std::uint8_t>(wav[at]) | static_cast<std::uint8_t>(wav[at + 1]) << 8);
      };
      EXPECT_EQ(u16(fmt + 8), 1u) << "still PCM";
      EXPECT_EQ(u16(fmt + 10), 65535u) << "channels";
      // The rate is 32 bits wide, low half first: 0xEE00 | 2 << 16 is 60928 + 131072 = 192000.
      EXPECT_EQ(u16(fmt + 12) | u16(fmt + 14) << 16, 192000u) << "rate";
      EXPECT_EQ(u16(fmt + 22), 32u) << "bits";
    }
  }
  EXPECT_EQ(sim::wav_data(root_ + "/mnt/nand/voices/GER/MAN/event_beep.wav"), pcm) << "the sound stays";
}

TEST_F(BoardDevices, ShellUnmountsAndThrowsOutputAway) {
  EXPECT_EQ(platform::shell("killall -9 telnetd > /dev/null 2>&1"), 0);
  EXPECT_EQ(platform::shell("killall -9 inetd >/dev/null"), 0);
  // Output can only be thrown away on this board.
  EXPECT_NE(platform::shell("killall -9 inetd > /tmp/elsewhere"), 0);
  // This path is on the host and may exist for other reasons, so only a file mentioning killall
  // counts as a failure.
  EXPECT_FALSE(fs::exists("/tmp/elsewhere") && read_file("/tmp/elsewhere").find("killall") != std::string::npos);
  const std::string board = read_file(root_ + "/run/board.log");
  // The newline straight after telnetd shows that the redirections were stripped before the
  // command was logged.
  EXPECT_NE(board.find("killall -9 telnetd\n"), std::string::npos) << board;
  EXPECT_NE(board.find("redirection to /tmp/elsewhere is not supported"), std::string::npos) << board;

  // Shows the card is visible first; otherwise the check after umount would pass without proving
  // anything.
  ASSERT_TRUE(platform::exists("/mnt/mmc/Torvanix/Config/config.ini"));
  platform::shell("umount -l /mnt/mmc");
  EXPECT_FALSE(platform::exists("/mnt/mmc/Torvanix/Config/config.ini"));
  EXPECT_TRUE(fs::exists(root_ + "/mnt/mmc/Torvanix/Config/config.ini"));  // the card itself is untouched
  EXPECT_TRUE(platform::exists("/mnt/nand/System/system_language"));
  EXPECT_NE(platform::shell("umount -l /mnt/usb"), 0);
}

// Time is passed to poll in milliseconds, so the 15 s timeout is tested without waiting. What
// happens to the device between two polls is noticed at the next one and dated by it.
TEST_F(BoardDevices, WatchdogFeedsDisarmsAndExpires) {
  std::vector<std::string> notes;
  const auto note = [&](const std::string& t) { notes.push_back(t); };
  sim::Watchdog wd(root_, 15000);
  std::string error;
  ASSERT_TRUE(wd.open(&error)) << error;
  EXPECT_FALSE(wd.poll(0, note));
  EXPECT_FALSE(wd.armed());

  // Opening starts the timer; feeds restart it.
  int fd = ::open((root_ + "/dev/watchdog").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(wd.poll(1000, note));
  EXPECT_TRUE(wd.armed());
  ASSERT_EQ(::write(fd, "\0", 1), 1);
  // The feed counts from this poll, so expiry falls at 10000 + 15000 = 25000 and not at 24999.
  EXPECT_FALSE(wd.poll(10000, note));
  EXPECT_EQ(wd.feeds(), 1);
  EXPECT_FALSE(wd.poll(24999, note));
  EXPECT_TRUE(wd.poll(25000, note));  // 15 s without a feed
  EXPECT_FALSE(wd.armed());
  ::close(fd);

  // "V" and then closing disarms; closing without it does not.
  wd.reset();
  fd = ::open((root_ + "/dev/watchdog").c_str(), O_WRONLY | O_NONBLOCK);
  // The length is given explicitly because the data starts with a NUL byte, which would end a C
  // string.
  ASSERT_EQ(::write(fd, "\0V", 2), 2);
  ::close(fd);
  EXPECT_FALSE(wd.poll(30000, note));
  EXPECT_FALSE(wd.armed());
  // 70 s after the disarming close, far beyond the timeout, nothing expires.
  EXPECT_FALSE(wd.poll(100000, note));
  fd = ::open((root_ + "/dev/watchdog").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_EQ(::write(fd, "\0", 1), 1);
  ::close(fd);
  EXPECT_FALSE(wd.poll(101000, note));
  EXPECT_TRUE(wd.armed());
  // Armed as of the poll at 101000, the timer runs out at 101000 + 15000 = 116000 although the
  // device is closed.
  EXPECT_TRUE(wd.poll(116000, note));
  bool disarmed = false, kept = false;
  for (const auto& n : notes) {
    disarmed = disarmed || n == "watchdog disarmed";
    kept = kept || n == "watchdog closed without V: still armed";
  }
  EXPECT_TRUE(disarmed);
  EXPECT_TRUE(kept);
}

TEST(BoardScenario, DeviceWords) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("watchdog 30s\nat 5s avout on\nat 9s avout off\nat 10s button 6s\n", &sc, &error))
      << error;
  EXPECT_EQ(sc.watchdog_timeout_ms, 30000u);
  // The watchdog line is a setting and adds no event; only the three "at" lines do.
  ASSERT_EQ(sc.events.size(), 3u);
  EXPECT_EQ(sc.events[0].action, "avout");
  // A 10 s timeout is refused although 30 s is accepted; the others have a missing or unknown
  // argument.
  for (const char* bad : {"watchdog 10s\n", "watchdog\n", "at 1s avout maybe\n", "at 1s avout\n"}) {
    sim::Scenario s2;
    EXPECT_FALSE(sim::parse_scenario(bad, &s2, &error)) << bad;
  }
  sim::Scenario s3;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &s3, &error));
  // Without a watchdog line the timeout is 60 s.
  EXPECT_EQ(s3.watchdog_timeout_ms, 60000u);
}

// "card stray": a folder on the card holding a file, laid out once; it is
// no recording, whatever its name.
TEST(BoardLayout, StraysOnTheCard) {
  std::string templ = (fs::temp_directory_path() / "dashcam-stray-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  // The first stray is named like a normal recording but is a folder. Its size is given, 3KB or
  // 3072 bytes; the second has none and gets 1024.
  std::ofstream(dir + "/s.txt") << "card stray 20000101_000000_N.mp4 3KB\ncard stray filler\nat 0s power on\n";
  int status = 0;
  const std::string out =
      run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + dir + "/s.txt --board " + root, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  EXPECT_TRUE(fs::is_directory(record + "/20000101_000000_N.mp4"));
  EXPECT_EQ(3072u, fs::file_size(record + "/20000101_000000_N.mp4/stray"));
  EXPECT_EQ(1024u, fs::file_size(record + "/filler/stray"));
  EXPECT_TRUE(sim::list_recordings(record).empty());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
