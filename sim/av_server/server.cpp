#include "sim/av_server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/av_server/picture.h"

namespace avsim {
namespace {

std::atomic<bool> g_signal_quit{false};

extern "C" void on_quit_signal(int) { g_signal_quit.store(true); }
extern "C" void on_wake_signal(int) {}

void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked msgrcv must return EINTR
  ::sigaction(sig, &sa, nullptr);
}

void set_mask(int how, std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  pthread_sigmask(how, &set, nullptr);
}

std::uint64_t mono_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Board-clock stamps of moments on the monotonic clock, as a sensor's frame
// clock gives them: frames due a frame interval apart are stamped exactly
// that far apart however late this loop runs. Reading the two clocks one
// after the other can be interrupted, so the relation between them is taken
// afresh only when the board clock has really moved (set by the recorder,
// or the PC's clock stepped).
class FrameClock {
 public:
  std::uint64_t stamp_ms(std::uint64_t due_mono_us) {
    // The board clock is read between two monotonic reads: the offset lies
    // somewhere in [wall - after, wall - before]. On a busy machine the
    // thread can be preempted between the reads for longer than the resync
    // threshold, so only an offset outside that whole interval (by more than
    // the threshold) is a clock that really moved.
    const std::int64_t before = static_cast<std::int64_t>(mono_us());
    const std::int64_t wall = static_cast<std::int64_t>(platform::clock().now_us());
    const std::int64_t after = static_cast<std::int64_t>(mono_us());
    const std::int64_t lo = wall - after, hi = wall - before;
    if (!valid_ || offset_us_ < lo - kResyncUs || offset_us_ > hi + kResyncUs) {
      offset_us_ = lo + (hi - lo) / 2;
      valid_ = true;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(due_mono_us) + offset_us_) / 1000u;
  }

 private:
  static constexpr std::int64_t kResyncUs = 50000;
  std::int64_t offset_us_ = 0;
  bool valid_ = false;
};

constexpr std::uint32_t kHeaderArea = 4096;  // codec header copies, two banks
constexpr std::uint32_t kHeaderBank = 1024;
constexpr std::int32_t kMediaInfo = (1 << FMT_MPEG4) | (1 << FMT_AUDIO);

std::uint32_t round_up(std::uint64_t v, std::uint32_t to) {
  return static_cast<std::uint32_t>((v + to - 1) / to * to);
}

// Keeps what the overlay font can draw; the user's text comes from a file on
// the card, so anything else becomes '?'.
std::string printable(const char* s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && s[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(c >= 32 && c < 127 ? static_cast<char>(c) : '?');
  }
  return out;
}

// "motion 1" anywhere in the scene file (a few words, bounded read).
bool scene_has_motion() {
  const int fd = platform::open("/sys/scene", O_RDONLY);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "motion");
  while (p != nullptr) {
    const char* q = p + 6;
    while (*q == ' ' || *q == '\t' || *q == '=') ++q;
    if (*q >= '1' && *q <= '9') return true;
    p = std::strstr(q, "motion");
  }
  return false;
}

}  // namespace

bool camera_module_absent() {
  const int fd = platform::open("/sys/camera", O_RDONLY);
  if (fd < 0) return false;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return std::strstr(buf, "absent") != nullptr;
}

Server::Server(const Options& opt) : opt_(opt) {
  settings_.fps = opt.fps;
  settings_.bitrate_kbps = opt.bitrate_bps / 1000;
  settings_.aac_bitrate = opt.audio_bitrate;
  width_ = opt.width;
  height_ = opt.height;
}

Server::~Server() = default;

bool Server::setup(std::string* error) {
  const std::uint64_t video_bytes = opt_.video_mem_kb != 0
                                        ? static_cast<std::uint64_t>(opt_.video_mem_kb) * 1024
                                        : std::max<std::uint64_t>(2u << 20, static_cast<std::uint64_t>(opt_.peak_bps) / 8 * 4);
  video_base_ = kHeaderArea;
  video_len_ = round_up(video_bytes, 4096);
  audio_base_ = video_base_ + video_len_;
  audio_len_ = round_up(static_cast<std::uint64_t>(opt_.audio_mem_kb) * 1024, 4096);
  const std::uint64_t total = static_cast<std::uint64_t>(audio_base_) + audio_len_;
  if (total + opt_.phys > 0xFFFFFFFFull) {
    *error = "frame memory does not fit below 4 GiB";
    return false;
  }
  if (!region_.create(opt_.phys, static_cast<std::size_t>(total), error)) return false;
  video_ = std::make_unique<StreamRing>(region_.data(), video_base_, video_len_, opt_.slots, FMT_MPEG4);
  audio_ = std::make_unique<StreamRing>(region_.data(), audio_base_, audio_len_, opt_.slots, FMT_AUDIO);

  cmd_q_ = ::msgget(MSG_KEY, IPC_CREAT | 0666);
  aud_q_ = ::msgget(AUD_MSG_KEY, IPC_CREAT | 0666);
  motion_q_ = ::msgget(MOTION_MSG_KEY, IPC_CREAT | 0666);
  if (cmd_q_ < 0 || aud_q_ < 0 || motion_q_ < 0) {
    *error = std::string("cannot open the message queues: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int Server::run() {
  for (const std::string& w : opt_.warnings) std::fprintf(stderr, "av_server: %s\n", w.c_str());

  // Check both encoders before anything becomes visible to the recorder.
  {
    VideoEncoder v;
    AudioEncoder a;
    std::string err;
    VideoConfig vc{opt_.width, opt_.height, opt_.fps, opt_.bitrate_bps / 1000, opt_.peak_bps / 1000, opt_.profile,
                   opt_.preset};
    if (!v.open(vc, &err) || !a.open(AudioConfig{opt_.audio_rate, opt_.audio_bitrate}, &err)) {
      std::fprintf(stderr, "av_server: %s\n", err.c_str());
      return 1;
    }
  }
  std::string error;
  if (!setup(&error)) {
    std::fprintf(stderr, "av_server: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "av_server: %dx%d %d fps H.264 %s profile %d kbit/s (peak %d), AAC-LC %d Hz %d bit/s; "
               "frame memory %#x + %zu bytes in %s\n",
               opt_.width, opt_.height, opt_.fps, opt_.profile == 1 ? "high" : "baseline", opt_.bitrate_bps / 1000,
               opt_.peak_bps / 1000, opt_.audio_rate, opt_.audio_bitrate, region_.phys(), region_.size(),
               region_.backing_path().c_str());

  {
    const int fd = platform::open(kServerPidFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      const std::string line = std::to_string(::getpid()) + "\n";
      const ssize_t w = ::write(fd, line.data(), line.size());
      (void)w;
      ::close(fd);
    }
  }

  main_thread_ = pthread_self();
  install(SIGTERM, on_quit_signal);
  install(SIGINT, on_quit_signal);
  install(SIGUSR1, on_wake_signal);
  ::signal(SIGPIPE, SIG_IGN);
  // Quit signals go to the command thread only; the wake signal is unblocked
  // where a thread waits on a queue.
  set_mask(SIG_BLOCK, {SIGTERM, SIGINT, SIGUSR1});
  std::thread encoder([this] { encoder_loop(); });
  std::thread audio_service([this] {
    set_mask(SIG_UNBLOCK, {SIGUSR1});
    audio_service_loop();
  });
  set_mask(SIG_UNBLOCK, {SIGTERM, SIGINT, SIGUSR1});

  command_loop();
  command_done_ = true;
  quit_ = true;
  new_frame_.notify_all();
  encoder.join();
  while (!audio_done_.load()) {
    pthread_kill(audio_service.native_handle(), SIGUSR1);
    platform::clock().sleep_ms(10);
  }
  audio_service.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "av_server: quit (video %d frames, %llu dropped; audio %d frames; %llu motion messages)\n",
                 video_->newest_serial() + 1, static_cast<unsigned long long>(video_->dropped()),
                 audio_->newest_serial() + 1, static_cast<unsigned long long>(motion_sent_));
  }
  region_.destroy();
  platform::unlink(kServerPidFile);
  return 0;
}

// ---- command queue ---------------------------------------------------------------

void Server::command_loop() {
  while (!quit_.load() && !g_signal_quit.load()) {
    MSG_BUF req{};
    if (av_msgrcv(cmd_q_, &req, MSG_PAYLOAD_LEN, MSG_TYPE_MSG1, 0, false) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "av_server: command queue gone (%s)\n", std::strerror(errno));
      break;
    }
    MSG_BUF reply{};
    if (handle(req, &reply)) send_reply(reply);
    if (req.cmd == MSG_CMD_QUIT) break;
  }
}

bool Server::send_reply(const MSG_BUF& reply) {
  // Never block for good on a full queue: the requester is waiting for it,
  // but a quit must still get through.
  while (!quit_.load() && !g_signal_quit.load()) {
    if (av_msgsnd(cmd_q_, reply, MSG_PAYLOAD_LEN, IPC_NOWAIT) == 0) return true;
    if (errno != EAGAIN) return false;
    platform::clock().sleep_ms(1);
  }
  return false;
}

StreamRing* Server::ring_for(int format) {
  if (format == FMT_MPEG4) return video_.get();
  if (format == FMT_AUDIO) return audio_.get();
  return nullptr;
}

bool Server::handle(const MSG_BUF& req, MSG_BUF* r) {
  *r = req;
  r->Des = req.Src;
  r->ret = 0;
  // Replies are typed with the requester's id; type 1 is our own inbox.
  bool answer = req.Src != 0 && req.Src != MSG_TYPE_MSG1;
  if (req.Src == MSG_TYPE_MSG1) std::fprintf(stderr, "av_server: request %d from id 1 not answered\n", req.cmd);

  std::unique_lock<std::mutex> lock(mu_);
  switch (req.cmd) {
    case MSG_CMD_START:
    case MSG_CMD_SET_MEM:
      break;
    case MSG_CMD_GET_MEM:
      r->mem_info.addr = region_.phys();
      r->mem_info.size = static_cast<std::uint32_t>(region_.size());
      break;
    case MSG_CMD_QUIT:
      quit_ = true;
      break;
    case MSG_CMD_PRINT_MEM:
      std::fprintf(stderr,
                   "av_server: frame memory %#x + %zu; video newest %d (%zu locked, %llu dropped); "
                   "audio newest %d (%zu locked)\n",
                   region_.phys(), region_.size(), video_->newest_serial(), video_->locked_count(),
                   static_cast<unsigned long long>(video_->dropped()), audio_->newest_serial(),
                   audio_->locked_count());
      break;
    case MSG_CMD_GET_CUR_FRAME: {
      StreamRing* ring = ring_for(req.frame_info.format);
      if (ring == nullptr || !ring->newest(&r->frame_info)) {
        r->ret = -1;
        r->frame_info.serial_no = -1;
      }
      break;
    }
    case MSG_CMD_GET_NEW_FRAME: {
      StreamRing* ring = ring_for(req.frame_info.format);
      if (ring == nullptr) {
        r->ret = -1;
        r->frame_info.serial_no = -1;
        break;
      }
      const std::int32_t before = ring->newest_serial();
      new_frame_.wait_for(lock, std::chrono::seconds(1),
                          [&] { return quit_.load() || ring->newest_serial() != before; });
      if (ring->newest_serial() == before || !ring->newest(&r->frame_info)) {
        r->ret = -1;
        r->frame_info.serial_no = -1;
      }
      break;
    }
    case MSG_CMD_LOCK_FRAME: {
      StreamRing* ring = ring_for(req.frame_info.format);
      r->ret = ring == nullptr ? LOCK_INVALID : ring->lock(req.frame_info.serial_no, &r->frame_info);
      break;
    }
    case MSG_CMD_UNLOCK_FRAME: {
      StreamRing* ring = ring_for(req.frame_info.format);
      if (ring != nullptr) ring->unlock(req.frame_info.serial_no);
      break;
    }
    case MSG_CMD_GET_MEDIA_INFO:
      r->ret = kMediaInfo;
      break;
    case MSG_CMD_GET_VOL:
      if (req.frame_info.format == FMT_MPEG4 && header_size_ > 0) {
        r->frame_info.offset = header_offset_;
        r->frame_info.size = header_size_;
      } else {
        r->ret = -1;
        r->frame_info.size = 0;
      }
      break;
    case MSG_CMD_GET_AND_LOCK_IFRAME: {
      StreamRing* ring = req.frame_info.format == FMT_MPEG4 ? video_.get() : nullptr;
      r->ret = ring == nullptr ? -1 : ring->lock_newest_key(&r->frame_info);
      if (r->ret != 0) r->frame_info.serial_no = r->ret == -1 ? -1 : -2;
      break;
    }
    case MSG_CMD_POLLING:
      break;
    default:
      if (req.cmd > MSG_CMD_GET_AND_LOCK_IFRAME && req.cmd < MSG_CMD_END) {
        handle_setter(req);
      } else {
        std::fprintf(stderr, "av_server: unknown command %d\n", req.cmd);
        r->ret = -1;
      }
      break;
  }
  return answer;
}

void Server::handle_setter(const MSG_BUF& req) {
  Settings& s = settings_;
  switch (req.cmd) {
    case MSG_CMD_SET_TSTAMP:
      s.tstamp = msg_param_u8(req) != 0;
      break;
    case MSG_CMD_SET_OSDENABLE:
      s.osd_enable = msg_param_u8(req) != 0;
      break;
    case MSG_CMD_SET_OSDTEXT_EN:
      s.text_enable = msg_param_i32(req) != 0;
      break;
    case MSG_CMD_SET_SPEED_TYPE:
      s.speed_type = msg_param_u8(req);
      break;
    case MSG_CMD_SET_SPEED_ENABLE:
      s.speed_enable = msg_param_u8(req) != 0;
      break;
    case MSG_CMD_SET_SPEED_VALUE:
      s.speed_value = std::clamp(msg_param_i32(req), -9999, 99999);
      break;
    case MSG_CMD_SET_OSD_USERSTR: {
      const std::int32_t len = std::clamp<std::int32_t>(msg_param_i32(req), 0, static_cast<std::int32_t>(MSG_TEXT_MAX));
      char text[MSG_TEXT_MAX];
      msg_get_param(req, MSG_TEXT_OFFSET, text, static_cast<std::size_t>(len));
      s.user = printable(text, static_cast<std::size_t>(len));
      break;
    }
    case MSG_CMD_ENABLE_MOTION_DETECT:
      s.motion = msg_param_u8(req) != 0;
      break;
    case MSG_CMD_SET_MOTION: {
      VidraMotionPrm prm{};
      msg_get_param(req, MSG_PARAM_OFFSET, &prm, sizeof prm);
      s.motion = prm.bMotionEnable != 0;
      s.motion_level = prm.MotionCValue;
      break;
    }
    case MSG_CMD_SET_AUDIOIN_MUTE:
      s.mute = msg_param_u8(req) != 0;
      break;
    case MSG_CMD_SET_FRAMERATE1: {
      const std::int32_t v = msg_param_i32(req);
      if (v >= 1000 && v <= 60000) s.fps = (v + 500) / 1000;
      break;
    }
    case MSG_CMD_SET_BITRATE1: {
      const std::int32_t v = msg_param_i32(req);
      if (v >= 64000 && v <= 50000000) s.bitrate_kbps = v / 1000;
      break;
    }
    case MSG_CMD_SET_AAC_BITRATE: {
      const std::int32_t v = msg_param_i32(req);
      if (v >= 8000 && v <= 64000) s.aac_bitrate = v;
      break;
    }
    case MSG_CMD_SET_IFRAME:
      if (msg_param_u8(req) == 0) s.force_idr = true;
      break;
    default:
      // Settings of a camera we do not have (2A, ROI, PTZ, second stream...):
      // acknowledged and otherwise ignored.
      break;
  }
}

// ---- audio service ---------------------------------------------------------------

void Server::audio_service_loop() {
  while (!quit_.load() && !g_signal_quit.load()) {
    AudMsgBuf_t m{};
    if (av_msgrcv(aud_q_, &m, AUD_MSG_PAYLOAD_LEN, AUD_MSG_TYPE_REQUEST, 0, false) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (m.msg != AUD_MSG_AVSERVER_START && m.msg != AUD_MSG_AVSERVER_END) continue;
    AudMsgBuf_t reply{};
    reply.mtype = AUD_MSG_TYPE_REPLY;
    reply.msg = m.msg;
    reply.sampleRate = opt_.audio_rate;
    av_msgsnd(aud_q_, reply, AUD_MSG_PAYLOAD_LEN, IPC_NOWAIT);
  }
  audio_done_ = true;
}

// ---- encoder -----------------------------------------------------------------------

void Server::store_header(const std::vector<std::uint8_t>& header) {
  // Two banks: a reader copying the old header is not overwritten by a new one.
  header_bank_ ^= 1;
  const std::uint32_t off = static_cast<std::uint32_t>(header_bank_) * kHeaderBank;
  const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(header.size(), kHeaderBank));
  std::memcpy(region_.data() + off, header.data(), len);
  header_offset_ = off;
  header_size_ = len;
}

void Server::draw_overlays(const Planes& p, const Settings& s, std::uint64_t now_ms) {
  if (!s.osd_enable) return;
  const int scale = overlay_scale(p.height);
  const int margin = 4 * scale;
  const int line = text_cell_h(scale);
  if (s.text_enable && !s.user.empty()) draw_text(p, margin, margin, scale, s.user);
  if (s.tstamp) {
    const std::tm tm = platform::local_tm(static_cast<std::time_t>(now_ms / 1000));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    draw_text(p, margin, p.height - margin - line, scale, buf);
  }
  if (s.speed_enable && s.speed_type != 2) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d %s", s.speed_value, s.speed_type == 1 ? "MPH" : "KM/H");
    draw_text(p, p.width - margin - text_width(buf, scale) - scale, p.height - margin - line, scale, buf);
  }
}

void Server::check_motion(const Settings& s) {
  if (!s.motion || !scene_has_motion()) return;
  MDMsg m{};
  m.msgid = MD_MSG_TYPE_MOTION;
  m.data = 1;
  m.option = s.motion_level;
  // Nobody may be reading: a full queue must not stall the camera.
  if (av_msgsnd(motion_q_, m, MD_MSG_PAYLOAD_LEN, IPC_NOWAIT) == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ++motion_sent_;
  } else if (errno == EIDRM || errno == EINVAL) {
    motion_q_ = ::msgget(MOTION_MSG_KEY, IPC_CREAT | 0666);
  }
}

void Server::encoder_loop() {
  VideoEncoder venc;
  AudioEncoder aenc;
  std::string err;
  Settings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = settings_;
  }
  VideoConfig vc{width_, height_, s.fps, s.bitrate_kbps, std::max(s.bitrate_kbps, opt_.peak_bps / 1000), opt_.profile,
                 opt_.preset};
  AudioConfig ac{opt_.audio_rate, s.aac_bitrate};
  if (!venc.open(vc, &err) || !aenc.open(ac, &err)) {
    std::fprintf(stderr, "av_server: %s\n", err.c_str());
    quit_ = true;
    pthread_kill(main_thread_, SIGUSR1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    store_header(venc.header());
  }
  TestPattern pattern(width_, height_);

  const int frame_samples = aenc.frame_size();
  std::vector<float> samples(static_cast<std::size_t>(frame_samples));
  std::vector<AudioPacket> packets;
  std::deque<std::pair<std::int64_t, std::uint64_t>> audio_stamps;  // input pts -> capture ms
  VideoFrame vf;

  std::uint64_t picture_no = 0;  // drives the pattern; never resets
  std::int64_t vpts = 0;         // frames since the encoder was (re)opened
  std::int64_t apts = 0;         // samples
  std::uint64_t sample_clock = 0;
  std::int32_t gop_key = -1;
  std::uint64_t late_frames = 0;
  const std::uint64_t t_start = mono_us();
  FrameClock frame_clock;
  std::uint64_t v_origin = t_start;
  std::uint64_t next_motion = t_start;
  const double audio_period_us = 1e6 * frame_samples / opt_.audio_rate;

  while (!quit_.load() && !g_signal_quit.load()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      s = settings_;
      settings_.force_idr = false;
    }
    // Frame rate or bit rate changed: start a new sequence (key frame first).
    if (s.fps != vc.fps || s.bitrate_kbps != vc.bitrate_kbps) {
      vc.fps = s.fps;
      vc.bitrate_kbps = s.bitrate_kbps;
      vc.peak_kbps = std::max(s.bitrate_kbps + s.bitrate_kbps / 10, opt_.peak_bps / 1000);
      if (!venc.open(vc, &err)) {
        std::fprintf(stderr, "av_server: %s\n", err.c_str());
        break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      store_header(venc.header());
      vpts = 0;
      v_origin = mono_us();
    }
    if (s.aac_bitrate != ac.bitrate) {
      ac.bitrate = s.aac_bitrate;
      if (!aenc.open(ac, &err)) {
        std::fprintf(stderr, "av_server: %s\n", err.c_str());
        break;
      }
      audio_stamps.clear();
    }

    const std::uint64_t now = mono_us();
    const std::uint64_t v_period = 1000000u / static_cast<std::uint64_t>(vc.fps);
    std::uint64_t v_due = v_origin + static_cast<std::uint64_t>(vpts) * 1000000u / static_cast<std::uint64_t>(vc.fps);
    if (now >= v_due + 2 * v_period) {
      // Fell behind (a busy machine): skip the pictures that are too late
      // rather than sending a burst of stale ones.
      const std::int64_t behind = static_cast<std::int64_t>((now - v_origin) * static_cast<std::uint64_t>(vc.fps) / 1000000u);
      late_frames += static_cast<std::uint64_t>(behind - vpts);
      // Said at once: a gap in the pictures is then the camera's, not the
      // recorder's.
      std::fprintf(stderr, "av_server: fell behind, %lld pictures skipped to keep real time\n",
                   static_cast<long long>(behind - vpts));
      vpts = behind;
      // The slot of the picture taken now, not "now": the next one is then
      // still a whole frame interval later.
      v_due = v_origin + static_cast<std::uint64_t>(vpts) * 1000000u / static_cast<std::uint64_t>(vc.fps);
    }
    if (now >= v_due) {
      // Stamped with the moment the picture was due, as a sensor's frame
      // clock would: a late loop does not bunch the stamps together.
      const std::uint64_t capture_ms = frame_clock.stamp_ms(v_due);
      const Planes p = venc.picture();
      pattern.render(p, picture_no);
      draw_overlays(p, s, capture_ms);
      if (!venc.encode(vpts, s.force_idr, &vf)) {
        std::fprintf(stderr, "av_server: video encoding failed\n");
        break;
      }
      // The first picture of a sequence is slow (the encoder warms up): the
      // pace is counted from when it is done, not from when it was due.
      if (vpts == 0) v_origin = mono_us();
      ++vpts;
      ++picture_no;
      if (!vf.data.empty()) {
        FrameMeta m;
        m.width = static_cast<std::uint32_t>(vc.width);
        m.height = static_cast<std::uint32_t>(vc.height);
        m.flags = vf.key ? 1u : 0u;
        m.frameType = vf.key ? kFrameTypeKey : kFrameTypeP;
        m.quality = static_cast<std::uint32_t>(std::max(vf.qp, 0));
        m.timestamp = static_cast<std::uint32_t>(capture_ms);
        std::lock_guard<std::mutex> lock(mu_);
        m.ref_serial[0] = vf.key ? video_->newest_serial() + 1 : gop_key;
        m.ref_serial[3] = audio_->newest_serial();
        const std::int32_t serial =
            video_->publish(vf.data.data(), static_cast<std::uint32_t>(vf.data.size()), m);
        if (vf.key) gop_key = serial;
        new_frame_.notify_all();
      }
    }

    const std::uint64_t a_due = t_start + static_cast<std::uint64_t>(static_cast<double>(apts / frame_samples) * audio_period_us);
    if (now >= a_due) {
      // Stamped with the moment the samples were complete (their sample
      // clock), not when this loop got round to them: two frames handled in
      // one late millisecond must not share a stamp.
      const std::uint64_t capture_ms = frame_clock.stamp_ms(a_due);
      for (int i = 0; i < frame_samples; ++i, ++sample_clock) {
        if (s.mute) {
          samples[static_cast<std::size_t>(i)] = 0.0f;
          continue;
        }
        // A steady tone with a short higher beep at the start of each second.
        const double t = static_cast<double>(sample_clock) / opt_.audio_rate;
        const bool beep = (sample_clock % static_cast<std::uint64_t>(opt_.audio_rate)) <
                          static_cast<std::uint64_t>(opt_.audio_rate / 10);
        double v = 0.2 * std::sin(2.0 * M_PI * 440.0 * t);
        if (beep) v += 0.25 * std::sin(2.0 * M_PI * 1320.0 * t);
        samples[static_cast<std::size_t>(i)] = static_cast<float>(v);
      }
      // The samples just "recorded" began one frame length ago.
      const std::uint64_t frame_ms = static_cast<std::uint64_t>(frame_samples) * 1000u / static_cast<std::uint64_t>(opt_.audio_rate);
      audio_stamps.emplace_back(apts, capture_ms - frame_ms);
      if (audio_stamps.size() > 16) audio_stamps.pop_front();
      packets.clear();
      if (!aenc.encode(samples.data(), apts, &packets)) {
        std::fprintf(stderr, "av_server: audio encoding failed\n");
        break;
      }
      apts += frame_samples;
      for (const AudioPacket& pk : packets) {
        // The packet's time is that of the samples it carries.
        std::uint64_t ts = audio_stamps.front().second;
        for (const auto& st : audio_stamps) {
          if (st.first == pk.pts) ts = st.second;
        }
        if (pk.pts < audio_stamps.front().first) {
          ts -= static_cast<std::uint64_t>((audio_stamps.front().first - pk.pts) * 1000 / opt_.audio_rate);
        }
        FrameMeta m;
        m.frameType = kFrameTypeAudio;
        m.timestamp = static_cast<std::uint32_t>(ts);
        std::lock_guard<std::mutex> lock(mu_);
        audio_->publish(pk.data.data(), static_cast<std::uint32_t>(pk.data.size()), m);
        new_frame_.notify_all();
      }
    }

    if (now >= next_motion) {
      check_motion(s);
      next_motion = now + 500000;
    }

    // Sleep until the next picture or audio frame is due.
    const std::uint64_t v_next = v_origin + static_cast<std::uint64_t>(vpts) * 1000000u / static_cast<std::uint64_t>(vc.fps);
    const std::uint64_t a_next =
        t_start + static_cast<std::uint64_t>(static_cast<double>(apts / frame_samples) * audio_period_us);
    const std::uint64_t wake = std::min(v_next, a_next);
    const std::uint64_t after = mono_us();
    if (wake > after) platform::clock().sleep_us(std::min<std::uint64_t>(wake - after, 20000));
  }
  if (late_frames > 0) std::fprintf(stderr, "av_server: %llu pictures skipped to keep real time\n",
                                    static_cast<unsigned long long>(late_frames));
  quit_ = true;
  // The command thread may be waiting on its queue: wake it until it has seen
  // the quit (a signal that arrives just before it blocks would be lost).
  while (!command_done_.load()) {
    pthread_kill(main_thread_, SIGUSR1);
    platform::clock().sleep_ms(20);
  }
}

}  // namespace avsim
