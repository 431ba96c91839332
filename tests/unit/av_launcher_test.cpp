#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "avlink/av_launcher.h"
#include "record/recording_file.h"
#include "storage/card_space.h"
#include "platform/platform.h"
#include "core/bb_ff.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

namespace {

TEST(AvLauncher, FormatsAndCommandLines) {
  // The peak rate is a tenth above the bit rate, cut to whole kbps before it is scaled: 5000 gives
  // 5500000, while 1024 gives 1126.4 and so 1126000. The digit after the bit rate equals the
  // profile, and recording type 1 changes the codec word to MPEG4. Rows that differ in version
  // alone pin where the rate depends on it: quality 0 expects 5000 kbps at 1.03 but 10000 at
  // 1.061.
  const struct {
    int profile, setting, quality;
    double version;
    int recording_type;
    int width, height, fps, kbps;
    const char* words;  // resolution word .. peak rate
  } cases[] = {
      {1, 0, 2, 1.04, 0, 1920, 1080, 30, 5000, "1080P AEWB TI2A H264 5000000 1 VBR AUTO 5500000"},
      {1, 0, 2, 1.03, 0, 1920, 1080, 30, 5000, "1080P AEWB TI2A H264 5000000 1 VBR AUTO 5500000"},
      {1, 0, 0, 1.03, 0, 1920, 1080, 30, 5000, "1080P AEWB TI2A H264 5000000 1 VBR AUTO 5500000"},
      {1, 0, 0, 1.061, 0, 1920, 1080, 30, 10000, "1080P AEWB TI2A H264 10000000 1 VBR AUTO 11000000"},
      {1, 0, 1, 0.0, 0, 1920, 1080, 30, 5000, "1080P AEWB TI2A H264 5000000 1 VBR AUTO 5500000"},
      {0, 3, 0, 1.06, 0, 1280, 720, 15, 3000, "720P AEWB TI2A H264 3000000 0 VBR AUTO 3300000"},
      {1, 45, 1, 1.04, 0, 1280, 720, 30, 15360, "720P AEWB TI2A H264 15360000 1 VBR AUTO 16896000"},
      {1, 120, 1, 1.04, 0, 720, 480, 15, 10240, "D1 AEWB TI2A H264 10240000 1 VBR AUTO 11264000"},
      {1, 7, 1, 1.04, 0, 1920, 1080, 30, 7500, "1080P AEWB TI2A H264 7500000 1 VBR AUTO 8250000"},
      {1, -3, 1, 1.04, 1, 1920, 1080, 30, 7500, "1080P AEWB TI2A MPEG4 7500000 1 VBR AUTO 8250000"},
      {0, 11, 1, 1.04, 0, 1920, 1080, 30, 1024, "1080P AEWB TI2A H264 1024000 0 VBR AUTO 1126000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.version));
    BBConfig cfg{};
    cfg.video_profile_type = c.profile;
    cfg.video_imagesetting = c.setting;
    cfg.video_quality = c.quality;
    cfg.recording_type = static_cast<std::uint8_t>(c.recording_type);
    const LaunchFormat f = av_launch_format(cfg, c.version);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.frame_rate, c.fps);
    EXPECT_EQ(f.bit_rate, c.kbps);
    std::string words = c.words;
    // The fixed words sit between the resolution and the codec.
    const std::string res = words.substr(0, words.find(' '));
    // Skips the five characters of the marker and its space, leaving the codec and the rates.
    const std::string rest = words.substr(words.find("TI2A ") + 5);
    EXPECT_EQ(av_launch_command(cfg, f, false),
              "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 " + res + " AEWB TI2A " + rest +
                  " MENUOFF &");
  }
  BBConfig cfg{};
  // rfind from position 0 tests the prefix: with the last argument true, the server is started
  // from /etc/sysconfig.
  EXPECT_EQ(av_launch_command(cfg, av_launch_format(cfg, 0), true).rfind("/etc/sysconfig/av_server.out ", 0), 0u);
}

TEST(AvLauncher, RecordsTheFormatStartsTheServerAndFlashesTheLeds) {
  testing_support::TempBoard board;
  testing_support::ScriptedClock clock(1700000000000ull);
  testing_support::ClockScope scope(&clock);
  get_default_config();
  main_bb.encoder.frame_num = 77;
  // The record LED's level through each wait, by the time the wait ended.
  std::vector<std::pair<std::uint64_t, std::string>> levels;
  clock.on_sleep([&](std::uint64_t slept) { levels.emplace_back(slept, board.read("/sys/gpio/63")); });
  VERSION_INFO info{};
  info.config_version = 1.04;
  // Without a link to watch, the server is given its whole time.
  EXPECT_EQ(AV_SERVER_LAUNCHER(&info, recorder_launch_steps()), 0);
  cardspace_thread_wait();  // the recording start-up's card-space thread
  EXPECT_EQ(main_bb.encoder.width, 1920);
  EXPECT_EQ(main_bb.encoder.height, 1080);
  EXPECT_EQ(main_bb.encoder.frame_rate, 30);
  EXPECT_EQ(main_bb.encoder.bit_rate, 7500);  // profile 1, setting 0, quality 1
  EXPECT_EQ(main_bb.encoder.frame_num, 0);
  // The recording bookkeeping comes first and within the ten seconds of
  // flashing; it pauses only the card-space thread's 10 ms, so that a
  // camera up sooner is not kept waiting for it.
  EXPECT_EQ(clock.slept_ms(), kAvLaunchMs);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front().first, 10u);
  EXPECT_EQ(bb_ff.vid_bitrate, 7500000);
  EXPECT_EQ(bb_ff.vid_width, 1920u);
  // Five flashes: off 1 s, on 1 s, from the second second on.
  std::vector<std::pair<std::uint64_t, std::string>> flashes;
  for (const auto& l : levels) {
    if (l.first > 1010) flashes.push_back(l);
  }
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {2000, "0\n"}, {3000, "1\n"}, {4000, "0\n"}, {5000, "1\n"}, {6000, "0\n"},
      {7000, "1\n"}, {8000, "0\n"}, {9000, "1\n"}, {10000, "0\n"}};
  EXPECT_EQ(flashes, expected);
  EXPECT_EQ(board.read("/sys/gpio/63"), "1\n");
  EXPECT_EQ(board.read("/sys/gpio/64"), "1\n");
  const auto trace = platform::trace_snapshot();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(),
            "sh: /mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 1080P AEWB TI2A H264 7500000 1 VBR "
            "AUTO 8250000 MENUOFF &");
}

}  // namespace
