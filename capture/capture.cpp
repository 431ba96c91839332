#include "capture/capture.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "avlink/av_link.h"
#include "capture/frame_buffer.h"
#include "capture/motion.h"
#include "capture/motion_state.h"
#include "gsensor/sen3g_monitor.h"
#include "platform/clock.h"

std::atomic<int> Video_Serial_Start{-1};
std::atomic<int> Audio_Serial_Start{-1};
std::atomic<std::uint64_t> timestamp_high32{0};

namespace {

std::mutex g_spspps_mutex;
SPSPPS_INFO g_spspps{};
bool g_spspps_too_long_logged = false;

// Capture runs on the main thread only; this state is its own.
struct VideoStream {
  int SerialBook = -1;
  int SerialLock = -1;
  StreamClock clock;
  FramePacing pacing;
  // Milliseconds slept since the last picture, waiting for the next one.
  std::uint32_t no_picture_ms = 0;
};

struct AudioStream {
  int SerialBook = -1;
  int SerialLock = -1;
  StreamClock clock;
  FramePacing pacing;
};

std::uint64_t video_period_us(int frame_rate) {
  return frame_rate > 0 ? 1000000u / static_cast<std::uint64_t>(frame_rate) : 0;
}
VideoStream g_video;
AudioStream g_audio;
std::atomic<std::uint64_t> g_video_frames{0}, g_audio_frames{0}, g_video_skipped{0}, g_audio_skipped{0};
std::atomic<std::uint32_t> g_video_early{0}, g_audio_early{0};

// Counts the serials between the last delivered frame and this one.
void count_gap(int last, int serial, std::atomic<std::uint64_t>& skipped) {
  if (last >= 0 && serial > last + 1) skipped += static_cast<std::uint64_t>(serial - last - 1);
}

int captureV_stop_flag = 0;
int captureA_stop_flag = 0;

constexpr std::uint64_t kJump = 600000;  // ms: beyond this a step is not a frame interval
constexpr std::uint32_t kFrameInterval = 33;

void sleep_1ms() { platform::clock().sleep_ms(1); }

// Capture's own bound for one wait for a free node: the recording thread
// moving on (a node unpinned) ends it sooner.
constexpr std::uint64_t kFreeNodeWaitMs = 10;

// Waits for a free node of the frame's size. The node, or null when the
// close or power flag stopped the wait; *starved is set when the counter
// passed the limit (the starvation rule has then run and *result holds the
// step's result).
BB_BUFFER* node_for(bool video, unsigned size, int& counter, bool* starved, int* result) {
  *starved = false;
  platform::Clock& clk = platform::clock();
  for (;;) {
    echo_thre_set(ECHO_CAPTURE);
    BB_BUFFER* node = BB_BUFFER_GetFreeNode(g_pBufferInst, size);
    if (node != nullptr) return node;
    ++counter;
    if (counter > kCaptureStarvationLimit) {
      *starved = true;
      *result = capture_starvation(video, counter, errno, size);
      return nullptr;
    }
    // The oldest frame is the one the recording thread holds: space comes
    // free when it moves on. The counter counts milliseconds waited (at
    // least one a try), so the starvation rule keeps its time.
    const std::uint64_t from = clk.mono_ms();
    BB_BUFFER_WaitUnpinned(g_pBufferInst, kFreeNodeWaitMs);
    const std::uint64_t waited = clk.mono_ms() - from;
    if (waited > 1) counter += static_cast<int>(std::min<std::uint64_t>(waited, kFreeNodeWaitMs)) - 1;
    if (close_or_power_lost()) return nullptr;
  }
}

// A camera that answers but has had no picture for kNoPictureLimitMs has
// stopped as surely as one that went silent: the run ends with the same
// reason. The sleeps are counted, not the clock read: the wait is at least
// that long (every ask costs a round trip besides), and asking costs no
// more than it did.
bool no_picture_for_too_long(VideoStream& s, std::uint32_t slept_ms) {
  s.no_picture_ms += slept_ms;
  if (close_or_power_lost()) return true;
  if (s.no_picture_ms < kNoPictureLimitMs) return false;
  log_write(LogDest::NAND, "[%s:%d] no picture from av_server.out for %u ms\n", "GetVideoInterface", 5,
            static_cast<unsigned>(s.no_picture_ms));
  std::uint32_t expected = 0;
  closeapp_flag.compare_exchange_strong(expected, CLOSE_AVSERVER_ERR2);
  return true;
}

void recovered(int& counter) {
  if (counter > 0) {
    log_write(LogDest::NAND, "######[%s:%d]buffer_status not 0[stop_flag:%d][errno:%d]\n", "video_get", 1, counter,
              errno);
  }
  counter = 0;
}

}  // namespace

std::uint64_t frame_pacing_wait_us(const FramePacing& p, std::uint64_t now_us) {
  if (!p.have_last || !p.delay_known || p.period_us == 0) return 0;
  const std::uint64_t due = p.last_stamp * 1000u + p.period_us + p.delay_us;
  if (due <= now_us) return 0;
  const std::uint64_t wait = due - now_us;
  return wait <= kFramePacingTrustUs ? wait : 0;
}

void frame_pacing_missed(FramePacing& p, std::uint64_t now_us, std::uint64_t step_us) {
  p.missed = true;
  if (!p.have_last || p.period_us == 0) return;
  const std::uint64_t expected = p.last_stamp * 1000u + p.period_us;
  // Not there at now: its hand-over is later, at the next ask at the soonest.
  const std::uint64_t at_least = (now_us > expected ? now_us - expected : 0) + step_us;
  // Beyond that the clock was set: nothing to learn.
  if (at_least > kFramePacingTrustUs) return;
  if (!p.delay_known || p.delay_us < at_least) p.delay_us = at_least;
  p.delay_known = true;
}

void frame_pacing_delivered(FramePacing& p, std::uint64_t stamp_ms, bool measure_period) {
  if (measure_period && p.have_last && stamp_ms > p.last_stamp && stamp_ms - p.last_stamp <= 1000) {
    const std::uint64_t d = (stamp_ms - p.last_stamp) * 1000u;
    // Stamps in whole milliseconds: smoothed over a few frames.
    p.period_us = p.period_us == 0 ? d : (3 * p.period_us + d) / 4;
  }
  if (!p.missed && p.delay_known) p.delay_us -= std::min(p.delay_us, kFramePacingCreepUs);
  p.last_stamp = stamp_ms;
  p.have_last = true;
  p.missed = false;
}

SPSPPS_INFO spspps_info_get() {
  std::lock_guard<std::mutex> lock(g_spspps_mutex);
  return g_spspps;
}

void spspps_info_set(const SPSPPS_INFO& info) {
  std::lock_guard<std::mutex> lock(g_spspps_mutex);
  g_spspps = info;
}

std::uint32_t AV_GetTimeStamp() {
  const std::uint64_t now = platform::clock().now_ms();
  timestamp_high32 = now >> 32;
  return static_cast<std::uint32_t>(now);
}

void stream_clock_start(StreamClock& c, std::uint32_t ts, std::uint64_t now_ms) {
  c.high32 = now_ms >> 32;
  const std::uint32_t now_low = static_cast<std::uint32_t>(now_ms);
  // The server's counter has already wrapped while ours has not.
  if (ts < 60000 && now_low > 60000 && ts < now_low) ++c.high32;
  c.prev = ts;
  c.first = false;
}

std::uint64_t video_timestamp(StreamClock& c, std::uint32_t ts_in) {
  std::uint64_t ts = ts_in;
  const std::uint32_t d = static_cast<std::uint32_t>(ts_in - static_cast<std::uint32_t>(c.prev));
  if (ts >= c.prev) {
    if (ts - c.prev > kJump) {
      log_card("[%s:%d]EOUT0-2-4, %u (%llu)\n", "GetVideoInterface", 1, ts_in,
               static_cast<unsigned long long>(c.prev));
      ts = c.prev + kFrameInterval;
    }
  } else if (d < kJump) {
    ++c.high32;
    if (d > 300 && c.prev != 0) {
      log_card("[%s:%d][%llu]EOUT0-2-1, %u\n", "GetVideoInterface", 2, static_cast<unsigned long long>(d), ts_in);
    }
  } else {
    if (c.prev != 0) {
      log_card("[%s:%d][%llu]EOUT0-2-1, %u\n", "GetVideoInterface", 3, static_cast<unsigned long long>(d), ts_in);
    }
    log_card("[%s:%d]EOUT0-2-2, %u (%llu)\n", "GetVideoInterface", 4, ts_in,
             static_cast<unsigned long long>(c.prev));
    if (c.prev < 0xFFFFFFDEull) {
      ts = c.prev + kFrameInterval;
    } else {
      ts = (c.prev + 34) & 0xFFFFFFFFull;
      ++c.high32;
    }
  }
  c.prev = ts;
  return (c.high32 << 32) | ts;
}

std::uint64_t audio_timestamp(StreamClock& c, std::uint32_t ts_in) {
  const std::uint64_t ts = ts_in;
  if (ts < c.prev) ++c.high32;
  if (c.prev != 0 && c.prev <= 0xFFFFFED3ull && ts > c.prev + 300) {
    log_card("[%s:%d][%llu]EOUT0-1 %u\n", "GetAudioInterface", 1, static_cast<unsigned long long>(ts - c.prev),
             ts_in);
  }
  c.prev = ts;
  return (c.high32 << 32) | ts;
}

std::uint8_t GetHeaderInfo(AV_DATA* data) {
  if (data == nullptr || data->ptr == nullptr) return 0;
  const std::uint8_t* p = data->ptr;
  // Offsets are 8-bit: everything before the first slice lies in the first
  // 255 bytes, and nothing is read beyond the frame.
  const std::uint32_t limit = data->size < 256 ? data->size : 256;
  int sps_start = -1, pps_start = -1, sps_len = -1, pps_len = -1, last_type = -1;
  std::uint8_t slice = 0;
  for (std::uint32_t i = 4; i < limit; ++i) {
    if (p[i - 4] != 0 || p[i - 3] != 0 || p[i - 2] != 0 || p[i - 1] != 1) continue;
    const int t = p[i] & 0x1F;
    last_type = t;
    const int at = static_cast<int>(i);
    if (t == 7) {
      sps_start = at;
    } else if (t == 8) {
      if (sps_start >= 0) sps_len = at - sps_start - 4;
      pps_start = at;
    } else if (t == 1 || t == 5) {
      slice = static_cast<std::uint8_t>(i);
      if (pps_start >= 0 && pps_len < 0) pps_len = at - pps_start - 4;
      break;
    } else if (pps_start >= 0 && pps_len < 0) {
      pps_len = at - pps_start - 4;
    }
  }
  if (last_type == 5 && (sps_start >= 0 || pps_start >= 0)) {
    SPSPPS_INFO info = spspps_info_get();
    bool too_long = false;
    if (sps_start >= 0 && sps_len >= 0) {
      if (static_cast<std::size_t>(sps_len) <= sizeof info.sps_data) {
        std::memcpy(info.sps_data, p + sps_start, static_cast<std::size_t>(sps_len));
        info.sps_len = static_cast<std::uint32_t>(sps_len);
      } else {
        too_long = true;
      }
    }
    if (pps_start >= 0 && pps_len >= 0) {
      if (static_cast<std::size_t>(pps_len) <= sizeof info.pps_data) {
        std::memcpy(info.pps_data, p + pps_start, static_cast<std::size_t>(pps_len));
        info.pps_len = static_cast<std::uint32_t>(pps_len);
      } else {
        too_long = true;
      }
    }
    if (too_long && !g_spspps_too_long_logged) {
      g_spspps_too_long_logged = true;
      log_write(LogDest::NAND, "[%s:%d] parameter set longer than 128 bytes left out (sps %d, pps %d)\n", __func__, 1,
                sps_len, pps_len);
    }
    spspps_info_set(info);
  }
  return slice;
}

void WaitVideoStart() {
  AV_DATA av{};
  const int ret = GetAVData(AV_OP_CUR_VIDEO, -1, &av);
  if (ret == 0 && Audio_Serial_Start.load() == 1) {
    Video_Serial_Start = static_cast<int>(av.serial) - 30;
  } else {
    Video_Serial_Start = -1;
  }
}

int GetVideoInterface(unsigned long* pAddr, int* pSize, int* IsKey, unsigned long long* ptime, int IsClean) {
  VideoStream& s = g_video;
  if (IsClean) {
    if (s.SerialLock >= 0) {
      AV_DATA av{};
      GetAVData(AV_OP_UNLOCK_VIDEO, s.SerialLock, &av);
    }
    s = VideoStream{};
    return 0;
  }
  AV_DATA av{};
  if (s.SerialBook < 0) {
    if (Video_Serial_Start.load() < 0) {
      WaitVideoStart();
      s.SerialBook = Video_Serial_Start.load();
    } else {
      AV_DATA vol{};
      if (GetAVData(AV_OP_GET_VIDEO_HEADER, -1, &vol) != 0 || GetAVData(AV_OP_NOP, -1, &vol) != 0) {
        std::printf("%s: error: Error on Get Vol data\n", "GetVideoInterface");
        return -1;
      }
    }
  }
  platform::Clock& clk = platform::clock();
  s.pacing.period_us = video_period_us(main_bb.encoder.frame_rate);
  // Until the next picture is due the camera has nothing to give: one sleep
  // to then, and only a picture that is late is asked for again, in short
  // steps.
  if (const std::uint64_t wait = frame_pacing_wait_us(s.pacing, clk.now_us()); wait > 0) clk.sleep_us(wait);
  for (;;) {
    const int ret = s.SerialBook >= 0 ? GetAVData(AV_OP_LOCK_VIDEO, s.SerialBook, &av) : RET_INVALID_PRM;
    if (ret == RET_NO_VALID_DATA) {
      ++g_video_early;
      frame_pacing_missed(s.pacing, clk.now_us(), kFrameLatePollUs);
      clk.sleep_us(kFrameLatePollUs);
      if (no_picture_for_too_long(s, static_cast<std::uint32_t>(kFrameLatePollUs / 1000))) return -1;
      continue;
    }
    if (ret != 0) {
      // Overwritten, refused or never booked: start again at the newest frame.
      s.pacing = FramePacing{};
      WaitVideoStart();
      AV_DATA cur{};
      if (GetAVData(AV_OP_CUR_VIDEO, -1, &cur) != 0) {
        sleep_1ms();
        if (no_picture_for_too_long(s, 1)) return -1;
        continue;
      }
      s.SerialBook = static_cast<int>(cur.serial);
      continue;
    }
    const bool key = av.flags == 1;
    if (s.clock.first && !key) {
      std::printf("!!!!!!!!!!!!!!!!!!!!!!! is not first I-Frame!!!!!!!!!!!!\n");
      GetAVData(AV_OP_UNLOCK_VIDEO, s.SerialBook, &av);
      ++s.SerialBook;
      continue;
    }
    const std::uint8_t h = GetHeaderInfo(&av);
    *pAddr = reinterpret_cast<unsigned long>(av.ptr + h);
    *pSize = static_cast<int>(av.size - h);
    *IsKey = key ? 1 : 0;
    if (s.clock.first) {
      AV_GetTimeStamp();
      stream_clock_start(s.clock, av.timestamp, platform::clock().now_ms());
      if (aud_enable.load() == 1) {
        Audio_Serial_Start = av.ref_serial[3] + 1;
        std::printf("Audio_Serial_Start = %d\n", Audio_Serial_Start.load());
      }
    }
    *ptime = video_timestamp(s.clock, av.timestamp);
    frame_pacing_delivered(s.pacing, *ptime, false);
    s.no_picture_ms = 0;
    count_gap(s.SerialLock, s.SerialBook, g_video_skipped);
    ++g_video_frames;
    if (s.SerialLock >= 0) {
      AV_DATA old{};
      GetAVData(AV_OP_UNLOCK_VIDEO, s.SerialLock, &old);
    }
    s.SerialLock = s.SerialBook;
    ++s.SerialBook;
    return 0;
  }
}

int GetAudioInterface(unsigned long* pAddr, int* pSize, unsigned long long* ptime, int IsClean) {
  AudioStream& s = g_audio;
  if (IsClean) {
    if (s.SerialLock >= 0) {
      AV_DATA av{};
      GetAVData(AV_OP_UNLOCK_AUDIO, s.SerialLock, &av);
    }
    s = AudioStream{};
    return 0;
  }
  AV_DATA av{};
  platform::Clock& clk = platform::clock();
  if (s.SerialBook < 0) {
    if (GetAVData(AV_OP_CUR_AUDIO, -1, &av) != 0) return -1;
    std::fprintf(stderr, "Audio_Serial_Start = %d ", static_cast<int>(av.serial));
    s.SerialBook = static_cast<int>(av.serial);
    Audio_Serial_Start = 1;
  } else if (frame_pacing_wait_us(s.pacing, clk.now_us()) > 0) {
    // The next audio frame is not due yet: nothing new, and no question to
    // the camera. The loop asks again after its next picture.
    return -1;
  }
  for (;;) {
    if (GetAVData(AV_OP_LOCK_AUDIO, s.SerialBook, &av) != 0) {
      AV_DATA cur{};
      if (GetAVData(AV_OP_CUR_AUDIO, -1, &cur) != 0) return -1;
      if (cur.serial < static_cast<std::uint32_t>(s.SerialBook)) {
        // Nothing new yet: asked again after the next picture.
        ++g_audio_early;
        frame_pacing_missed(s.pacing, clk.now_us(), 0);
        return -1;
      }
      s.SerialBook = static_cast<int>(cur.serial);  // the frames in between are lost
      continue;
    }
    *pAddr = reinterpret_cast<unsigned long>(av.ptr);
    *pSize = static_cast<int>(av.size);
    if (s.clock.first) {
      AV_GetTimeStamp();
      stream_clock_start(s.clock, av.timestamp, platform::clock().now_ms());
      *ptime = (s.clock.high32 << 32) | av.timestamp;
    } else {
      *ptime = audio_timestamp(s.clock, av.timestamp);
    }
    frame_pacing_delivered(s.pacing, *ptime, true);
    count_gap(s.SerialLock, s.SerialBook, g_audio_skipped);
    ++g_audio_frames;
    if (s.SerialLock >= 0) {
      AV_DATA old{};
      GetAVData(AV_OP_UNLOCK_AUDIO, s.SerialLock, &old);
    }
    s.SerialLock = s.SerialBook;
    ++s.SerialBook;
    return 0;
  }
}

int capture_starvation(bool video, int counter, int err, unsigned size) {
  if (video) {
    log_write(LogDest::NAND, "<< [%s:%d] BB_BUFFER_GetFreeNode NULL:%d >>\n", "video_get", 2, static_cast<int>(size));
    log_write(LogDest::NAND, "[%s:%d][s_f:%d]EOUT0-3\n", "video_get", 3, counter);
  } else {
    log_write(LogDest::NAND, "[%s:%d][s_f:%d]EOUT0-6\n", "video_get", 4, counter);
  }
  if (err == EIO) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-%d\n", "video_get", 5, video ? 4 : 7);
    closeapp_flag = CLOSE_SDEIO;
    return EIO;
  }
  if (err == ENOENT || err == ENODEV) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-%d\n", "video_get", 6, video ? 5 : 8);
    closeapp_flag = CLOSE_CHECKSD;
    return err;
  }
  log_write(LogDest::NAND, "<< [%s:%d] return -1 >>\n", "video_get", 7);
  closeapp_flag = CLOSE_TOOFAST;
  return -1;
}

int video_init(MainBB* bb) {
  {
    std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
    mod_status_flag = 0;
  }
  stream_encoder& e = bb->encoder;
  e.gop_size = e.frame_rate;
  e.encode_mode = 2;
  e.preview_enable = 0;
  e.fmo_enable = 0;
  e.fmo_type = 0;
  e.fmo_slice_num = 8;
  e.rc_intra_qp = -1;
  e.quant_param = 20;

  BBConfig& cfg = bb->bb_config;
  SetBrightControl(cfg.brightness);
  SetStreamFramerate(0, e.frame_rate * 1000);
  SetOSDEnable(3);
  SetTStamp(cfg.no_overlay_text == 1 ? 0 : 1);
  if (Gps_enable.load() == 0) cfg.speed_type = 2;
  SetSpeedType(static_cast<unsigned char>(cfg.speed_type));
  if (cfg.userString[0] != '\0') SetOsdUserStr(cfg.userString, sizeof cfg.userString);
  SetAvOsdTextEnable(1);
  SetOsdLive(0);
  SetOsdVoice(aud_enable.load() == 1 ? 0 : 1);

  motion_init(bb);

  const unsigned bps = static_cast<unsigned>(e.bit_rate) * 1000u + 24000u;
  const int rc = BB_BUFFER_Create(&g_pBufferInst, bps, 15);
  if (rc != 0) log_write(LogDest::NAND, "[%s:%d] BB_BUFFER_Create failed: %d\n", __func__, 1, rc);
  captureV_stop_flag = 0;
  captureA_stop_flag = 0;

  sen_3g_init(bb);
  if (const int rc = pthread_create(&bb->motion_thread, nullptr, motion_main, nullptr); rc != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-0\n", __func__, 2);
    errno = rc;
    std::perror("pthread_create : motion_main");
  }
  return 0;
}

int video_get(MainBB* /*bb*/) {
  unsigned long addr = 0;
  int size = 0, key = 0;
  unsigned long long ts = 0;
  if (GetVideoInterface(&addr, &size, &key, &ts, 0) == 0) {
    bool starved = false;
    int result = 0;
    BB_BUFFER* node = node_for(true, static_cast<unsigned>(size), captureV_stop_flag, &starved, &result);
    if (starved) return result;
    if (node != nullptr) {
      recovered(captureV_stop_flag);
      if (BB_BUFFER_PutNode(g_pBufferInst, node, reinterpret_cast<char*>(addr), static_cast<unsigned>(size), ts,
                            BB_STYPE_VIDEO, key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME) == 0) {
        recording_wake();
      }
    }
  }
  if (aud_enable.load() == 1 && GetAudioInterface(&addr, &size, &ts, 0) == 0) {
    bool starved = false;
    int result = 0;
    BB_BUFFER* node = node_for(false, static_cast<unsigned>(size), captureA_stop_flag, &starved, &result);
    if (starved) return result;
    if (node == nullptr) return 0;
    recovered(captureA_stop_flag);
    if (BB_BUFFER_PutNode(g_pBufferInst, node, reinterpret_cast<char*>(addr), static_cast<unsigned>(size), ts,
                          BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED) == 0) {
      recording_wake();
    }
  }
  return 0;
}

CaptureStats capture_stats() {
  return {g_video_frames.load(), g_audio_frames.load(), g_video_skipped.load(), g_audio_skipped.load(),
          g_video_early.load(), g_audio_early.load()};
}

namespace {
std::atomic<bool> g_capture_ended{false};
platform::Wakeup g_capture_ended_wakeup;
}  // namespace

void capture_sound_tail() {
  platform::Clock& clk = platform::clock();
  if (aud_enable.load() == 1 && g_pBufferInst != nullptr && !g_video.clock.first) {
    const std::uint64_t last_picture = g_video.pacing.last_stamp;
    const std::uint64_t from = clk.mono_ms();
    while (clk.mono_ms() - from < kCaptureSoundTailMs && !av_link_lost()) {
      unsigned long addr = 0;
      int size = 0;
      unsigned long long ts = 0;
      if (GetAudioInterface(&addr, &size, &ts, 0) != 0) {
        // Not there yet: asleep until it is due, or a short step when late.
        const std::uint64_t wait = frame_pacing_wait_us(g_audio.pacing, clk.now_us());
        clk.sleep_us(wait > 0 ? wait : kFrameLatePollUs);
        continue;
      }
      // No waiting for room now: a full buffer keeps what it has.
      BB_BUFFER* node = BB_BUFFER_GetFreeNode(g_pBufferInst, static_cast<unsigned>(size));
      if (node == nullptr) break;
      if (BB_BUFFER_PutNode(g_pBufferInst, node, reinterpret_cast<char*>(addr), static_cast<unsigned>(size), ts,
                            BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED) == 0) {
        recording_wake();
      }
      if (ts >= last_picture) break;
    }
  }
  capture_end();
}

void capture_end() {
  if (!g_capture_ended.exchange(true)) g_capture_ended_wakeup.give();
  recording_wake();
}

bool capture_wait_ended(std::uint32_t ms) {
  platform::Clock& clk = platform::clock();
  const std::uint64_t from = clk.mono_ms();
  while (!g_capture_ended.load()) {
    const std::uint64_t waited = clk.mono_ms() - from;
    if (waited >= ms) return false;
    clk.wait_us(g_capture_ended_wakeup, (ms - waited) * 1000);
  }
  return true;
}

int video_close(MainBB* /*bb*/) {
  unsigned long addr = 0;
  int size = 0, key = 0;
  unsigned long long ts = 0;
  GetVideoInterface(&addr, &size, &key, &ts, 1);
  GetAudioInterface(&addr, &size, &ts, 1);
  BB_BUFFER_Delete(g_pBufferInst);
  g_pBufferInst = nullptr;
  return -1;
}
