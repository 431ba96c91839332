#include <gtest/gtest.h>

#include <algorithm>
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
      // A step back right before the counter wraps: the next stamp follows
      // one frame interval on, across the wrap.
      {{0xFFFFFFF0u, 0xFFFF0000u}, {0xFFFFFFF0u, 0x11}, 1, "EOUT0-2-2, 4294901760 (4294967280)"},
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
  EXPECT_EQ(audio_timestamp(sc, 10000), (high << 32) | 10000u);  // the first frame
  EXPECT_EQ(audio_timestamp(sc, 10128) & 0xFFFFFFFFu, 10128u);
  EXPECT_EQ(logs().find("EOUT0-1"), std::string::npos);
  EXPECT_EQ(audio_timestamp(sc, 10528), (high << 32) | 10528u);
  EXPECT_NE(logs().find("][400]EOUT0-1 10528\n"), std::string::npos) << logs();
  // A step back is the board clock set back, not a wrap of its counter: the
  // frame follows the last one by the stream's frame interval.
  EXPECT_EQ(audio_timestamp(sc, 10000), (high << 32) | (10528u + 128u));
  EXPECT_NE(logs().find("[GetAudioInterface:3]EOUT0-2-2, 10000 (10528)"), std::string::npos) << logs();
  // A wrap is one within the jump limit of 2^32, as for video.
  StreamClock w;
  stream_clock_start(w, 0xFFFFFF80u, clock.now_ms());
  const std::uint64_t w_high = w.high32;
  EXPECT_EQ(audio_timestamp(w, 0xFFFFFF80u), (w_high << 32) | 0xFFFFFF80u);
  EXPECT_EQ(audio_timestamp(w, 0x00000000u), (w_high + 1) << 32);
}

// The board clock set while recording, as capture's two streams meet it:
// pictures every 33 ms, sound every 128 ms, both stamped by the camera from
// the same clock. Every step is logged once per stream and taken out of all
// later stamps, and both streams take out the same amount, so that sound
// stays with its picture.
TEST_F(CaptureTest, AClockStepIsTakenOutOnceAndTheSameForBothStreams) {
  struct Step {
    const char* name;
    std::int64_t by_ms;    // the board clock set ahead (+) or back (-)
    std::uint64_t at_ms;   // when, into the run
    const char* line;
  } const steps[] = {
      {"30 minutes ahead, met by the pictures first", 30 * 60000, 10000, "EOUT0-2-4"},
      {"30 minutes back, met by the pictures first", -30 * 60000, 10000, "EOUT0-2-2"},
      {"30 minutes ahead, met by the sound first", 30 * 60000, 10100, "EOUT0-2-4"},
      {"20 seconds back, met by the sound first", -20000, 10100, "EOUT0-2-2"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    const std::uint64_t t0 = clock.now_ms();
    // The board clock t ms into the run; the camera stamps with its low word.
    const auto board_ms = [&](std::uint64_t t) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(t0 + t) + (t >= st.at_ms ? st.by_ms : 0));
    };
    ClockSteps shared;
    StreamClock v, a;
    stream_clock_start(v, static_cast<std::uint32_t>(board_ms(0)), t0, &shared);
    stream_clock_start(a, static_cast<std::uint32_t>(board_ms(5)), t0, &shared);
    // Pictures at 0, 33, 66 ... ms, sound at 5, 133, 261 ..., in time order.
    for (std::uint64_t vt = 0, at = 5; vt < 30000 || at < 30000;) {
      const bool picture = vt <= at;
      const std::uint64_t t = picture ? vt : at;
      clock.set_ms(board_ms(t));  // read when a step is met
      const auto camera = static_cast<std::uint32_t>(board_ms(t));
      const std::uint64_t stamp =
          picture ? video_timestamp(v, camera, &shared) : audio_timestamp(a, camera, &shared);
      // Every stamp is the moment it was taken on the clock as it was set
      // before the step: nothing jumps, and sound stays with its picture.
      ASSERT_EQ(stamp, t0 + t) << (picture ? "picture at " : "sound at ") << t;
      (picture ? vt : at) += picture ? 33 : 128;
    }
    clock.set_ms(t0);
    EXPECT_EQ(v.steps, 1u);
    EXPECT_EQ(a.steps, 1u);
    EXPECT_EQ(shared.count, 1u);
    // One line for each stream, whatever follows.
    const std::string sd = logs();
    size_t n = 0;
    for (size_t at = sd.find(st.line); at != std::string::npos; at = sd.find(st.line, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << sd;
    EXPECT_NE(sd.find(std::string("[GetVideoInterface:") + (st.by_ms > 0 ? "1]" : "4]") + st.line), std::string::npos)
        << sd;
    EXPECT_NE(sd.find("[GetAudioInterface:"), std::string::npos) << sd;
  }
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

// A full frame buffer is the recording side a whole buffer behind (a card
// that takes no writes for a while): frames are given back and counted, and
// whatever the capture thread's last error number was, no close reason is
// raised: what the card can do is for its writers to find. The buffer takes
// frames again from the first key frame that finds room (nothing stored
// refers to a frame given back); that frame is marked, and the gap is logged
// once, then.
TEST_F(CaptureTest, AFullBufferGivesFramesBackUntilAKeyFrameFindsRoom) {
  for (const int err : {EIO, ENOENT, ENODEV, EAGAIN, 0}) {
    SCOPED_TRACE(err);
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    board.remove("/mnt/nand/System");
    board.mkdirs("/mnt/nand/System");
    closeapp_flag = 0;
    // Room for four 1000-byte frames.
    BB_BUFFER_INST* buf = nullptr;
    ASSERT_EQ(BB_BUFFER_Create(&buf, 4 * (1008 + MEM_POOL_HEADER_SIZE) * 8, 1), 0);
    std::vector<std::uint8_t> frame(1000, 0x5A);
    CaptureGap gap;
    std::uint64_t t = 1'700'000'000'000ull;
    const auto store = [&](bool video, bool key) {
      const CaptureStore r = capture_store(buf, gap, frame.data(), 1000, t, video, key);
      t += video ? 33 : 0;
      return r;
    };
    ASSERT_EQ(store(true, true), CaptureStore::Stored);
    // The recording thread sits on the first frame (in a card write).
    BB_BUFFER* reading = BB_BUFFER_GetNextNode(buf, nullptr, 0);
    ASSERT_NE(reading, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(store(true, false), CaptureStore::Stored);
    const std::uint64_t first_given_back = t;
    errno = err;
    // 700 frames with no room: far past the 600 tries that once ended the run.
    for (int i = 0; i < 600; ++i) EXPECT_EQ(store(true, false), CaptureStore::GivenBack);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(store(false, false), CaptureStore::GivenBack);
    EXPECT_EQ(closeapp_flag.load(), 0u);
    EXPECT_EQ(logs().find("frame buffer full"), std::string::npos) << "logged before the gap ended";
    // The card takes writes again: the reader moves on and room comes free.
    // Neither sound nor a picture that refers to what was given back is
    // stored until a key frame is.
    for (BB_BUFFER* n = reading; n != nullptr; n = BB_BUFFER_GetNextNode(buf, n, 0)) reading = n;
    EXPECT_EQ(store(true, false), CaptureStore::GivenBack);
    EXPECT_EQ(store(false, false), CaptureStore::GivenBack);
    const std::uint64_t key_at = t;
    ASSERT_EQ(store(true, true), CaptureStore::Stored);
    ASSERT_EQ(store(false, false), CaptureStore::Stored);
    ASSERT_EQ(store(true, false), CaptureStore::Stored);
    BB_BUFFER* key = BB_BUFFER_GetNextNode(buf, reading, 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->FrameType, BB_FTYPE_I_FRAME);
    EXPECT_TRUE(key->bFollowsGap);
    BB_BUFFER* sound = BB_BUFFER_GetNextNode(buf, key, 0);
    ASSERT_NE(sound, nullptr);
    EXPECT_FALSE(sound->bFollowsGap);
    EXPECT_EQ(closeapp_flag.load(), 0u);
    const std::string sd = board.all_sd_logs();
    const std::string line = "[video_get:8] frame buffer full for " + std::to_string(key_at - first_given_back) +
                             " ms: 601 video and 101 audio frames given back\n";
    const size_t at = sd.find(line);
    EXPECT_NE(at, std::string::npos) << sd;
    EXPECT_EQ(sd.find("frame buffer full", at + line.size()), std::string::npos) << "logged more than once";
    EXPECT_FALSE(gap.open);
    BB_BUFFER_Delete(buf);
  }
}

TEST_F(CaptureTest, AnEmptyFrameIsSkipped) {
  BB_BUFFER_INST* buf = nullptr;
  ASSERT_EQ(BB_BUFFER_Create(&buf, 64000, 1), 0);
  CaptureGap gap;
  std::uint8_t byte = 0;
  for (int i = 0; i < 700; ++i) EXPECT_EQ(capture_store(buf, gap, &byte, 0, 1000 + i, i % 2 == 0, false), CaptureStore::Skipped);
  EXPECT_FALSE(gap.open);
  EXPECT_EQ(gap.video + gap.audio, 0u);
  EXPECT_EQ(closeapp_flag.load(), 0u);
  EXPECT_EQ(capture_store(buf, gap, &byte, 1, 2000, true, false), CaptureStore::Stored);
  BB_BUFFER_Delete(buf);
}

// A pool that cannot be had (38 MB for 15 s at 20 Mbit/s on a board without
// that much memory free) gives a shorter history, not a recorder that stores
// nothing; the shorter history is logged once.
unsigned long long g_pool_limit = 0;
int create_within_limit(BB_BUFFER_INST** out, unsigned bps, unsigned seconds) {
  if (static_cast<unsigned long long>(seconds) * (bps / 8) > g_pool_limit) return 3;
  return BB_BUFFER_Create(out, bps, seconds);
}

TEST_F(CaptureTest, AFrameBufferTooLargeForTheMemoryFallsBackToAShorterOne) {
  const unsigned bps = 20480u * 1000u + 24000u;  // ImageSetting 30
  const struct {
    unsigned long long limit;
    unsigned seconds;
    const char* line;  // NAND
  } cases[] = {
      {40'000'000, 15, nullptr},
      {30'000'000, 11, "frame buffer of 15 s (38445000 bytes) not available (3): 11 s (28193000 bytes)"},
      {12'900'000, 5, "not available (3): 5 s (12815000 bytes)"},
      {12'000'000, 0, "BB_BUFFER_Create failed: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    board.remove("/mnt/nand/System");
    board.mkdirs("/mnt/nand/System");
    g_pool_limit = c.limit;
    BB_BUFFER_INST* buf = nullptr;
    EXPECT_EQ(capture_buffer_create(&buf, bps, create_within_limit), c.seconds);
    EXPECT_EQ(buf != nullptr, c.seconds != 0);
    if (buf != nullptr) {
      EXPECT_EQ(buf->pPoolInst->unMemPoolSize, c.seconds * (bps / 8));
      BB_BUFFER_Delete(buf);
    }
    const std::string nand = board.all_nand_logs();
    if (c.line == nullptr) {
      EXPECT_EQ(nand.find("frame buffer"), std::string::npos) << nand;
    } else {
      const size_t at = nand.find(c.line);
      EXPECT_NE(at, std::string::npos) << nand;
      EXPECT_EQ(nand.find("video_init", nand.find('\n', at)), std::string::npos) << "more than one line: " << nand;
    }
  }
}

// --- pacing: when capture asks the camera -------------------------------------
//
// A simulated camera: frame n is stamped at its due moment n x period (whole
// milliseconds, as the camera's frame clock stamps) and handed over a delay
// later. Capture is modelled as the loop drives the pacing: sleep until the
// frame is expected, ask, and after a miss ask again a poll step later.

struct CameraRun {
  std::uint64_t asks = 0;        // questions to the camera, failed ones included
  std::uint64_t frames = 0;
  std::uint64_t most_late_us = 0;  // hand-over to taken, the worst frame
  std::uint64_t slept_us = 0;
};

constexpr std::uint64_t kBase = 1700000000000ull * 1000;  // board clock, us

// handover_us(n): the delay of frame n.
template <typename Delay>
CameraRun run_video(std::uint64_t period_us, unsigned n_frames, Delay handover_us, unsigned skip_learning) {
  CameraRun r;
  FramePacing p;
  p.period_us = period_us;
  std::uint64_t now = kBase;
  for (unsigned n = 0; n < n_frames; ++n) {
    const std::uint64_t stamp_us = kBase + n * period_us;
    const std::uint64_t stamp_ms = stamp_us / 1000;
    const std::uint64_t ready = stamp_us + handover_us(n);
    const std::uint64_t wait = frame_pacing_wait_us(p, now);
    now += wait;
    r.slept_us += wait;
    for (;;) {
      ++r.asks;
      if (now >= ready) break;
      frame_pacing_missed(p, now, kFrameLatePollUs);
      now += kFrameLatePollUs;
    }
    frame_pacing_delivered(p, stamp_ms, false);
    if (n >= skip_learning) {
      r.most_late_us = std::max(r.most_late_us, now - ready);
      ++r.frames;
    }
  }
  return r;
}

TEST(FramePacing, VideoIsAskedForWhenItIsHandedOverAndRarelyBefore) {
  const struct {
    const char* name;
    std::uint64_t period_us;
    std::uint64_t delay_us;  // every frame
    std::uint64_t key_delay_us;  // every 30th frame instead
  } cases[] = {
      {"30 fps, handed over 7 ms after its stamp", 33333, 7000, 7000},
      {"15 fps, 12 ms", 66666, 12000, 12000},
      {"30 fps, right at its stamp", 33333, 0, 0},
      {"30 fps, key frames 9 ms slower", 33333, 6000, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CameraRun r = run_video(c.period_us, 900,
                                  [&](unsigned n) { return n % 30 == 0 ? c.key_delay_us : c.delay_us; }, 30);
    // Asked at most a poll step and the stamps' resolution (1 ms) after it
    // was there, plus, after a slower key frame, what the expectation has
    // not yet crept back.
    EXPECT_LE(r.most_late_us, kFrameLatePollUs + 1000 + (c.key_delay_us - c.delay_us));
    // Every frame costs one question. A miss costs one more: it comes once
    // the expectation has crept back by what a poll step beyond the stamps'
    // resolution put on it, and once per slower key frame for each poll step
    // it is slower.
    const std::uint64_t creep_misses = r.frames * kFramePacingCreepUs / (kFrameLatePollUs - 1000) + 1;
    const std::uint64_t key_misses = (r.frames / 30 + 1) * ((c.key_delay_us - c.delay_us) / kFrameLatePollUs + 1);
    EXPECT_LE(r.asks, 900 + creep_misses + key_misses);
    // Polling every millisecond would have asked about period/1 ms times a frame.
    EXPECT_GT(r.slept_us, 900 * (c.period_us - 2000));
  }
}

TEST(FramePacing, ABacklogIsTakenWithoutWaiting) {
  FramePacing p;
  p.period_us = 33333;
  // Learned while keeping up: frames handed over 5 ms after their stamp.
  std::uint64_t now = kBase;
  for (unsigned n = 0; n < 60; ++n) {
    const std::uint64_t stamp_us = kBase + n * 33333;
    now += frame_pacing_wait_us(p, now);
    while (now < stamp_us + 5000) {
      frame_pacing_missed(p, now, kFrameLatePollUs);
      now += kFrameLatePollUs;
    }
    frame_pacing_delivered(p, stamp_us / 1000, false);
  }
  // Capture stalls for a second: the 30 frames waiting are asked for at once.
  now += 1000000;
  for (unsigned n = 60; n < 90; ++n) {
    EXPECT_EQ(frame_pacing_wait_us(p, now), 0u) << n;
    frame_pacing_delivered(p, (kBase + n * 33333) / 1000, false);
  }
}

TEST(FramePacing, NothingIsAwaitedBeforeItIsKnownOrAcrossAClockSet) {
  FramePacing p;
  p.period_us = 33333;
  EXPECT_EQ(frame_pacing_wait_us(p, kBase), 0u);  // nothing taken yet
  frame_pacing_delivered(p, kBase / 1000, false);
  EXPECT_EQ(frame_pacing_wait_us(p, kBase), 0u);  // the hand-over delay not seen yet
  frame_pacing_missed(p, kBase + 35000, 2000);
  ASSERT_TRUE(p.delay_known);
  EXPECT_EQ(p.delay_us, 35000u - 33333u + 2000u);
  frame_pacing_delivered(p, kBase / 1000 + 33, false);
  EXPECT_GT(frame_pacing_wait_us(p, kBase + 36000), 0u);
  // The board clock set an hour back or ahead: the stamps tell nothing.
  EXPECT_EQ(frame_pacing_wait_us(p, kBase - 3600000000ull), 0u);
  EXPECT_EQ(frame_pacing_wait_us(p, kBase + 3600000000ull), 0u);
  // Nor does a miss an hour later teach a delay.
  const std::uint64_t before = p.delay_us;
  frame_pacing_missed(p, kBase + 3600000000ull, 1000);
  EXPECT_EQ(p.delay_us, before);
}

TEST(FramePacing, AudioIsAskedForAtTheFirstPictureAfterItIsThere) {
  // Audio frames every 128 ms, stamped with the start of their samples and
  // handed over when the samples are complete (128 ms later), after the
  // encoder's look-ahead (none, or up to two frames) and 3 ms of encoding;
  // capture may ask only after each picture (30 a second).
  const std::uint64_t a_period = 128000, v_period = 33333;
  for (const std::uint64_t lookahead : {0ull, 128000ull, 256000ull}) {
    SCOPED_TRACE(lookahead);
    const std::uint64_t a_delay = a_period + lookahead + 3000;
    FramePacing p;
    std::uint64_t asks = 0, taken = 0, late_by_a_picture = 0;
    unsigned next = 0;
    for (std::uint64_t k = 0; k < 30 * 120; ++k) {  // two minutes of pictures
      const std::uint64_t now = kBase + k * v_period + 5000;
      // At most one audio frame after each picture, as the loop takes them.
      if (next > 0 && frame_pacing_wait_us(p, now) > 0) continue;
      const std::uint64_t stamp_us = kBase + next * a_period;
      ++asks;
      if (now < stamp_us + a_delay) {
        if (next > 0) frame_pacing_missed(p, now, 0);
        continue;
      }
      // Taken at the first picture after it was there, never a later one.
      if (now - (stamp_us + a_delay) >= v_period) ++late_by_a_picture;
      frame_pacing_delivered(p, stamp_us / 1000, true);
      ++next;
      ++taken;
    }
    EXPECT_GE(taken, 925u);  // 120 s of 128 ms frames, less the look-ahead
    EXPECT_EQ(late_by_a_picture, 0u);
    EXPECT_NEAR(static_cast<double>(p.period_us), 128000.0, 1000.0);
    // Asking after every picture would be 3600 questions, about four for
    // each frame; paced, about one, and one more now and then that finds
    // nothing.
    EXPECT_LE(asks, taken + taken / 4);
  }
}

}  // namespace

namespace {

// Capture sleeps until a batch of pictures is there: after a batch that took
// one, until the next is due and the rest of the batch after it; after one
// that took none (or before the pace is known), a whole batch.
TEST(CaptureBatch, SleepsUntilABatchOfPicturesIsThere) {
  FramePacing p;
  EXPECT_EQ(capture_batch_wait_us(p, 5'000'000, true), kCaptureBatchUs) << "pace unknown";
  p.period_us = 33333;
  p.last_stamp = 5000;
  p.have_last = true;
  p.delay_us = 20000;
  p.delay_known = true;
  // The next picture is due at 5000 ms + a period + its hand-over delay.
  const std::uint64_t due = 5'000'000 + 33333 + 20000;
  EXPECT_EQ(capture_batch_wait_us(p, 5'010'000, true), due - 5'010'000 + kCaptureBatchUs - 33333);
  EXPECT_EQ(capture_batch_wait_us(p, due + 1, true), kCaptureBatchUs - 33333) << "already due: the rest of the batch";
  EXPECT_EQ(capture_batch_wait_us(p, 5'010'000, false), kCaptureBatchUs) << "no picture last time";
}

}  // namespace

// The last file's sound at shutdown ends with its last picture (stamped at
// 1000 ms, 33 ms a picture: it ends at 1033), as the file before a boundary
// ends where the next one's first picture begins: each AAC frame (128 ms)
// that begins before that end is kept, the one reaching it is the last, one
// beginning at or after it belongs to no picture of the file.
TEST(SoundTail, EndsWithTheLastPicture) {
  struct Case {
    std::uint64_t ts;
    SoundTailTake take;
  };
  for (const Case c : {Case{800, SoundTailTake::Store}, Case{904, SoundTailTake::Store},
                       Case{905, SoundTailTake::StoreAndEnd}, Case{1032, SoundTailTake::StoreAndEnd},
                       Case{1033, SoundTailTake::End}, Case{1100, SoundTailTake::End}}) {
    EXPECT_EQ(sound_tail_take(c.ts, 1033, 128), c.take) << c.ts;
  }
}
