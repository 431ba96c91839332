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

// Negative means no start serial is chosen; WaitVideoStart sets it.
std::atomic<int> Video_Serial_Start{-1};
std::atomic<int> Audio_Serial_Start{-1};
std::atomic<std::uint64_t> timestamp_high32{0};

namespace {

// Guards g_spspps, which the recording thread also reads. The logged flag below is outside the
// lock because GetHeaderInfo alone touches it.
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
// The last batch took a picture: the next is timed by the pictures' pace.
bool g_took_video = false;
AudioStream g_audio;
ClockSteps g_clock_steps;
std::atomic<std::uint64_t> g_video_frames{0}, g_audio_frames{0}, g_video_skipped{0}, g_audio_skipped{0};
std::atomic<std::uint32_t> g_video_early{0}, g_audio_early{0};

// Counts the serials between the last delivered frame and this one.
void count_gap(int last, int serial, std::atomic<std::uint64_t>& skipped) {
  // A last serial of -1 means no frame was delivered before, so nothing is counted. After 10,
  // serial 14 adds 3 for the lost 11, 12 and 13.
  if (last >= 0 && serial > last + 1) skipped += static_cast<std::uint64_t>(serial - last - 1);
}

CaptureGap g_gap;
std::atomic<std::uint64_t> g_video_given_back{0}, g_audio_given_back{0};

// A frame interval until the stream's own has been seen: a picture at 30
// frames a second, an AAC frame of 1024 samples at 8 kHz.
constexpr std::uint32_t kFrameInterval = 33;
constexpr std::uint32_t kAudioFrameInterval = 128;
constexpr std::uint32_t kFrameGapMs = 300;

void sleep_1ms() { platform::clock().sleep_ms(1); }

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

}  // namespace

std::uint64_t frame_pacing_wait_us(const FramePacing& p, std::uint64_t now_us) {
  if (!p.have_last || !p.delay_known || p.period_us == 0) return 0;
  // A last stamp of 1000 ms, a period of 33333 and a delay of 5000 make the next frame due at
  // 1038333; asked at 1030000, the wait is 8333.
  const std::uint64_t due = p.last_stamp * 1000u + p.period_us + p.delay_us;
  if (due <= now_us) return 0;
  const std::uint64_t wait = due - now_us;
  return wait <= kFramePacingTrustUs ? wait : 0;
}

void frame_pacing_missed(FramePacing& p, std::uint64_t now_us, std::uint64_t step_us) {
  // Set before the early return, so that frame_pacing_delivered does not shorten the delay for a
  // late frame even while the period is unknown.
  p.missed = true;
  if (!p.have_last || p.period_us == 0) return;
  // With a stamp of 1000 ms and a period of 33333 the frame is expected at 1033333. A miss at
  // 1036000 with a 2000 step shows the delay is at least 4667.
  const std::uint64_t expected = p.last_stamp * 1000u + p.period_us;
  // Not there at now: its hand-over is later, at the next ask at the soonest.
  const std::uint64_t at_least = (now_us > expected ? now_us - expected : 0) + step_us;
  // Beyond that the clock was set: nothing to learn.
  if (at_least > kFramePacingTrustUs) return;
  // A miss gives a lower bound, so it can raise a known delay but not reduce it; reducing is left
  // to the creep in frame_pacing_delivered.
  if (!p.delay_known || p.delay_us < at_least) p.delay_us = at_least;
  p.delay_known = true;
}

void frame_pacing_delivered(FramePacing& p, std::uint64_t stamp_ms, bool measure_period) {
  // A stamp that repeats, runs backwards or leaps by more than a second says nothing about the
  // period, so the old one is kept.
  if (measure_period && p.have_last && stamp_ms > p.last_stamp && stamp_ms - p.last_stamp <= 1000) {
    // The old period weighs three quarters: 40000 followed by a 44 ms step becomes 41000.
    const std::uint64_t d = (stamp_ms - p.last_stamp) * 1000u;
    // Stamps in whole milliseconds: smoothed over a few frames.
    p.period_us = p.period_us == 0 ? d : (3 * p.period_us + d) / 4;
  }
  // The min stops the unsigned delay at 0 instead of letting it wrap round to a huge value.
  if (!p.missed && p.delay_known) p.delay_us -= std::min(p.delay_us, kFramePacingCreepUs);
  p.last_stamp = stamp_ms;
  p.have_last = true;
  p.missed = false;
}

// Returns a copy made under the lock, so a reader cannot see an SPS from one frame with a length
// from another.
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

void stream_clock_start(StreamClock& c, std::uint32_t ts, std::uint64_t now_ms, const ClockSteps* steps) {
  c.high32 = now_ms >> 32;
  const std::uint32_t now_low = static_cast<std::uint32_t>(now_ms);
  // The server's counter has already wrapped while ours has not.
  if (ts < 60000 && now_low > 60000 && ts < now_low) ++c.high32;
  c.prev = ts;
  c.first = false;
  c.correction = steps != nullptr ? steps->correction : 0;
  c.steps = steps != nullptr ? steps->count : 0;
  c.last = 0;
  c.interval = 0;
}

namespace {

// The 64-bit value of a low word that lies nearest to a 64-bit time.
std::uint64_t nearest_with_low(std::uint32_t low, std::uint64_t near) {
  const std::uint64_t here = (near & ~0xFFFFFFFFull) | low;
  std::uint64_t best = here;
  std::uint64_t best_d = here > near ? here - near : near - here;
  for (const std::int64_t k : {-1, 1}) {
    if (k < 0 && here < (1ull << 32)) continue;
    const std::uint64_t c = k < 0 ? here - (1ull << 32) : here + (1ull << 32);
    const std::uint64_t d = c > near ? c - near : near - c;
    if (d < best_d) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

// Two measurements of one step that differ by less than this are the same
// step (each stream measures it against its own frame interval).
constexpr std::int64_t kStepAgreeMs = 1000;

// The camera's stamp ts_in lies a step away from the stream's last one: the
// correction from now on, so that this frame follows the last one handed on
// by one frame interval. The camera's high word is taken afresh from the
// board clock (the step may have crossed a wrap of the low word).
void take_step_out(StreamClock& c, std::uint32_t ts_in, std::uint32_t default_interval, ClockSteps* steps) {
  const std::uint64_t camera = nearest_with_low(ts_in, platform::clock().now_ms());
  c.high32 = camera >> 32;
  const std::uint64_t follows = c.last + (c.interval != 0 ? c.interval : default_interval);
  const std::int64_t own = static_cast<std::int64_t>(follows) - static_cast<std::int64_t>(camera);
  if (steps != nullptr && steps->count > c.steps) {
    // The other stream met this step first: the same correction keeps the
    // two together, unless it would put this frame before the last one.
    const std::int64_t d = steps->correction - own;
    const std::int64_t shared_stamp = static_cast<std::int64_t>(camera) + steps->correction;
    if (d < kStepAgreeMs && d > -kStepAgreeMs && shared_stamp > static_cast<std::int64_t>(c.last)) {
      c.correction = steps->correction;
      c.steps = steps->count;
      return;
    }
  }
  c.correction = own;
  ++c.steps;
  if (steps != nullptr) {
    if (steps->count < c.steps) steps->count = c.steps;
    c.steps = steps->count;
    steps->correction = own;
  }
}

std::uint64_t corrected(const StreamClock& c) {
  const std::int64_t t = static_cast<std::int64_t>(stream_camera_ms(c)) + c.correction;
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// The rules both streams share. True when ts_in was a step of the board
// clock (then logged by the caller and taken out).
bool extend(StreamClock& c, std::uint32_t ts_in, std::uint32_t* d_out) {
  const std::uint32_t d = ts_in - static_cast<std::uint32_t>(c.prev);
  *d_out = d;
  if (d > kClockJumpMs) return true;
  if (ts_in < c.prev) ++c.high32;  // the camera's counter wrapped
  // A frame interval; a gap (frames lost, reported above 300 ms) says
  // nothing of it.
  if (d > 0 && d <= kFrameGapMs) c.interval = d;
  c.prev = ts_in;
  return false;
}

}  // namespace

std::uint64_t video_timestamp(StreamClock& c, std::uint32_t ts_in, ClockSteps* steps) {
  const std::uint64_t prev = c.prev;
  std::uint32_t d = 0;
  if (!extend(c, ts_in, &d)) {
    if (ts_in < prev && d > kFrameGapMs && prev != 0) {
      log_card("[%s:%d][%llu]EOUT0-2-1, %u\n", "GetVideoInterface", 2, static_cast<unsigned long long>(d), ts_in);
    }
  } else {
    if (ts_in >= prev) {
      log_card("[%s:%d]EOUT0-2-4, %u (%llu)\n", "GetVideoInterface", 1, ts_in, static_cast<unsigned long long>(prev));
    } else {
      log_card("[%s:%d]EOUT0-2-2, %u (%llu)\n", "GetVideoInterface", 4, ts_in, static_cast<unsigned long long>(prev));
    }
    take_step_out(c, ts_in, kFrameInterval, steps);
    c.prev = ts_in;
  }
  c.last = corrected(c);
  return c.last;
}

std::uint64_t audio_timestamp(StreamClock& c, std::uint32_t ts_in, ClockSteps* steps) {
  const std::uint64_t prev = c.prev;
  std::uint32_t d = 0;
  if (!extend(c, ts_in, &d)) {
    if (prev != 0 && ts_in > prev && d > kFrameGapMs) {
      log_card("[%s:%d][%llu]EOUT0-1 %u\n", "GetAudioInterface", 1, static_cast<unsigned long long>(d), ts_in);
    }
  } else {
    if (ts_in >= prev) {
      log_card("[%s:%d]EOUT0-2-4, %u (%llu)\n", "GetAudioInterface", 2, ts_in, static_cast<unsigned long long>(prev));
    } else {
      log_card("[%s:%d]EOUT0-2-2, %u (%llu)\n", "GetAudioInterface", 3, ts_in, static_cast<unsigned long long>(prev));
    }
    take_step_out(c, ts_in, kAudioFrameInterval, steps);
    c.prev = ts_in;
  }
  c.last = corrected(c);
  return c.last;
}

// Looks for 00 00 00 01 start codes and returns the offset of the byte after the one before the
// first slice, so the caller skips the parameter sets and that start code. With no slice in the
// range it returns 0 and the frame is passed on whole.
std::uint8_t GetHeaderInfo(AV_DATA* data) {
  if (data == nullptr || data->ptr == nullptr) return 0;
  const std::uint8_t* p = data->ptr;
  // Offsets are 8-bit: everything before the first slice lies in the first
  // 255 bytes, and nothing is read beyond the frame.
  const std::uint32_t limit = data->size < 256 ? data->size : 256;
  int sps_start = -1, pps_start = -1, sps_len = -1, pps_len = -1, last_type = -1;
  std::uint8_t slice = 0;
  // Starting at 4 keeps the four-byte look back inside the frame; a frame under five bytes skips
  // the loop.
  for (std::uint32_t i = 4; i < limit; ++i) {
    if (p[i - 4] != 0 || p[i - 3] != 0 || p[i - 2] != 0 || p[i - 1] != 1) continue;
    // The low five bits are the H.264 NAL unit type: 7 is an SPS, 8 a PPS, 5 a slice of an IDR
    // picture and 1 a slice of another picture.
    const int t = p[i] & 0x1F;
    last_type = t;
    const int at = static_cast<int>(i);
    if (t == 7) {
      sps_start = at;
    } else if (t == 8) {
      // The 4 removes the next start code: an SPS at offset 4 followed by a PPS at 20 is 12 bytes
      // long.
      if (sps_start >= 0) sps_len = at - sps_start - 4;
      pps_start = at;
    } else if (t == 1 || t == 5) {
      slice = static_cast<std::uint8_t>(i);
      if (pps_start >= 0 && pps_len < 0) pps_len = at - pps_start - 4;
      break;
    } else if (pps_start >= 0 && pps_len < 0) {
      // Another unit between the PPS and the slice ends the PPS here; the pps_len test then keeps
      // the slice from measuring it again.
      pps_len = at - pps_start - 4;
    }
  }
  if (last_type == 5 && (sps_start >= 0 || pps_start >= 0)) {
    // Starts from the stored sets, so one that this frame lacks, or that is too long, keeps its
    // earlier value.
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

// Makes a single query and does not block. Audio_Serial_Start is exactly 1 once GetAudioInterface
// has booked its first frame; the start is then set 30 pictures before the newest, otherwise to
// -1.
void WaitVideoStart() {
  AV_DATA av{};
  const int ret = GetAVData(AV_OP_CUR_VIDEO, -1, &av);
  if (ret == 0 && Audio_Serial_Start.load() == 1) {
    Video_Serial_Start = static_cast<int>(av.serial) - 30;
  } else {
    Video_Serial_Start = -1;
  }
}

namespace {

// The next picture is not due yet, or not handed over yet: asked for again
// in the next batch.
constexpr int kNotThereYet = 1;

// The next picture of the camera, as GetVideoInterface gives it. wait:
// asleep until it is due, and a late one asked for again in short steps;
// otherwise kNotThereYet at once when it is not due or not there.
int video_take(unsigned long* pAddr, int* pSize, int* IsKey, unsigned long long* ptime, bool wait) {
  VideoStream& s = g_video;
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
  if (const std::uint64_t due_in = frame_pacing_wait_us(s.pacing, clk.now_us()); due_in > 0) {
    if (!wait) return kNotThereYet;
    clk.sleep_us(due_in);
  }
  for (;;) {
    const int ret = s.SerialBook >= 0 ? GetAVData(AV_OP_LOCK_VIDEO, s.SerialBook, &av) : RET_INVALID_PRM;
    if (ret == RET_NO_VALID_DATA) {
      ++g_video_early;
      if (!wait) {
        // Taken in the next batch: when that is, is the batch's business.
        frame_pacing_missed(s.pacing, clk.now_us(), 0);
        return kNotThereYet;
      }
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
      stream_clock_start(s.clock, av.timestamp, platform::clock().now_ms(), &g_clock_steps);
      if (aud_enable.load() == 1) {
        Audio_Serial_Start = av.ref_serial[3] + 1;
        std::printf("Audio_Serial_Start = %d\n", Audio_Serial_Start.load());
      }
    }
    *ptime = video_timestamp(s.clock, av.timestamp, &g_clock_steps);
    // Paced on the camera's own stamps: they and the board clock step together.
    frame_pacing_delivered(s.pacing, stream_camera_ms(s.clock), false);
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

}  // namespace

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
  return video_take(pAddr, pSize, IsKey, ptime, true);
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
      stream_clock_start(s.clock, av.timestamp, platform::clock().now_ms(), &g_clock_steps);
    }
    *ptime = audio_timestamp(s.clock, av.timestamp, &g_clock_steps);
    frame_pacing_delivered(s.pacing, stream_camera_ms(s.clock), true);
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

CaptureStore capture_store(BB_BUFFER_INST* buf, CaptureGap& gap, const std::uint8_t* data, unsigned size,
                           std::uint64_t stamp, bool video, bool key) {
  echo_thre_set(ECHO_CAPTURE);
  if (size == 0) return CaptureStore::Skipped;
  BB_BUFFER* node = nullptr;
  // In a gap only a video key frame may be stored: everything after it can
  // be decoded without what was given back.
  if (!gap.open || (video && key)) node = BB_BUFFER_GetFreeNode(buf, size);
  if (node == nullptr) {
    if (!gap.open) {
      gap.open = true;
      gap.first_stamp = stamp;
    }
    ++(video ? gap.video : gap.audio);
    ++(video ? g_video_given_back : g_audio_given_back);
    return CaptureStore::GivenBack;
  }
  const bool ends_gap = gap.open;
  node->bFollowsGap = ends_gap;
  if (BB_BUFFER_PutNode(buf, node, const_cast<char*>(reinterpret_cast<const char*>(data)), size, stamp,
                        video ? BB_STYPE_VIDEO : BB_STYPE_AUDIO,
                        video ? (key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME) : BB_FTYPE_NOT_DEFINED) != 0) {
    return CaptureStore::GivenBack;  // not a node of this buffer: cannot happen
  }
  if (ends_gap) {
    // Written now that the gap is over: the SD log is on the card, which
    // takes writes again (that is what made room).
    const std::uint64_t ms = stamp > gap.first_stamp ? stamp - gap.first_stamp : 0;
    log_card("[%s:%d] frame buffer full for %llu ms: %u video and %u audio frames given back\n", "video_get", 8,
             static_cast<unsigned long long>(ms), gap.video, gap.audio);
    if (gap.video > 0) {
      log_write(LogDest::NAND, "######[%s:%d]buffer_status not 0[stop_flag:%d][errno:%d]\n", "video_get", 1,
                static_cast<int>(gap.video), errno);
    }
    if (gap.audio > 0) {
      log_write(LogDest::NAND, "######[%s:%d]buffer_status not 0[stop_flag:%d][errno:%d]\n", "video_get", 1,
                static_cast<int>(gap.audio), errno);
    }
    gap = CaptureGap{};
  }
  return CaptureStore::Stored;
}

unsigned capture_buffer_create(BB_BUFFER_INST** out, unsigned bps, BufferCreateFn create) {
  int rc = create(out, bps, kFrameBufferSeconds);
  if (rc == 0) return kFrameBufferSeconds;
  // The buffer is what lets recording ride out a slow card and reach back
  // before an event: less of it is far better than none.
  for (unsigned s = kFrameBufferSeconds - 1; s >= kFrameBufferMinSeconds; --s) {
    const int r = create(out, bps, s);
    if (r == 0) {
      log_write(LogDest::NAND, "[%s:%d] frame buffer of %u s (%llu bytes) not available (%d): %u s (%llu bytes)\n",
                "video_init", 3, kFrameBufferSeconds,
                static_cast<unsigned long long>(kFrameBufferSeconds) * (bps / 8), rc, s,
                static_cast<unsigned long long>(s) * (bps / 8));
      return s;
    }
  }
  log_write(LogDest::NAND, "[%s:%d] BB_BUFFER_Create failed: %d\n", "video_init", 1, rc);
  return 0;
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
  capture_buffer_create(&g_pBufferInst, bps);
  g_gap = CaptureGap{};

  sen_3g_init(bb);
  if (const int rc = pthread_create(&bb->motion_thread, nullptr, motion_main, nullptr); rc != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-0\n", __func__, 2);
    errno = rc;
    std::perror("pthread_create : motion_main");
  }
  return 0;
}

std::uint64_t capture_batch_wait_us(const FramePacing& video, std::uint64_t now_us, bool took_video) {
  if (!took_video || video.period_us == 0) return kCaptureBatchUs;
  // Until a batch of pictures is there: the next one due, and the rest of
  // the batch's pictures after it.
  const std::uint64_t rest = kCaptureBatchUs > video.period_us ? kCaptureBatchUs - video.period_us : 0;
  return frame_pacing_wait_us(video, now_us) + rest;
}

int video_get(MainBB* /*bb*/) {
  platform::Clock& clk = platform::clock();
  VideoStream& v = g_video;
  // Asleep until a batch of frames is due, then every frame the camera has,
  // video and audio in turn as they come: one wake-up of this thread, and
  // one of the recording thread, a batch rather than a frame (on the board
  // each costs a switch of its cache-flushing processor).
  if (const std::uint64_t wait = capture_batch_wait_us(v.pacing, clk.now_us(), g_took_video); wait > 0) {
    clk.sleep_us(wait);
    if (!g_took_video && v.SerialBook >= 0 &&
        no_picture_for_too_long(v, static_cast<std::uint32_t>(wait / 1000))) {
      return 0;
    }
  }
  g_took_video = false;
  bool stored = false;
  for (unsigned n = 0; n < kCaptureBatchMaxFrames && !close_or_power_lost(); ++n) {
    unsigned long addr = 0;
    int size = 0, key = 0;
    unsigned long long ts = 0;
    bool took = false;
    const int r = video_take(&addr, &size, &key, &ts, false);
    if (r == 0) {
      took = g_took_video = true;
      stored |= capture_store(g_pBufferInst, g_gap, reinterpret_cast<const std::uint8_t*>(addr),
                              size > 0 ? static_cast<unsigned>(size) : 0, ts, true, key != 0) == CaptureStore::Stored;
    }
    if (aud_enable.load() == 1 && GetAudioInterface(&addr, &size, &ts, 0) == 0) {
      took = true;
      stored |= capture_store(g_pBufferInst, g_gap, reinterpret_cast<const std::uint8_t*>(addr),
                              size > 0 ? static_cast<unsigned>(size) : 0, ts, false, false) == CaptureStore::Stored;
    }
    if (!took || r < 0) break;
  }
  if (stored) recording_wake();
  return 0;
}

CaptureStats capture_stats() {
  return {g_video_frames.load(),        g_audio_frames.load(),       g_video_skipped.load(),
          g_audio_skipped.load(),       g_video_early.load(),        g_audio_early.load(),
          g_video_given_back.load(),    g_audio_given_back.load()};
}

namespace {
std::atomic<bool> g_capture_ended{false};
platform::Wakeup g_capture_ended_wakeup;
}  // namespace

SoundTailTake sound_tail_take(std::uint64_t ts_ms, std::uint64_t picture_end_ms, std::uint64_t aac_ms) {
  if (ts_ms >= picture_end_ms) return SoundTailTake::End;
  return ts_ms + aac_ms >= picture_end_ms ? SoundTailTake::StoreAndEnd : SoundTailTake::Store;
}

void capture_sound_tail() {
  platform::Clock& clk = platform::clock();
  if (aud_enable.load() == 1 && g_pBufferInst != nullptr && !g_video.clock.first) {
    // The last picture's stamp as stored (clock steps taken out, as in ts).
    const std::uint64_t picture_end = g_video.clock.last + g_video.pacing.period_us / 1000;
    const std::uint64_t aac_ms = g_audio.pacing.period_us / 1000;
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
      const SoundTailTake take = sound_tail_take(ts, picture_end, aac_ms);
      if (take == SoundTailTake::End) break;
      // No waiting for room now: a full buffer keeps what it has.
      BB_BUFFER* node = BB_BUFFER_GetFreeNode(g_pBufferInst, static_cast<unsigned>(size));
      if (node == nullptr) break;
      if (BB_BUFFER_PutNode(g_pBufferInst, node, reinterpret_cast<char*>(addr), static_cast<unsigned>(size), ts,
                            BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED) == 0) {
        recording_wake();
      }
      if (take == SoundTailTake::StoreAndEnd) break;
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
  g_gap = CaptureGap{};
  g_clock_steps = ClockSteps{};
  return -1;
}
