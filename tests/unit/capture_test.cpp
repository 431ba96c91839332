#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "capture/capture.h"
#include "platform/clock.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::TempBoard;

namespace {

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() : clock(local_epoch_ms(2024, 6, 1, 10, 0, 0)), scope(&clock) {}
  void SetUp() override { closeapp_flag = 0; }
  void TearDown() override { closeapp_flag = 0; }
  std::string logs() const { return board.all_sd_logs() + board.all_nand_logs(); }
  TempBoard board;
  platform::ManualClock clock;
  ClockScope scope;
};

TEST_F(CaptureTest, VideoTimestamps) {
  const struct {
    std::vector<std::uint32_t> in;
    std::vector<std::uint64_t> out;  // low 32 bits; high word given below
    std::uint64_t high_added;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {{1000, 1033, 1066}, {1000, 1033, 1066}, 0, nullptr},
      {{1000, 1033, 1066, 700000}, {1000, 1033, 1066, 1099}, 0, "EOUT0-2-4, 700000 (1066)"},
      {{0xFFFFFFF0u, 0x10}, {0xFFFFFFF0u, 0x10}, 1, nullptr},
      {{0xFFFFFF00u, 0x90}, {0xFFFFFF00u, 0x90}, 1, "][400]EOUT0-2-1, 144"},
      {{5000, 4000}, {5000, 5033}, 0, "EOUT0-2-2, 4000 (5000)"},
      {{0xFFFFFFE0u, 0x100}, {0xFFFFFFE0u, 0x100}, 1, nullptr},
      {{0xFFFFFFF0u, 0xFFFF0000u}, {0xFFFFFFF0u, 0x12}, 1, "EOUT0-2-2, 4294901760 (4294967280)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.back());
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    StreamClock sc;
    stream_clock_start(sc, c.in[0], clock.now_ms());
    const std::uint64_t base_high = sc.high32;
    std::uint64_t last = 0;
    for (size_t i = 0; i < c.in.size(); ++i) {
      last = video_timestamp(sc, c.in[i]);
      if (i + 1 < c.in.size()) {
        EXPECT_EQ(last & 0xFFFFFFFFu, c.out[i]);
      }
    }
    EXPECT_EQ(last & 0xFFFFFFFFu, c.out.back());
    EXPECT_EQ(last >> 32, base_high + c.high_added);
    if (c.logged) {
      EXPECT_NE(logs().find(c.logged), std::string::npos) << logs();
    } else {
      EXPECT_EQ(logs().find("EOUT0-2"), std::string::npos) << logs();
    }
  }
}

TEST_F(CaptureTest, AudioTimestampsAndGaps) {
  StreamClock sc;
  stream_clock_start(sc, 10000, clock.now_ms());
  const std::uint64_t high = sc.high32;
  EXPECT_EQ(audio_timestamp(sc, 10128) & 0xFFFFFFFFu, 10128u);
  EXPECT_EQ(logs().find("EOUT0-1"), std::string::npos);
  EXPECT_EQ(audio_timestamp(sc, 10528), (high << 32) | 10528u);
  EXPECT_NE(logs().find("][400]EOUT0-1 10528\n"), std::string::npos) << logs();
  // Any step back counts as a wrap.
  EXPECT_EQ(audio_timestamp(sc, 10000) >> 32, high + 1);
}

TEST_F(CaptureTest, FirstFrameTakesTheHighWordFromTheClock) {
  const std::uint64_t now = (std::uint64_t{0x18C} << 32) | 0x00100000u;
  StreamClock sc;
  stream_clock_start(sc, 0x000FF000u, now);
  EXPECT_EQ(sc.high32, 0x18Cu);
  // The server's counter has wrapped just before ours.
  StreamClock wrapped;
  stream_clock_start(wrapped, 50000, (std::uint64_t{0x18C} << 32) | 0xFFFFF000u);
  EXPECT_EQ(wrapped.high32, 0x18Du);
}

std::vector<std::uint8_t> nal(std::uint8_t header, size_t body) {
  std::vector<std::uint8_t> v = {0, 0, 0, 1, header};
  for (size_t i = 0; i < body; ++i) v.push_back(static_cast<std::uint8_t>(0x10 + i));
  return v;
}

std::uint8_t header_of(std::vector<std::uint8_t> frame) {
  AV_DATA av{};
  av.ptr = frame.data();
  av.size = static_cast<std::uint32_t>(frame.size());
  return GetHeaderInfo(&av);
}

TEST_F(CaptureTest, HeaderInfoFindsTheSliceAndKeepsParameterSets) {
  spspps_info_set(SPSPPS_INFO{});
  std::vector<std::uint8_t> key = nal(0x67, 20);
  auto pps = nal(0x68, 3);
  auto idr = nal(0x65, 100);
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());
  // SPS 21 bytes with its header, PPS 4.
  EXPECT_EQ(header_of(key), 4 + 21 + 4 + 4 + 4);
  SPSPPS_INFO info = spspps_info_get();
  ASSERT_EQ(info.sps_len, 21u);
  ASSERT_EQ(info.pps_len, 4u);
  EXPECT_EQ(info.sps_data[0], 0x67);
  EXPECT_EQ(info.pps_data[0], 0x68);
  EXPECT_EQ(info.pps_data[3], 0x12);

  // A P-frame: offset 4, parameter sets kept as they were.
  EXPECT_EQ(header_of(nal(0x41, 50)), 4);
  EXPECT_EQ(spspps_info_get().sps_len, 21u);
  // No start code at all: the frame stays whole.
  EXPECT_EQ(header_of(std::vector<std::uint8_t>(40, 0xAB)), 0);
  // Tiny frames never read outside.
  EXPECT_EQ(header_of({0, 0, 0, 1}), 0);
  EXPECT_EQ(header_of({}), 0);
}

TEST_F(CaptureTest, OversizedParameterSetIsLeftOutAndLoggedOnce) {
  spspps_info_set(SPSPPS_INFO{});
  std::vector<std::uint8_t> key = nal(0x67, 140);
  auto pps = nal(0x68, 3);
  auto idr = nal(0x65, 10);
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());
  EXPECT_EQ(header_of(key), 4 + 141 + 4 + 4 + 4);
  EXPECT_EQ(header_of(key), 4 + 141 + 4 + 4 + 4);
  const SPSPPS_INFO info = spspps_info_get();
  EXPECT_EQ(info.sps_len, 0u);
  EXPECT_EQ(info.pps_len, 4u);
  const std::string nand = board.all_nand_logs();
  const size_t first = nand.find("parameter set longer than 128 bytes");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(nand.find("parameter set longer than 128 bytes", first + 1), std::string::npos);
}

TEST_F(CaptureTest, StarvationRule) {
  const struct {
    bool video;
    int err;
    int result;
    std::uint32_t reason;
    const char* line;
  } cases[] = {
      {true, EIO, 5, CLOSE_SDEIO, "EOUT0-4"},     {true, ENOENT, 2, CLOSE_CHECKSD, "EOUT0-5"},
      {true, ENODEV, 19, CLOSE_CHECKSD, "EOUT0-5"}, {true, EAGAIN, -1, CLOSE_TOOFAST, "return -1 >>"},
      {false, EIO, 5, CLOSE_SDEIO, "EOUT0-7"},    {false, ENOENT, 2, CLOSE_CHECKSD, "EOUT0-8"},
      {false, 0, -1, CLOSE_TOOFAST, "return -1 >>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.err));
    board.remove("/mnt/nand/System");
    board.mkdirs("/mnt/nand/System");
    closeapp_flag = 0;
    EXPECT_EQ(capture_starvation(c.video, 601, c.err, 30000), c.result);
    EXPECT_EQ(closeapp_flag.load(), c.reason);
    const std::string nand = board.all_nand_logs();
    EXPECT_NE(nand.find(c.line), std::string::npos) << nand;
    EXPECT_NE(nand.find(c.video ? "[s_f:601]EOUT0-3" : "[s_f:601]EOUT0-6"), std::string::npos) << nand;
    if (c.video) {
      EXPECT_NE(nand.find("BB_BUFFER_GetFreeNode NULL:30000"), std::string::npos);
    }
  }
}

}  // namespace
