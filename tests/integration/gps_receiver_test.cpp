// The GPS receiver thread, the recording thread and the side files running
// together in real time: the simulated receiver writes into the board's
// pseudo-terminal, the receiver thread cuts, evaluates and stores the blocks,
// and the recording thread writes them into the .gps file of the recording
// it makes from frames a producer thread captures meanwhile. Under the
// ThreadSanitizer build this is the check that the ring is shared soundly.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/frame_buffer.h"
#include "capture/motion_state.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/led.h"
#include "gps/gps_receiver.h"
#include "gps/gps_ring.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"
#include "record/recording_file.h"
#include "record/recording_thread.h"
#include "sim/gps_feed.h"
#include "support/process.h"
#include "support/temp_board.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempBoard;

namespace {

std::uint64_t host_utc_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Splits a .gps file into its blocks: each begins with a tag and "$GPRMC,".
std::vector<std::string> gps_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t rmc = text.find("]$GPRMC,", start);
    if (rmc == std::string::npos) break;
    std::size_t next = text.find("]$GPRMC,", rmc + 1);
    next = next == std::string::npos ? text.size() : text.rfind('[', next);
    blocks.push_back(text.substr(start, next - start));
    start = next;
  }
  return blocks;
}

TEST(GpsReceiver, BlocksFromTheSerialPortReachTheRecordingsSideFile) {
  TempBoard board;
  board.write("/dev/rtc", "");
  board.write("/sys/rtc", "-3600\n");  // the battery clock an hour behind GPS time
  sim::GpsFeed feed;
  std::string error;
  ASSERT_TRUE(feed.open(board.root(), &error)) << error;

  closeapp_flag = 0;
  power_status_flag = 0;
  aud_enable = 0;
  Gps_enable = 1;
  mod_mode_flag = 0;
  is_quendTestMode = 0;
  for (auto& s : sen_3g_buf) s = Sen3GBuf{};
  curr3GBufIdx = 0;
  led_all_init();
  get_default_config();
  for (const char* line : {"NormalRecordTime=1", "SpeedUnit=0", "SpeedAlert=2"}) {
    char buf[100];
    std::snprintf(buf, sizeof buf, "%s", line);
    config_elements(buf);
  }
  std::strcpy(sys_firmware_lang, "Kor");
  main_bb.encoder = {};
  main_bb.encoder.width = 320;
  main_bb.encoder.height = 240;
  main_bb.encoder.frame_rate = 30;
  main_bb.encoder.bit_rate = 240;
  bb_ff.~BBFileFormat();
  new (&bb_ff) BBFileFormat();
  qnd_parameter_init(&main_bb, &bb_ff);
  SPSPPS_INFO ps{};
  const std::uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFB};
  const std::uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
  std::memcpy(ps.sps_data, sps, sizeof sps);
  std::memcpy(ps.pps_data, pps, sizeof pps);
  ps.sps_len = sizeof sps;
  ps.pps_len = sizeof pps;
  spspps_info_set(ps);
  ASSERT_EQ(BB_BUFFER_Create(&g_pBufferInst, 8 * 30 * 1100, 15), 0);
  gps_prepare(&main_bb);

  std::atomic<bool> stop_frames{false};
  std::thread capture([&] {
    // 30 frames a second with a key frame every 30, stamped nine times as
    // fast as they come (just under the recorder's 300 ms gap report): the
    // one-minute files close every 7 s or so, each close meeting the receiver
    // at work on the ring.
    const std::uint64_t t0 = platform::clock().now_ms();
    for (int n = 0; !stop_frames.load(); ++n) {
      const bool key = n % 30 == 0;
      std::vector<char> data(1000, 0x5A);
      data[0] = static_cast<char>(key ? 0x65 : 0x41);
      BB_BUFFER* node = BB_BUFFER_GetFreeNode(g_pBufferInst, static_cast<unsigned>(data.size()));
      if (node != nullptr) {
        BB_BUFFER_PutNode(g_pBufferInst, node, data.data(), static_cast<unsigned>(data.size()),
                          t0 + static_cast<std::uint64_t>(n) * 33 * 9, BB_STYPE_VIDEO, key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME);
      }
      platform::clock().sleep_ms(33);
    }
  });
  std::thread recording([&] {
    QndThreadState st;
    qnd_setup(&bb_ff, st);
    const QndPass how = qnd_loop(&bb_ff, st);
    qnd_end(&bb_ff, st, how);
  });
  std::atomic<bool> receiver_done{false};
  std::thread receiver([&] {
    gps_receiver_run();
    receiver_done = true;
  });

  // The receiver talks once a second at 72 km/h; here its seconds come four
  // times as fast, so that a few real seconds give files of blocks.
  const std::uint64_t utc0 = host_utc_ms() / 1000 * 1000;
  const std::uint64_t mono0 = platform::clock().mono_ms();
  int second = 0;
  // It talks while the recorder powers it, and from a second after power-on:
  // the receiver thread reads the line only after its own second's wait, and
  // a burst of seconds arriving at once would carry one stamp.
  std::uint64_t powered_since = 0;
  const auto talk = [&] {
    const bool powered = board.read("/sys/gpio/24").rfind("1", 0) == 0;
    const std::uint64_t now = platform::clock().mono_ms();
    if (!powered) powered_since = 0;
    if (powered && powered_since == 0) powered_since = now;
    if (powered && now >= powered_since + 1100) {
      feed.step(mono0 + static_cast<std::uint64_t>(second) * 250, utc0 + static_cast<std::uint64_t>(second) * 1000,
                72);
      ++second;
    }
    platform::clock().sleep_ms(250);
  };
  constexpr int kSeconds = 64;
  for (int guard = 0; second < kSeconds && guard < 400; ++guard) talk();
  EXPECT_EQ(second, kSeconds) << "the receiver was never powered";
  closeapp_flag = CLOSE_NORMAL;
  // The receiver notices at its next wake-up; keep talking until it has.
  for (int guard = 0; !receiver_done.load() && guard < 200; ++guard) talk();
  receiver.join();
  recording.join();
  stop_frames = true;
  capture.join();

  EXPECT_EQ(tled[LED_GPS].mode.load(), LEDMODE_ON);
  EXPECT_EQ(alert_speed.load(), 0) << "no alert speed was configured";
  // The first valid block put the battery clock right.
  EXPECT_NE(board.read("/run/board.log").find("recorder: rtc set to"), std::string::npos);
  // (GPS time runs four times as fast here: the clock is near the PC's, not on it.)
  const long long rtc_offset = std::stoll(board.read("/sys/rtc"));
  EXPECT_GT(rtc_offset, -60);
  EXPECT_LT(rtc_offset, 60);

  std::vector<fs::path> gps_files;
  for (const auto& e : fs::directory_iterator(board.path("/mnt/mmc/Torvanix/Record"))) {
    if (e.path().extension() == ".gps") gps_files.push_back(e.path());
  }
  std::sort(gps_files.begin(), gps_files.end());
  ASSERT_GE(gps_files.size(), 2u) << "files closed while the receiver ran";
  std::set<std::uint64_t> tags;
  std::uint64_t last_first_tag = 0;
  for (const auto& file : gps_files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_TRUE(fs::exists(fs::path(file).replace_extension(".mp4")));
    const std::string text = read_file(file.string());
    const auto blocks = gps_blocks(text);
    ASSERT_FALSE(blocks.empty());
    std::uint64_t last_tag = 0;
    std::string joined;
    for (const auto& b : blocks) {
      SCOPED_TRACE(b);
      ASSERT_EQ(b.front(), '[');
      const std::string tag = b.substr(0, b.find(']') + 1);
      const std::uint64_t value = std::stoull(tag.substr(1));
      EXPECT_GT(value, last_tag);
      last_tag = value;
      tags.insert(value);
      // Every sentence of the block carries the block's tag; all of them
      // are there, each ending in two line feeds.
      std::size_t sentences = 0;
      for (std::size_t pos = 0; (pos = b.find("$GP", pos)) != std::string::npos; ++pos) {
        ++sentences;
        EXPECT_EQ(b.compare(pos - tag.size(), tag.size(), tag), 0);
      }
      EXPECT_EQ(sentences, 5u);
      EXPECT_EQ(b.substr(b.size() - 2), "\n\n");
      EXPECT_NE(b.find(",A,"), std::string::npos) << "a fix inside the Korean window";
      joined += b;
    }
    EXPECT_EQ(joined, text) << "nothing between the blocks";
    EXPECT_GT(std::stoull(text.substr(1)), last_first_tag) << "files in time order";
    last_first_tag = std::stoull(text.substr(1));
  }
  // A block for every second sent but the last (cut only when the next one
  // starts), taken once each; the block pending when a file closes also
  // opens the next one.
  EXPECT_GE(tags.size(), static_cast<std::size_t>(kSeconds - 4));
  EXPECT_LE(tags.size(), static_cast<std::size_t>(kSeconds));

  BB_BUFFER_Delete(g_pBufferInst);
  g_pBufferInst = nullptr;
  feed.close();
  closeapp_flag = 0;
  Gps_enable = 0;
  alert_speed = 0;
}

}  // namespace
