#include "avlink/av_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/globals.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/cmem.h"

// Doubles as the message type under which replies to this process are fetched. It is 1 before
// VidraDrvInit and again after VidraDrvExit.
std::atomic<int> gProcId{1};
std::atomic<int> qid{-1};
std::atomic<int> audQid{-1};
// Null means the link is down: LinkLock then reports not held, and requests return without
// touching the queue.
std::atomic<SemHandl_t> hndlVidraDrvSem{nullptr};
std::atomic<bool> gCmemInitialized{false};

namespace {

constexpr int kMaxProcId = 20;

// Holds the link lock for one complete exchange.
class LinkLock {
 public:
  // The handle is read once and kept, so the destructor unlocks the same mutex even if
  // VidraDrvExit has meanwhile swapped the global for null.
  LinkLock() : h_(hndlVidraDrvSem.load()), held_(SemWait(h_) == 0) {}
  ~LinkLock() {
    if (held_) SemRelease(h_);
  }
  // A copy would unlock the mutex a second time.
  LinkLock(const LinkLock&) = delete;
  LinkLock& operator=(const LinkLock&) = delete;
  bool held() const { return held_; }

 private:
  SemHandl_t h_;
  bool held_;
};

// ---- bounded waits -----------------------------------------------------------
//
// A wait for a reply is watched rather than timed. The frame path makes two
// requests a frame; a timer armed and disarmed around each would cost system
// calls, and a wake-up, every frame. Instead the waiter says that it waits:
// a word bumped when a wait begins and when it ends (odd while it lasts),
// beside the queue and the type it waits on. A watch thread looks once a
// period; a wait whose word has not moved for kAvReplyLimitMs is ended by a
// marker of the waiter's own type, which makes its msgrcv return. The marker
// names the wait it ends, so one that arrives after that wait got its reply
// is passed over by the next. All of it is 32-bit words: plain loads and
// stores on the board's ARMv5.

constexpr std::uint32_t periods_for(std::uint32_t limit_ms) {
  return (limit_ms + kAvWatchPeriodMs - 1) / kAvWatchPeriodMs;
}

struct Watch {
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> queue{-1};
  std::atomic<std::int32_t> type{0};
  // Looks of the watch that end this wait (its limit in watch periods).
  std::atomic<std::uint32_t> periods{periods_for(kAvReplyLimitMs)};

  // One waiter at a time (the link lock, the audio lock): no read-modify-write.
  std::uint32_t begin(int q, std::int32_t t, std::uint32_t limit_ms = kAvReplyLimitMs) {
    queue.store(q, std::memory_order_relaxed);
    type.store(t, std::memory_order_relaxed);
    periods.store(periods_for(limit_ms), std::memory_order_relaxed);
    const std::uint32_t w = word.load(std::memory_order_relaxed) + 1;
    word.store(w, std::memory_order_release);
    return w;
  }
  void end(std::uint32_t w) { word.store(w + 1, std::memory_order_release); }
};

Watch g_cmd_watch;  // requests to the camera program, under the link lock
Watch g_aud_watch;  // the audio service's answer, under g_aud_mutex
std::mutex g_aud_mutex;

std::atomic<bool> g_lost{false};
std::atomic<bool> g_raise_on_loss{false};
std::atomic<bool> g_aud_silence_logged{false};

// A marker is a message nobody else sends: on the command queue the end
// code, which is never a command, with no requester; on the audio queue a
// code the service does not use. The wait it ends is in a field of its own.
constexpr std::int32_t kAudMarker = 0x6C6E6B21;

bool is_cmd_marker(const MSG_BUF& m) { return m.cmd == MSG_CMD_END && m.Src == 0; }

void post_cmd_marker(int q, std::int32_t type, std::uint32_t w) {
  // Type 1 is the camera's own inbox: a marker there would be a request.
  if (q < 0 || type <= MSG_TYPE_MSG1) return;
  MSG_BUF m{};
  m.Des = type;
  m.cmd = MSG_CMD_END;
  m.ret = -1;
  m.mem_info.addr = w;
  av_msgsnd(q, m, MSG_PAYLOAD_LEN, IPC_NOWAIT);
}

void post_aud_marker(int q, std::int32_t type, std::uint32_t w) {
  if (q < 0) return;
  AudMsgBuf_t m{};
  m.mtype = type;
  m.msg = kAudMarker;
  m.sampleRate = static_cast<std::int32_t>(w);
  av_msgsnd(q, m, AUD_MSG_PAYLOAD_LEN, IPC_NOWAIT);
}

struct Look {
  std::uint32_t word = 0;
  std::uint32_t periods = 0;
};

void look_at(const Watch& w, Look& l, void (*post)(int, std::int32_t, std::uint32_t)) {
  const std::uint32_t now = w.word.load(std::memory_order_acquire);
  if ((now & 1u) == 0 || now != l.word) {
    l.word = now;
    l.periods = 0;
    return;
  }
  // The same wait at every look since the first: it has lasted at least
  // that many periods. Posted again at each later look while it lasts, in
  // case a full queue refused the marker.
  if (++l.periods >= w.periods.load(std::memory_order_relaxed)) {
    post(w.queue.load(std::memory_order_relaxed), w.type.load(std::memory_order_relaxed), now);
  }
}

void* watch_main(void*) {
  set_thread_name("av-link");
  print_thread_start("av_link_watch");
  // The camera program runs in real time whatever clock this process reads
  // (a test's scripted clock would end every wait at once).
  platform::RealClock real;
  Look cmd, aud;
  for (;;) {
    real.sleep_ms(kAvWatchPeriodMs);
    look_at(g_cmd_watch, cmd, post_cmd_marker);
    look_at(g_aud_watch, aud, post_aud_marker);
  }
  return nullptr;
}

void start_watch() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, watch_main, nullptr) != 0) {
      log_write(LogDest::NAND, "[%s:%d] the link's watch thread did not start: replies are awaited without a bound\n",
                "VidraDrvInit", 1);
    }
    pthread_attr_destroy(&attr);
  });
}

// Queues a message. A full queue is one the camera no longer empties: room
// is waited for in short steps (this is no path of a healthy camera, whose
// queue holds a request or two) for at most kAvReplyLimitMs. 0 queued, 1 no
// room in time, -1 failed.
template <typename Msg>
int send_bounded(int q, const Msg& m, std::size_t len) {
  if (av_msgsnd(q, m, len, IPC_NOWAIT) == 0) return 0;
  if (errno != EAGAIN) return -1;
  constexpr std::uint64_t kRoomPollMs = 20;
  platform::RealClock real;
  const std::uint64_t from = real.mono_ms();
  for (;;) {
    real.sleep_ms(kRoomPollMs);
    if (av_msgsnd(q, m, len, IPC_NOWAIT) == 0) return 0;
    if (errno != EAGAIN) return -1;
    if (real.mono_ms() - from >= kAvReplyLimitMs) return 1;
  }
}

// Takes the reply to the wait w on our type: 0 with the reply, 1 when the
// watch ended the wait, -1 when the receive failed.
int await_reply(int q, long type, std::uint32_t w, MSG_BUF* reply) {
  for (;;) {
    if (av_msgrcv(q, reply, MSG_PAYLOAD_LEN, type, 0) < 0) return -1;
    if (!is_cmd_marker(*reply)) return 0;
    if (reply->mem_info.addr == w) return 1;
    // The marker of an earlier wait that had its reply meanwhile.
  }
}

// The camera went without answering (or without emptying its queue) for the
// limit: nothing more is asked of it, and while running that ends the run.
void link_lost(int cmd, const char* what, std::uint32_t limit_ms = kAvReplyLimitMs) {
  if (g_lost.exchange(true)) return;
  log_write(LogDest::NAND, "[%s:%d] av_server.out %s command %d within %u ms: no more requests\n", "exchange", 1, what,
            cmd, static_cast<unsigned>(limit_ms));
  if (g_raise_on_loss.load()) {
    std::uint32_t expected = 0;
    closeapp_flag.compare_exchange_strong(expected, CLOSE_AVSERVER_ERR2);
  }
}

// Des addresses the request, and Src tells the server which type to answer with. An Src of 0 marks
// a request for which this side will not read a reply.
MSG_BUF new_request(int cmd, bool want_reply = true) {
  MSG_BUF m{};
  m.Des = MSG_TYPE_MSG1;
  m.cmd = cmd;
  m.Src = want_reply ? gProcId.load() : 0;
  return m;
}

int refused(MSG_BUF* msg) {
  *msg = MSG_BUF{};
  msg->ret = -1;
  return -1;
}

// Sends the request and waits for the reply of our type, all under the link
// lock, for at most limit_ms. On return *msg is the reply. A request that
// could not be sent or whose reply could not be received is answered here
// with ret -1 rather than with the request's own bytes, which would read as
// success.
int exchange(MSG_BUF* msg, std::uint32_t limit_ms = kAvReplyLimitMs) {
  LinkLock lock;
  const long reply_type = msg->Src;
  const int cmd = msg->cmd;
  if (!lock.held() || g_lost.load(std::memory_order_relaxed)) return refused(msg);
  const int q = qid.load();
  const int sent = send_bounded(q, *msg, MSG_PAYLOAD_LEN);
  if (sent != 0) {
    if (sent == 1) link_lost(cmd, "took no");
    return refused(msg);
  }
  const std::uint32_t w = g_cmd_watch.begin(q, static_cast<std::int32_t>(reply_type), limit_ms);
  MSG_BUF reply{};
  const int got = await_reply(q, reply_type, w, &reply);
  g_cmd_watch.end(w);
  if (got != 0) {
    if (got == 1) link_lost(cmd, "did not answer", limit_ms);
    return refused(msg);
  }
  *msg = reply;
  return msg->ret;
}

// A request the server does not answer: only the send, under the lock.
int send_only(const MSG_BUF& msg) {
  LinkLock lock;
  if (!lock.held() || g_lost.load(std::memory_order_relaxed)) return -1;
  const int sent = send_bounded(qid.load(), msg, MSG_PAYLOAD_LEN);
  if (sent == 1) link_lost(msg.cmd, "took no");
  return sent == 0 ? 0 : -1;
}

// Writes a single byte at the parameter offset, where set_i32 writes four. The width is part of
// the message, so a setter must use the helper that matches its command.
int set_u8(int cmd, std::uint8_t value) {
  MSG_BUF m = new_request(cmd);
  msg_put_param(&m, MSG_PARAM_OFFSET, &value, sizeof value);
  return exchange(&m);
}

int set_i32(int cmd, std::int32_t value) {
  MSG_BUF m = new_request(cmd);
  msg_put_param(&m, MSG_PARAM_OFFSET, &value, sizeof value);
  return exchange(&m);
}

// Copies a whole parameter struct into the message. A struct larger than the parameter area fails
// to compile, and a null pointer gives -1 with nothing sent.
template <typename Prm>
int set_record(int cmd, const Prm* prm) {
  static_assert(sizeof(Prm) <= MSG_PARAM_MAX);
  if (prm == nullptr) return -1;
  MSG_BUF m = new_request(cmd);
  msg_put_param(&m, MSG_PARAM_OFFSET, prm, sizeof(Prm));
  return exchange(&m);
}

int set_text(int cmd, const char* text, std::size_t max_len) {
  if (text == nullptr) return -1;
  // The smaller of the two limits applies, and strnlen stops there, so text needs no terminator
  // within max_len. "HELLO" with max_len 3 goes out as length 3 and "HEL".
  const std::size_t len = ::strnlen(text, max_len < MSG_TEXT_MAX ? max_len : MSG_TEXT_MAX);
  MSG_BUF m = new_request(cmd);
  const std::int32_t len32 = static_cast<std::int32_t>(len);
  msg_put_param(&m, MSG_PARAM_OFFSET, &len32, sizeof len32);
  // Only the counted bytes are copied, without a terminating zero; the length field in front says
  // where the text ends.
  msg_put_param(&m, MSG_TEXT_OFFSET, text, len);
  return exchange(&m);
}

// Picks the command variant for a stream. There is no range check: 2 and every higher number
// select the third command.
int by_stream(std::uint8_t stream, int cmd0, int cmd1, int cmd2) {
  return stream == 0 ? cmd0 : stream == 1 ? cmd1 : cmd2;
}

}  // namespace

// ---- queues and link set-up ----------------------------------------------------

int Msg_Init(int msgKey) {
  // Tries to open an existing queue first, so whichever process comes first creates it and the
  // others join. If creation fails too, the negative id goes back to the caller.
  int id = ::msgget(static_cast<key_t>(msgKey), 0);
  if (id < 0) {
    id = ::msgget(static_cast<key_t>(msgKey), IPC_CREAT | 0666);
    std::fprintf(stderr, "Creat queue id:%d\n", id);
  }
  std::fprintf(stderr, "queue id:%d\n", id);
  return id;
}

int VidraDrvInit(int proc_id) {
  if (proc_id < MSG_TYPE_MSG1 || proc_id > kMaxProcId) return -1;
  gProcId = proc_id;
  std::fprintf(stderr, "%s: %d\n", "VidraDrvInit", proc_id);

  bool opened_cmem = false;
  bool made_sem = false;
  auto fail = [&]() {
    if (made_sem) {
      DestroySem(hndlVidraDrvSem.exchange(nullptr));
    }
    if (opened_cmem) {
      CMEM_exit();
      gCmemInitialized = false;
    }
    gProcId = 1;
    return -1;
  };

  if (!gCmemInitialized.load()) {
    if (CMEM_init() != 0) {
      std::fprintf(stderr, "VidraDrvInit: CMEM_init failed\n");
      return fail();
    }
    gCmemInitialized = true;
    opened_cmem = true;
  }
  if (hndlVidraDrvSem.load() == nullptr) {
    SemHandl_t h = MakeSem();
    if (h == nullptr) return fail();
    hndlVidraDrvSem = h;
    made_sem = true;
  }
  const int q = Msg_Init(MSG_KEY);
  if (q < 0) return fail();
  qid = q;
  const int a = Msg_Init(AUD_MSG_KEY);
  if (a < 0) return fail();
  audQid = a;
  // A new link: a reply an earlier one stopped waiting for (or a marker)
  // answers nothing of this one.
  MSG_BUF stale{};
  while (av_msgrcv(q, &stale, MSG_PAYLOAD_LEN, proc_id, IPC_NOWAIT) >= 0) {
  }
  g_raise_on_loss = false;
  g_lost = false;
  start_watch();
  return 0;
}

bool av_link_lost() { return g_lost.load(); }

void av_link_raise_on_loss(bool raise) { g_raise_on_loss = raise; }

int VidraDrvExit() {
  std::fprintf(stderr, "%s: %d\n", "VidraDrvExit", gProcId.load());
  g_raise_on_loss = false;
  gProcId = 1;
  SemHandl_t h = hndlVidraDrvSem.exchange(nullptr);
  if (h != nullptr) DestroySem(h);
  if (gCmemInitialized.exchange(false)) CMEM_exit();
  return 0;
}

// ---- the link lock ---------------------------------------------------------------

SemHandl_t MakeSem() {
  // The nothrow form returns null when memory runs out, which the check below relies on; plain new
  // would throw instead. The caller owns the handle and gives it back through DestroySem.
  SemHandl_t h = new (std::nothrow) pthread_mutex_t;
  if (h == nullptr) {
    std::fprintf(stderr, "Error: Not enough memory!!\n");
    return nullptr;
  }
  if (pthread_mutex_init(h, nullptr) != 0) {
    std::fprintf(stderr, "Error: Sem_Creat init faill!!\n");
    delete h;
    return nullptr;
  }
  return h;
}

// Folds the pthread error codes into 0 or -1. LinkLock calls this with whatever the global holds,
// so null is an expected input and not only a caller's mistake.
int SemWait(SemHandl_t hndlSem) {
  if (hndlSem == nullptr) {
    std::fprintf(stderr, "Error: SemWait: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_lock(hndlSem) == 0 ? 0 : -1;
}

int SemRelease(SemHandl_t hndlSem) {
  if (hndlSem == nullptr) {
    std::fprintf(stderr, "Error: SemRelease: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_unlock(hndlSem) == 0 ? 0 : -1;
}

int DestroySem(SemHandl_t hndlSem) {
  if (hndlSem == nullptr) {
    std::fprintf(stderr, "Error: DestroySem: Invalid Semaphore handler\n");
    return -1;
  }
  // Taking it once waits for a holder still in an exchange.
  pthread_mutex_lock(hndlSem);
  pthread_mutex_unlock(hndlSem);
  if (pthread_mutex_destroy(hndlSem) != 0) std::fprintf(stderr, "Error: Sem_kill faill!!\n");
  delete hndlSem;
  return 0;
}

// ---- setters used by the recorder ------------------------------------------------

int SetStreamFramerate(std::uint8_t stream, std::int32_t value) {
  return set_i32(by_stream(stream, MSG_CMD_SET_FRAMERATE1, MSG_CMD_SET_FRAMERATE2, MSG_CMD_SET_FRAMERATE3), value);
}
// Like the other value setters, this blocks until the reply is in and returns the server's ret, or
// -1 when the exchange failed.
int SetBrightControl(std::int32_t value) { return set_i32(MSG_CMD_SET_BRIGHT_CONTROL, value); }
int SetOSDEnable(std::uint8_t value) { return set_u8(MSG_CMD_SET_OSDENABLE, value); }
int SetTStamp(std::uint8_t value) { return set_u8(MSG_CMD_SET_TSTAMP, value); }
int SetSpeedType(std::uint8_t value) { return set_u8(MSG_CMD_SET_SPEED_TYPE, value); }
int SetOsdUserStr(const char* text, std::size_t max_len) { return set_text(MSG_CMD_SET_OSD_USERSTR, text, max_len); }
int SetAvOsdTextEnable(std::int32_t value) { return set_i32(MSG_CMD_SET_OSDTEXT_EN, value); }
int SetOsdLive(std::uint8_t value) { return set_u8(MSG_CMD_SET_OSD_LIVE, value); }
int SetOsdVoice(std::uint8_t value) { return set_u8(MSG_CMD_SET_OSD_VOICE, value); }
int SetAudioInMute(std::uint8_t value) { return set_u8(MSG_CMD_SET_AUDIOIN_MUTE, value); }
int SetDisplayValue(std::uint8_t value) { return set_u8(MSG_CMD_SET_LOCALDISPLAY, value); }
int EnableMotionDetect(std::uint8_t value) { return set_u8(MSG_CMD_ENABLE_MOTION_DETECT, value); }
int VidraSetMotion(const VidraMotionPrm* prm) { return set_record(MSG_CMD_SET_MOTION, prm); }
int SetSpeedEnable(std::uint8_t value) { return set_u8(MSG_CMD_SET_SPEED_ENABLE, value); }
int SetSpeedValue(std::int32_t value) { return set_i32(MSG_CMD_SET_SPEED_VALUE, value); }

// ---- setters the recorder does not call ----------------------------------------

int SetOsdVod(std::uint8_t value) { return set_u8(MSG_CMD_SET_OSD_VOD, value); }
int SetAudioAlarmFlag(std::uint8_t value) { return set_u8(MSG_CMD_SET_AUDIO_ALARM_FLAG, value); }
int SetAudioAlarmValue(std::int32_t value) { return set_i32(MSG_CMD_SET_AUDIO_ALARM_LEVEL, value); }
// Here the stream number travels as the value itself; it does not select a command as in
// SetStreamFramerate.
int SendForceIFrameMsg(std::uint8_t stream) { return set_u8(MSG_CMD_SET_IFRAME, stream); }
int SetClipSnapLocation(std::uint8_t value) { return set_u8(MSG_CMD_SET_CLICKSTORAGE, value); }
int SetAvOsdLogoEnable(std::int32_t value) { return set_i32(MSG_CMD_SET_OSDLOGO_EN, value); }
int SetAACBitrate(std::int32_t value) { return set_i32(MSG_CMD_SET_AAC_BITRATE, value); }
int SetHistEnable(std::int32_t value) { return set_i32(MSG_CMD_SET_HIST_EN, value); }
int SetROIConfig(std::int32_t value) { return set_i32(MSG_CMD_SET_ROICFG, value); }
int SetVNFStatus(std::uint8_t stream, std::uint8_t value) {
  return set_u8(by_stream(stream, MSG_CMD_SET_VNFSTATUS1, MSG_CMD_SET_VNFSTATUS2, MSG_CMD_SET_VNFSTATUS3), value);
}
int SetBinningSkip(std::uint8_t value) { return set_u8(MSG_CMD_SET_BINNING_SKIP, value); }
int SetPtz(std::int32_t value) { return set_i32(MSG_CMD_PTZ, value); }
int SetTvSystem(std::uint8_t value) { return set_u8(MSG_CMD_SET_TV_SYSTEM, value); }
int Set2APriority(std::uint8_t value) { return set_u8(MSG_CMD_2A_PRIORITY, value); }
int SetImage2AType(std::uint8_t value) { return set_u8(MSG_CMD_TYPE_2A, value); }
int SetOSDWindow(std::uint8_t value) { return set_u8(MSG_CMD_SET_OSDWINDOW, value); }
int SetMirr(std::uint8_t value) { return set_u8(MSG_CMD_SET_MIRROR, value); }
int SetJpgQuality(std::int32_t value) { return set_i32(MSG_CMD_SET_JPEG_QUALITY, value); }
int SetEncBitrate(std::uint8_t stream, std::int32_t value) {
  // Two commands exist here, so every stream other than 0 sets the second rate, stream 2 included.
  return set_i32(stream == 0 ? MSG_CMD_SET_BITRATE1 : MSG_CMD_SET_BITRATE2, value);
}
int SetSharpness(std::uint8_t value) { return set_u8(MSG_CMD_SET_SHARPNESS, value); }
int SetSaturation(std::uint8_t value) { return set_u8(MSG_CMD_SET_SATURATION, value); }
int SetContrast(std::uint8_t value) { return set_u8(MSG_CMD_SET_CONTRAST, value); }
int SetBrightness(std::uint8_t value) { return set_u8(MSG_CMD_SET_BRIGHTNESS, value); }
int SetBacklight(std::uint8_t value) { return set_u8(MSG_CMD_SET_BACKLIGHT, value); }
int SetWhiteBalance(std::uint8_t value) { return set_u8(MSG_CMD_SET_WHITE_BALANCE, value); }
int SetDayNight(std::uint8_t value) { return set_u8(MSG_CMD_SET_DAY_NIGHT, value); }
int SetDynRangePrmMsg(const DynRangePrm* prm) { return set_record(MSG_CMD_SET_DYNRANGE, prm); }
int SetClipSnapName(const char* text, std::size_t max_len) { return set_text(MSG_CMD_SET_CLICKNAME, text, max_len); }
int SetAvOsdText(const char* text, std::size_t max_len) { return set_text(MSG_CMD_SET_OSDTEXT, text, max_len); }
int SetCodecAdvPrmMsg(std::uint8_t stream, const CodecAdvPrm* prm) {
  return set_record(by_stream(stream, MSG_CMD_SET_ADVCODECPRM1, MSG_CMD_SET_ADVCODECPRM2, MSG_CMD_SET_ADVCODECPRM3),
                    prm);
}
int SetCodecROIMsg(std::uint8_t stream, const CodecROIPrm* prm) {
  return set_record(by_stream(stream, MSG_CMD_SET_ROIPRM1, MSG_CMD_SET_ROIPRM2, MSG_CMD_SET_ROIPRM3), prm);
}
int SetOSDPrmMsg(std::uint8_t stream, const OSDPrm* prm) {
  return set_record(by_stream(stream, MSG_CMD_SET_OSDPRM1, MSG_CMD_SET_OSDPRM2, MSG_CMD_SET_OSDPRM3), prm);
}
int SetDateTimeFormat(const DateTimePrm* prm) { return set_record(MSG_CMD_SET_DATETIMEPRM, prm); }
int SendFaceDetectMsg(const FaceDetectParam* prm) { return set_record(MSG_CMD_SET_FDETECT, prm); }

int VidraPollingMsg() {
  MSG_BUF m = new_request(MSG_CMD_POLLING);
  const long reply_type = m.Src;
  LinkLock lock;
  if (!lock.held() || g_lost.load()) return -1;
  const int q = qid.load();
  if (send_bounded(q, m, MSG_PAYLOAD_LEN) == 1) link_lost(MSG_CMD_POLLING, "took no");
  int last = -1;
  bool any = false;
  for (;;) {
    MSG_BUF reply{};
    if (av_msgrcv(q, &reply, MSG_PAYLOAD_LEN, reply_type, IPC_NOWAIT) < 0) break;
    if (is_cmd_marker(reply)) continue;
    last = reply.ret;
    any = true;
  }
  return any ? last : -1;
}

// ---- frame and memory requests ----------------------------------------------------

MSG_MEM GetPhyMem(std::uint32_t reply_limit_ms) {
  MSG_BUF m = new_request(MSG_CMD_GET_MEM);
  exchange(&m, reply_limit_ms < kAvReplyLimitMs ? kAvReplyLimitMs : reply_limit_ms);
  MSG_MEM out = m.mem_info;
  if (m.ret != 0) out.addr = 0;
  return out;
}

FrameInfo_t GetCurrentFrame(int fmt) {
  MSG_BUF m = new_request(MSG_CMD_GET_CUR_FRAME);
  m.frame_info.format = fmt;
  exchange(&m);
  FrameInfo_t out = m.frame_info;
  // A serial number of -1 is the failure mark; the other fields then mean nothing.
  if (m.ret != 0) out.serial_no = -1;
  return out;
}

int LockFrame(FrameInfo_t* frame) {
  if (frame == nullptr) return LOCK_INVALID;
  MSG_BUF m = new_request(MSG_CMD_LOCK_FRAME);
  // Serial number and format identify the frame and are all the server gets from the caller's
  // struct.
  m.frame_info.serial_no = frame->serial_no;
  m.frame_info.format = frame->format;
  const int ret = exchange(&m);
  const FrameInfo_t& r = m.frame_info;
  // Copied whatever the result, so after a failure these fields hold no usable frame and ret must
  // be checked first. The caller's serial_no and format are left alone, which lets the same struct
  // go to UnlockFrame later.
  frame->offset = r.offset;
  frame->size = r.size;
  frame->width = r.width;
  frame->height = r.height;
  frame->quality = r.quality;
  frame->flags = r.flags;
  frame->frameType = r.frameType;
  frame->timestamp = r.timestamp;
  frame->temporalId = r.temporalId;
  std::memcpy(frame->ref_serial, r.ref_serial, sizeof frame->ref_serial);
  return ret;
}

int UnlockFrame(const FrameInfo_t* frame) {
  if (frame == nullptr) return 0;
  // Sent without asking for a reply, so releasing a frame does not wait for the server. The 0
  // returned says nothing about whether the send worked.
  MSG_BUF m = new_request(MSG_CMD_UNLOCK_FRAME, false);
  m.frame_info.serial_no = frame->serial_no;
  m.frame_info.format = frame->format;
  send_only(m);
  return 0;
}

int GetMediaInfo(FrameInfo_t* frame) {
  MSG_BUF m = new_request(MSG_CMD_GET_MEDIA_INFO);
  const int ret = exchange(&m);
  // For this command ret is the answer itself and not a status, so a failed exchange stores -1 as
  // the format.
  if (frame != nullptr) frame->format = ret;
  return ret;
}

int GetVolInfo(FrameInfo_t* frame, int fmt) {
  MSG_BUF m = new_request(MSG_CMD_GET_VOL);
  m.frame_info.format = fmt;
  if (exchange(&m) != 0) {
    if (frame != nullptr) frame->size = 0;
    return -1;
  }
  if (frame != nullptr) {
    // Size and offset are filled in before the range check, so a size of 0x80000000 still reaches
    // the struct although the call returns -1.
    frame->size = m.frame_info.size;
    frame->offset = m.frame_info.offset;
  }
  // A size that does not fit an int is no header this side can use.
  return m.frame_info.size > 0x7FFFFFFFu ? -1 : static_cast<int>(m.frame_info.size);
}

FrameInfo_t WaitNewFrame(int fmt) {
  MSG_BUF m = new_request(MSG_CMD_GET_NEW_FRAME);
  m.frame_info.format = fmt;
  // Holds the link lock until the reply arrives, so a late answer also delays requests from other
  // threads.
  exchange(&m);
  FrameInfo_t out = m.frame_info;
  if (m.ret != 0) out.serial_no = -1;
  return out;
}

int LockMpeg4IFrame(FrameInfo_t* frame, int fmt) {
  MSG_BUF m = new_request(MSG_CMD_GET_AND_LOCK_IFRAME);
  m.frame_info.format = fmt;
  const int ret = exchange(&m);
  FrameInfo_t out = m.frame_info;
  // Keeps two kinds of failure apart: ret -1, which includes a broken link, gives serial -1, and
  // any other non-zero ret, say 3, gives -2. The caller sees the same value in the struct and as
  // the result.
  if (ret == -1) {
    out.serial_no = -1;
  } else if (ret != 0) {
    out.serial_no = -2;
  }
  if (frame != nullptr) *frame = out;
  return out.serial_no;
}

int SendQuitCmd() {
  // A camera told to quit goes silent: that is no fault, and nothing more
  // is asked of it (a request now would wait out the limit for nothing).
  g_raise_on_loss = false;
  send_only(new_request(MSG_CMD_QUIT, false));
  g_lost = true;
  return 0;
}

// ---- audio-service notifications --------------------------------------------------

namespace {
// The audio service is a peer of its own: its silence ends this wait and is
// logged once, and nothing else (the camera and the recording go on).
int audio_notify(std::int32_t what) {
  const int q = audQid.load();
  AudMsgBuf_t m{};
  m.mtype = AUD_MSG_TYPE_REQUEST;
  m.msg = what;
  av_msgsnd(q, m, AUD_MSG_PAYLOAD_LEN, IPC_NOWAIT);
  std::lock_guard<std::mutex> lock(g_aud_mutex);
  const std::uint32_t w = g_aud_watch.begin(q, AUD_MSG_TYPE_REPLY);
  int got = -1;
  for (;;) {
    AudMsgBuf_t reply{};
    if (av_msgrcv(q, &reply, AUD_MSG_PAYLOAD_LEN, AUD_MSG_TYPE_REPLY, 0) < 0) break;
    if (reply.msg != kAudMarker) {
      got = 0;
      break;
    }
    if (static_cast<std::uint32_t>(reply.sampleRate) == w) {
      got = 1;
      break;
    }
  }
  g_aud_watch.end(w);
  if (got == 1 && !g_aud_silence_logged.exchange(true)) {
    log_write(LogDest::NAND, "[%s:%d] the audio service did not answer 0x%x within %u ms; going on without it\n",
              "audio_notify", 1, static_cast<unsigned>(what), static_cast<unsigned>(kAvReplyLimitMs));
  }
  return got == 0 ? 0 : -1;
}
}  // namespace

int AudioNotifyAVServerStart() { return audio_notify(AUD_MSG_AVSERVER_START); }
int AudioNotifyAVServerEnd() { return audio_notify(AUD_MSG_AVSERVER_END); }
