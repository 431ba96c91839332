// The recorder's end of the AV-server link against a small fake server that
// reads the raw System V queue, so the bytes on the wire are checked exactly.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avlink/av_link.h"
#include "avlink/av_msg.h"
#include "avlink/frame_access.h"
#include "capture/capture.h"
#include "core/globals.h"
#include "platform/platform.h"
#include "support/temp_board.h"

namespace {

using Bytes = std::array<std::uint8_t, 84>;

// Layout that msgsnd and msgrcv expect: a long type first, then the payload. The sizes passed to
// those calls leave out mtype, so a full message counts as 80 bytes although it fills 84 on the
// board, where the type takes 4.
struct RawKernelMsg {
  long mtype;
  unsigned char text[80];
};

// Looks the queue up without IPC_CREAT, so an absent queue is skipped rather than created. System
// V queues outlive the process that made them, so leftovers from an earlier run have to be removed
// explicitly.
void remove_queue(key_t key) {
  const int id = ::msgget(key, 0);
  if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
}

// With flags 0 the lookup creates nothing, so asking does not change the answer of a later check.
bool queue_exists(key_t key) { return ::msgget(key, 0) >= 0; }

// Takes one raw message of a type without waiting; the board layout (4-byte
// type + payload) is rebuilt here independently of the link's own helpers.
bool take_raw(key_t key, long type, Bytes* out, ssize_t* len = nullptr) {
  const int id = ::msgget(key, 0);
  if (id < 0) return false;
  RawKernelMsg k{};
  // IPC_NOWAIT makes an empty queue return -1 at once. Without MSG_NOERROR a payload over 80 bytes
  // would also fail instead of being cut.
  const ssize_t n = ::msgrcv(id, &k, sizeof k.text, type, IPC_NOWAIT);
  if (n < 0) return false;
  // Clears what a short message does not cover: an 8-byte payload fills offsets 4 to 11, and the
  // rest must read as zero.
  out->fill(0);
  const std::int32_t t = static_cast<std::int32_t>(k.mtype);
  std::memcpy(out->data(), &t, 4);
  std::memcpy(out->data() + 4, k.text, static_cast<std::size_t>(n));
  // Counts the payload only, without the 4 type bytes written in front of it.
  if (len) *len = n;
  return true;
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper but not the
// calling test. The queue is created if absent, and len must not exceed the 80 bytes of text.
void put_raw(key_t key, long type, const void* payload, std::size_t len) {
  const int id = ::msgget(key, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  RawKernelMsg k{};
  k.mtype = type;
  std::memcpy(k.text, payload, len);
  ASSERT_EQ(::msgsnd(id, &k, len, IPC_NOWAIT), 0);
}

// Offsets count from the 4-byte type, so 4 is the command, 8 is Src, 12 is ret and 16 is where the
// parameters begin. Copying avoids an unaligned or wrongly typed read of the byte array.
std::int32_t i32_at(const Bytes& b, std::size_t off) {
  std::int32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// A stand-in AV server: answers every request of type 1 on the command queue
// (the reply starts as a copy of the request with Des = Src and ret 0, then
// the responder may change it) and keeps the raw bytes of what it received.
class FakePeer {
 public:
  using Responder = std::function<void(const MSG_BUF& req, MSG_BUF* reply)>;

  explicit FakePeer(Responder r = {}) : responder_(std::move(r)) {
    // Opens or creates the queue before the thread starts, so loop() has an id from its first pass
    // and a peer can be built before the link is opened.
    qid_ = ::msgget(MSG_KEY, IPC_CREAT | 0666);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakePeer() {
    // The receive in loop() does not wait, so the thread keeps coming back to this flag and the
    // join can finish.
    stop_ = true;
    thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::vector<ssize_t> lengths() {
    std::lock_guard<std::mutex> lock(mu_);
    return lens_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    got_.clear();
    lens_.clear();
  }
  // From now on requests are taken and kept, never answered (a camera
  // program that hangs).
  void go_silent() { silent_ = true; }
  // Waits (bounded) until n requests have arrived.
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (got_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void loop() {
    while (!stop_.load()) {
      RawKernelMsg k{};
      const ssize_t n = ::msgrcv(qid_, &k, sizeof k.text, MSG_TYPE_MSG1, IPC_NOWAIT);
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      Bytes b{};
      const std::int32_t t = static_cast<std::int32_t>(k.mtype);
      std::memcpy(b.data(), &t, 4);
      std::memcpy(b.data() + 4, k.text, static_cast<std::size_t>(n));
      MSG_BUF req;
      std::memcpy(&req, b.data(), sizeof req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(b);
        lens_.push_back(n);
      }
      if (req.Src == 0 || silent_.load()) continue;
      MSG_BUF reply = req;
      reply.Des = req.Src;
      reply.ret = 0;
      if (responder_) responder_(req, &reply);
      RawKernelMsg out{};
      out.mtype = reply.Des;
      std::memcpy(out.text, reinterpret_cast<const unsigned char*>(&reply) + 4, 80);
      ::msgsnd(qid_, &out, 80, 0);
    }
  }

  Responder responder_;
  int qid_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  // Guards got_ and lens_, which the peer thread fills and the test thread reads and clears.
  std::mutex mu_;
  std::vector<Bytes> got_;
  std::vector<ssize_t> lens_;
  std::thread thread_;
};

// A board with a frame-memory file, and no queues left from anyone else.
class LinkTest : public ::testing::Test {
 protected:
  // The frame region is the upper half of a 0x20000-byte file: it starts at 0x10000 and ends
  // exactly at the end of the file.
  static constexpr std::uint32_t kPhys = 0x10000;
  static constexpr std::uint32_t kSize = 0x10000;

  void SetUp() override {
    remove_queue(MSG_KEY);
    remove_queue(AUD_MSG_KEY);
    board_.write("/dev/cmem", std::string(kPhys + kSize, '\0'));
  }
  void TearDown() override {
    if (virptr != nullptr) {
      VidraInterfaceExit();
    } else if (hndlVidraDrvSem.load() != nullptr) {
      VidraDrvExit();
    }
    remove_queue(MSG_KEY);
    remove_queue(AUD_MSG_KEY);
    closeapp_flag = 0;
  }

  // Answers the memory request with our file's range.
  static void memory_answer(const MSG_BUF& req, MSG_BUF* reply) {
    // ret is left alone, so the peer's default of 0 stands. Other commands pass through untouched,
    // which lets a test's own responder call this first and then add its cases.
    if (req.cmd == MSG_CMD_GET_MEM) {
      reply->mem_info.addr = kPhys;
      reply->mem_info.size = kSize;
    }
  }

  testing_support::TempBoard board_;
};

TEST_F(LinkTest, InitRefusesIdsOutsideOneToTwentyWithoutTouchingQueues) {
  // 0 and 21 are the nearest values outside the accepted range. After each refusal gProcId must
  // still read 1, its value while the link is closed.
  for (int id : {0, 21, -1, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(VidraDrvInit(id), -1);
    EXPECT_EQ(gProcId.load(), 1);
    EXPECT_EQ(hndlVidraDrvSem.load(), nullptr);
    EXPECT_FALSE(queue_exists(MSG_KEY));
    EXPECT_FALSE(queue_exists(AUD_MSG_KEY));
  }
}

TEST_F(LinkTest, InitCreatesBothQueuesAndExitLeavesThem) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(VidraDrvInit(17), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VidraDrvInit: 17"), std::string::npos) << err;
  std::size_t creates = 0;
  // Each search resumes one character past the last hit, so every occurrence is counted once; one
  // is expected per queue.
  for (std::size_t p = err.find("Creat queue id:"); p != std::string::npos; p = err.find("Creat queue id:", p + 1)) {
    ++creates;
  }
  EXPECT_EQ(creates, 2u) << err;
  EXPECT_EQ(gProcId.load(), 17);
  EXPECT_NE(hndlVidraDrvSem.load(), nullptr);
  for (key_t key : {MSG_KEY, AUD_MSG_KEY}) {
    const int id = ::msgget(key, 0);
    ASSERT_GE(id, 0);
    struct msqid_ds ds {};
    ASSERT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
    // The umask does not apply to System V queues, so the mode requested at creation shows up
    // unchanged.
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0666u);
  }
  // Looking up a key returns the same id for as long as the queue exists, so a fresh lookup must
  // match the stored global.
  EXPECT_EQ(qid.load(), ::msgget(MSG_KEY, 0));
  EXPECT_EQ(audQid.load(), ::msgget(AUD_MSG_KEY, 0));

  // Opening again finds the queues: no second creation.
  testing::internal::CaptureStderr();
  EXPECT_GE(Msg_Init(MSG_KEY), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Creat"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(VidraDrvExit(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("VidraDrvExit: 17"), std::string::npos);
  EXPECT_EQ(gProcId.load(), 1);
  EXPECT_EQ(hndlVidraDrvSem.load(), nullptr);
  EXPECT_FALSE(gCmemInitialized.load());
  // Closing the link resets its own state but leaves both queues in the system.
  EXPECT_TRUE(queue_exists(MSG_KEY));
  EXPECT_TRUE(queue_exists(AUD_MSG_KEY));
}

TEST_F(LinkTest, InitFailsCleanlyWithoutTheFrameMemoryDriver) {
  board_.remove("/dev/cmem");
  EXPECT_EQ(VidraDrvInit(17), -1);
  EXPECT_EQ(gProcId.load(), 1);
  EXPECT_EQ(hndlVidraDrvSem.load(), nullptr);
  EXPECT_FALSE(gCmemInitialized.load());
  EXPECT_FALSE(queue_exists(MSG_KEY));
}

TEST_F(LinkTest, LinkLockRefusesNullHandles) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(SemWait(nullptr), -1);
  EXPECT_EQ(SemRelease(nullptr), -1);
  EXPECT_EQ(DestroySem(nullptr), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: SemWait: Invalid Semaphore handler"), std::string::npos);
  EXPECT_NE(err.find("Error: SemRelease: Invalid Semaphore handler"), std::string::npos);
  EXPECT_NE(err.find("Error: DestroySem: Invalid Semaphore handler"), std::string::npos);

  SemHandl_t h = MakeSem();
  ASSERT_NE(h, nullptr);
  // No release comes before this wait, so a new lock has to start out free or the test would block
  // here.
  EXPECT_EQ(SemWait(h), 0);
  EXPECT_EQ(SemRelease(h), 0);
  EXPECT_EQ(DestroySem(h), 0);
}

TEST_F(LinkTest, RequestsAreRefusedWhileTheLinkIsDown) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetTStamp(1), -1);
  // Each kind of result has its own failure mark: -1 for a plain code, address 0 for a memory
  // range, serial -1 for a frame.
  EXPECT_EQ(GetPhyMem().addr, 0u);
  EXPECT_EQ(GetCurrentFrame(FMT_MPEG4).serial_no, -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SemWait: Invalid Semaphore handler"), std::string::npos);
}

struct WireCase {
  const char* name;
  std::function<int()> call;
  std::int32_t cmd;
  std::vector<std::uint8_t> param;  // bytes expected from offset 16; the rest zero
};

// Copies the host's byte order, which on a little-endian machine turns 30000 (0x7530) into 30 75
// 00 00.
std::vector<std::uint8_t> le32(std::int32_t v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The first argument is taken by value, so appending changes a private copy and calls can be
// nested.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> text(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TEST_F(LinkTest, SettersPutExactlyTheirParametersOnTheWire) {
  // Static, so the lambda that uses it needs no capture. With no terminator, only the size passed
  // along can end the string at 20 characters.
  static const char kField[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                  'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T'};  // no terminator
  // Six characters too long: after the 4-byte length, 64 characters fill the 68 parameter bytes
  // (84 - 16) exactly.
  const std::string long_text(70, 'x');
  const VidraMotionPrm motion{1, 1, 0, 50, 0xFFF};
  OSDPrm osd{};
  osd.dateEnable = 1;
  osd.textPos = 3;
  std::memcpy(osd.text, "HELLO", 5);
  std::vector<std::uint8_t> osd_bytes(sizeof osd);
  std::memcpy(osd_bytes.data(), &osd, sizeof osd);

  // The stream number selects the command code: frame rate uses 26 for stream 0, 27 for stream 1
  // and 28 for stream 5. An empty param means that all bytes from offset 16 on must be zero. The
  // lambdas that capture by reference use this test's locals, so they must run before it returns.
  const std::vector<WireCase> cases = {
      {"framerate stream 0", [] { return SetStreamFramerate(0, 30000); }, 26, le32(30000)},
      {"framerate stream 1", [] { return SetStreamFramerate(1, 15000); }, 27, le32(15000)},
      {"framerate stream 5", [] { return SetStreamFramerate(5, 15000); }, 28, le32(15000)},
      {"user string ABC", [] { return SetOsdUserStr("ABC"); }, 79, cat(le32(3), text("ABC"))},
      {"user string cut to 64", [&] { return SetOsdUserStr(long_text.c_str()); }, 79,
       cat(le32(64), text(std::string(64, 'x')))},
      {"unterminated 20-byte field", [] { return SetOsdUserStr(kField, sizeof kField); }, 79,
       cat(le32(20), text("ABCDEFGHIJKLMNOPQRST"))},
      {"date/time overlay", [] { return SetTStamp(1); }, 34, {1}},
      {"OSD enable", [] { return SetOSDEnable(3); }, 60, {3}},
      {"speed type", [] { return SetSpeedType(2); }, 69, {2}},
      {"speed value", [] { return SetSpeedValue(88); }, 71, le32(88)},
      {"bright control", [] { return SetBrightControl(-5); }, 72, le32(-5)},
      {"motion detect", [] { return EnableMotionDetect(1); }, 73, {1}},
      {"voice indicator", [] { return SetOsdVoice(1); }, 77, {1}},
      {"microphone mute", [] { return SetAudioInMute(1); }, 78, {1}},
      {"display off", [] { return SetDisplayValue(0); }, 51, {}},
      {"text enable", [] { return SetAvOsdTextEnable(1); }, 44, le32(1)},
      {"motion parameters", [&] { return VidraSetMotion(&motion); }, 39,
       cat(cat(cat(cat(le32(1), le32(1)), le32(0)), le32(50)), le32(0xFFF))},
      {"second stream bit rate", [] { return SetEncBitrate(1, 2000000); }, 21, le32(2000000)},
      {"OSD parameters, third stream", [&] { return SetOSDPrmMsg(2, &osd); }, 50, osd_bytes},
      {"clip name", [] { return SetClipSnapName("CLIP"); }, 52, cat(le32(4), text("CLIP"))},
      {"force I-frame", [] { return SendForceIFrameMsg(0); }, 61, {}},
  };

  // Without a responder every reply keeps ret 0, which is the result expected from each call
  // below.
  FakePeer peer;
  ASSERT_EQ(VidraDrvInit(17), 0);
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's request, so that entry 0 belongs to this one.
    peer.clear();
    EXPECT_EQ(c.call(), 0);
    ASSERT_TRUE(peer.wait_for(1));
    const std::vector<Bytes> got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(peer.lengths()[0], 80);
    Bytes want{};
    // Des 1 (the server), the command, Src 17 (the id given to VidraDrvInit) and ret 0.
    const std::int32_t head[4] = {1, c.cmd, 17, 0};
    std::memcpy(want.data(), head, sizeof head);
    std::copy(c.param.begin(), c.param.end(), want.begin() + 16);
    // Comparing all 84 bytes also catches stray data left in the unused part of a message.
    EXPECT_EQ(got[0], want);
  }
}

TEST_F(LinkTest, ResultIsTheRepliesRetAndOnlyOurReplyTypeIsTaken) {
  // A reply meant for another process waits on the queue first.
  put_raw(MSG_KEY, 18, std::array<std::uint8_t, 80>{}.data(), 80);
  FakePeer peer([](const MSG_BUF& req, MSG_BUF* reply) {
    if (req.cmd == MSG_CMD_SET_TSTAMP) reply->ret = -7;
  });
  ASSERT_EQ(VidraDrvInit(17), 0);
  EXPECT_EQ(SetTStamp(0), -7);
  // A later call gets its own 0, so the -7 before it was not kept.
  EXPECT_EQ(SetOsdLive(0), 0);
  Bytes other{};
  // The message of type 18 was ahead of both replies, yet it is still waiting, so the link selects
  // by type and not by arrival.
  EXPECT_TRUE(take_raw(MSG_KEY, 18, &other));
}

TEST_F(LinkTest, ConcurrentRequestsEachGetTheirOwnReply) {
  // The server answers with the command code, so a reply taken by the wrong
  // exchange shows as a wrong result.
  FakePeer peer([](const MSG_BUF& req, MSG_BUF* reply) { reply->ret = req.cmd; });
  ASSERT_EQ(VidraDrvInit(17), 0);
  std::atomic<int> wrong{0};
  // All three threads share id 17, so their replies have the same type and the queue cannot tell
  // them apart. Results only match if each send and its receive are kept together as one exchange.
  auto worker = [&](int which) {
    for (int i = 0; i < 150; ++i) {
      const int r = which == 0 ? SetTStamp(1) : which == 1 ? SetSpeedValue(i) : EnableMotionDetect(0);
      const int want = which == 0 ? MSG_CMD_SET_TSTAMP : which == 1 ? MSG_CMD_SET_SPEED_VALUE : MSG_CMD_ENABLE_MOTION_DETECT;
      if (r != want) ++wrong;
    }
  };
  std::thread a(worker, 0), b(worker, 1), c(worker, 2);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LinkTest, RequestsWithoutReplyReturnOnceQueued) {
  ASSERT_EQ(VidraDrvInit(17), 0);  // nobody reads the queue
  FrameInfo_t f{};
  f.serial_no = 42;
  f.format = FMT_AUDIO;
  EXPECT_EQ(UnlockFrame(&f), 0);
  EXPECT_EQ(SendQuitCmd(), 0);
  Bytes unlock{}, quit{};
  // Messages of one type come out in the order they were sent, so the unlock is taken before the
  // quit.
  ASSERT_TRUE(take_raw(MSG_KEY, 1, &unlock));
  ASSERT_TRUE(take_raw(MSG_KEY, 1, &quit));
  EXPECT_EQ(i32_at(unlock, 4), MSG_CMD_UNLOCK_FRAME);
  EXPECT_EQ(i32_at(unlock, 8), 0);  // Src 0: no reply wanted
  EXPECT_EQ(i32_at(unlock, 28), 42);
  EXPECT_EQ(i32_at(unlock, 44), FMT_AUDIO);
  EXPECT_EQ(i32_at(quit, 4), MSG_CMD_QUIT);
  EXPECT_EQ(i32_at(quit, 8), 0);
}

TEST_F(LinkTest, PollingTakesEveryWaitingReplyWithoutBlocking) {
  ASSERT_EQ(VidraDrvInit(17), 0);
  EXPECT_LT(VidraPollingMsg(), 0);  // nothing waiting
  for (std::int32_t ret : {3, 4}) {
    std::array<std::uint8_t, 80> payload{};
    std::memcpy(payload.data() + 8, &ret, 4);  // ret is at message offset 12
    put_raw(MSG_KEY, 17, payload.data(), 80);
  }
  // Both waiting replies are consumed in one call and the result is the last one's ret, 4 after 3.
  EXPECT_EQ(VidraPollingMsg(), 4);
  Bytes b{};
  EXPECT_FALSE(take_raw(MSG_KEY, 17, &b));
  int polls = 0;
  while (take_raw(MSG_KEY, 1, &b)) {
    EXPECT_EQ(i32_at(b, 4), MSG_CMD_POLLING);
    ++polls;
  }
  // One request for each of the two VidraPollingMsg calls; nobody reads the queue here, so both
  // are still there.
  EXPECT_EQ(polls, 2);
}

TEST_F(LinkTest, AudioNotificationSendsAndWaitsForTheServiceAnswer) {
  ASSERT_EQ(VidraDrvInit(17), 0);
  const std::int32_t answer[2] = {0x900, 8000};
  // Queued in advance, since the call waits for a type 2 answer and no service is running to send
  // one.
  put_raw(AUD_MSG_KEY, 2, answer, 8);
  EXPECT_EQ(AudioNotifyAVServerStart(), 0);
  Bytes b{};
  ssize_t len = 0;
  ASSERT_TRUE(take_raw(AUD_MSG_KEY, 1, &b, &len));
  EXPECT_EQ(len, 8);
  EXPECT_EQ(i32_at(b, 0), 1);
  EXPECT_EQ(i32_at(b, 4), 0x900);
  EXPECT_EQ(i32_at(b, 8), 0);
}

// ---- frame access ---------------------------------------------------------------

TEST_F(LinkTest, EveryOperationIsRefusedBeforeTheMemoryIsMapped) {
  // Odd fields get serial -1 and even ones 3, so the refusal does not depend on the serial being
  // valid.
  for (unsigned field = 0; field <= 30; ++field) {
    AV_DATA d{};
    EXPECT_EQ(GetAVData(field, field % 2 ? -1 : 3, &d), -104) << field;
  }
  EXPECT_FALSE(queue_exists(MSG_KEY));  // nothing was sent
}

TEST_F(LinkTest, InitInterfaceMapsOnceAndWarnsOnASecondMapping) {
  FakePeer peer(memory_answer);
  ASSERT_EQ(Init_Interface(17), 0);
  ASSERT_NE(virptr, nullptr);
  EXPECT_EQ(gMemSize, kSize);
  // The mapping is the file's range at the physical address.
  virptr[0] = 0x5A;
  // A write through virptr shows up when the file is read, so the mapping is shared and begins at
  // kPhys.
  EXPECT_EQ(board_.read("/dev/cmem")[kPhys], '\x5A');

  unsigned char* before = virptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(func_get_mem(nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Memory map have been done before"),
            std::string::npos);
  EXPECT_EQ(virptr, before);
}

TEST_F(LinkTest, InitInterfaceFailuresAreLoggedAndCloseTheLink) {
  struct Case {
    const char* name;
    std::uint32_t addr, size;
    std::int32_t ret;
    const char* message;
  };
  // The first case offers a good range, so ret alone must cause the refusal. The second asks for
  // 0x10000 + 0x40000 = 0x50000, well past the file's end at 0x20000.
  const Case cases[] = {
      {"refused", kPhys, kSize, -1, "Error: Memory return Invalid"},
      {"beyond the device", kPhys, kSize * 4, 0, "allocPool: Failed to mmap buffer at physical address 0x10000"},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case and gone at the end of it, so two peers never compete for one
    // queue.
    FakePeer peer([&](const MSG_BUF& req, MSG_BUF* reply) {
      if (req.cmd != MSG_CMD_GET_MEM) return;
      reply->mem_info.addr = c.addr;
      reply->mem_info.size = c.size;
      reply->ret = c.ret;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(Init_Interface(17), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_EQ(virptr, nullptr);
    EXPECT_EQ(gProcId.load(), 1);
    EXPECT_EQ(hndlVidraDrvSem.load(), nullptr);
    const std::string log = board_.all_sd_logs();
    std::size_t n = 0;
    for (std::size_t p = log.find("ERROR : Init_Interface 2"); p != std::string::npos;
         p = log.find("ERROR : Init_Interface 2", p + 1)) {
      ++n;
    }
    // The board and its logs last through the loop, so the count grows by one per case: 1, then 2.
    EXPECT_EQ(n, ++logged);
  }
}

TEST_F(LinkTest, SerialsAreCheckedBeforeAnythingIsSent) {
  FakePeer peer([](const MSG_BUF& req, MSG_BUF* reply) {
    memory_answer(req, reply);
    if (req.cmd == MSG_CMD_GET_MEDIA_INFO) reply->ret = 10;
  });
  ASSERT_EQ(Init_Interface(17), 0);
  // The memory request from Init_Interface has to be recorded before clear(), or it would be
  // counted with the calls below.
  ASSERT_TRUE(peer.wait_for(1));
  peer.clear();
  AV_DATA d{};
  // Fields 8, 4 and 10 refuse a negative serial, while 12 and 13 refuse the 5 and 0 given here;
  // the tests of the current frame pass them -1. Unknown fields give -200 instead.
  EXPECT_EQ(GetAVData(8, -1, &d), -100);
  EXPECT_EQ(GetAVData(4, -3, &d), -100);
  EXPECT_EQ(GetAVData(10, -1, &d), -100);
  EXPECT_EQ(GetAVData(12, 5, &d), -100);
  EXPECT_EQ(GetAVData(13, 0, &d), -100);
  EXPECT_EQ(GetAVData(2, 0, &d), -200);
  EXPECT_EQ(GetAVData(99, 0, &d), -200);
  EXPECT_EQ(GetAVData(7, 0, &d), 0);
  // The media request is answered, so everything before it has been read.
  EXPECT_EQ(GetAVData(24, 123, &d), 0);
  // The value comes from the reply's ret, which the responder set to 10.
  EXPECT_EQ(d.flags, 10u);
  const std::vector<Bytes> got = peer.received();
  // Only the media request arrived, so the refusals and the successful field 7 were settled
  // without the server.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(i32_at(got[0], 4), MSG_CMD_GET_MEDIA_INFO);
}

// The server's answer to a lock, as the capture code sees it.
class LockResultTest : public LinkTest {
 protected:
  // Sets the lock answer, then opens the link. The peer has to exist first, because Init_Interface
  // waits for its memory reply.
  void start(std::int32_t lock_ret, std::uint32_t offset = 0x100, std::uint32_t size = 0x40) {
    lock_ret_ = lock_ret;
    offset_ = offset;
    size_ = size;
    peer_ = std::make_unique<FakePeer>([this](const MSG_BUF& req, MSG_BUF* reply) {
      memory_answer(req, reply);
      if (req.cmd == MSG_CMD_LOCK_FRAME || req.cmd == MSG_CMD_GET_AND_LOCK_IFRAME) {
        // Read afresh for each request, so a test can change the answer between calls without
        // restarting the peer.
        reply->ret = lock_ret_.load();
        reply->frame_info.offset = offset_.load();
        reply->frame_info.size = size_.load();
        reply->frame_info.width = 320;
        reply->frame_info.height = 240;
        reply->frame_info.flags = 1;
        reply->frame_info.frameType = 7;
        reply->frame_info.timestamp = 123456;
        reply->frame_info.ref_serial[3] = 77;
        // A key-frame lock does not name a frame, so the server supplies the serial. For a plain
        // lock the reply keeps the requested one, being a copy of the request.
        if (req.cmd == MSG_CMD_GET_AND_LOCK_IFRAME) reply->frame_info.serial_no = 30;
      }
    });
    ASSERT_EQ(Init_Interface(17), 0);
  }
  void TearDown() override {
    // The link is closed while the peer can still answer; only then is the peer stopped.
    LinkTest::TearDown();
    peer_.reset();
  }
  std::atomic<std::int32_t> lock_ret_{0};
  std::atomic<std::uint32_t> offset_{0}, size_{0};
  std::unique_ptr<FakePeer> peer_;
};

TEST_F(LockResultTest, VideoAndAudioLockResultsAreMapped) {
  struct Case {
    std::int32_t server;
    int video;
    const char* printed;
  };
  const Case cases[] = {
      {-98, -1, nullptr},
      {-99, -102, "RET_OVERWRTE"},
      {-100, -103, "RET_NO_MEM"},
      {-101, -104, "RET_ERROR_OP: serial: 10"},
      {-7, -400, "RET_UNKNOWN_ERROR"},
  };
  start(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    lock_ret_ = c.server;
    AV_DATA d{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetAVData(8, 10, &d), c.video);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.printed != nullptr) {
      EXPECT_NE(err.find(c.printed), std::string::npos) << err;
    } else {
      // "Not yet" is an ordinary answer and must print nothing, unlike the real failures.
      EXPECT_EQ(err, "");
    }
    const int audio = GetAVData(4, 10, &d);
    if (c.server == -98) {
      EXPECT_EQ(audio, -1);
    } else {
      EXPECT_LT(audio, 0);
      // -1 is reserved for "not yet", so a caller that retries on it cannot mistake another audio
      // failure for it.
      EXPECT_NE(audio, -1);
    }
  }
}

TEST_F(LockResultTest, ALockedFramePointsIntoTheRegion) {
  start(0, 0x200, 0x80);
  AV_DATA d{};
  ASSERT_EQ(GetAVData(8, 10, &d), 0);
  EXPECT_EQ(d.serial, 10u);
  EXPECT_EQ(d.ptr, virptr + 0x200);
  EXPECT_EQ(d.size, 0x80u);
  EXPECT_EQ(d.width, 320u);
  EXPECT_EQ(d.flags, 1u);
  EXPECT_EQ(d.frameType, 7u);
  EXPECT_EQ(d.timestamp, 123456u);
  EXPECT_EQ(d.ref_serial[3], 77);

  AV_DATA i{};
  ASSERT_EQ(GetAVData(9, 0, &i), 0);
  EXPECT_EQ(i.serial, 30u);
  EXPECT_EQ(i.ptr, virptr + 0x200);
  lock_ret_ = -1;
  EXPECT_EQ(GetAVData(9, 0, &i), -1);
  lock_ret_ = -5;
  // The key-frame lock has its own mapping: -5 becomes -103 here, while -1 stays -1.
  EXPECT_EQ(GetAVData(9, 0, &i), -103);
}

TEST_F(LockResultTest, DescriptorsOutsideTheRegionAreFailedLocksAndGivenBack) {
  struct Case {
    std::uint32_t offset, size;
  };
  // In turn: 0xFFF0 + 0x20 = 0x10010, past the 0x10000 region; a start right at the end; a sum
  // that wraps to 0x10 in 32 bits and would look small if simply added; and a size one byte over
  // the whole region.
  const Case cases[] = {{kSize - 0x10, 0x20}, {kSize, 1}, {0xFFFFFFF0u, 0x20}, {0, kSize + 1}};
  start(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    offset_ = c.offset;
    size_ = c.size;
    peer_->clear();
    AV_DATA d{};
    d.ptr = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetAVData(8, 11, &d), -104);
    EXPECT_EQ(GetAVData(4, 12, &d), -104);
    EXPECT_EQ(GetAVData(9, 0, &d), -104);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the frame memory"), std::string::npos);
    EXPECT_EQ(d.ptr, nullptr);
    // Each refused frame was unlocked again: lock, unlock per call.
    ASSERT_TRUE(peer_->wait_for(6));
    // Three calls give lock and unlock in turn, so the unlocks sit at 1, 3 and 5. Offset 28 holds
    // the serial and 44 the format.
    const std::vector<Bytes> got = peer_->received();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(i32_at(got[1], 4), MSG_CMD_UNLOCK_FRAME);
    EXPECT_EQ(i32_at(got[1], 28), 11);
    EXPECT_EQ(i32_at(got[3], 4), MSG_CMD_UNLOCK_FRAME);
    EXPECT_EQ(i32_at(got[3], 28), 12);
    EXPECT_EQ(i32_at(got[3], 44), FMT_AUDIO);
    EXPECT_EQ(i32_at(got[5], 4), MSG_CMD_UNLOCK_FRAME);
    // The serial the server chose, not the 0 passed to GetAVData.
    EXPECT_EQ(i32_at(got[5], 28), 30);
  }
  // A descriptor ending exactly at the end of the region is fine.
  offset_ = kSize - 0x20;
  // 0xFFE0 + 0x20 = 0x10000, exactly the region's size, so the end itself is allowed.
  size_ = 0x20;
  AV_DATA d{};
  EXPECT_EQ(GetAVData(8, 13, &d), 0);
}

TEST_F(LinkTest, CodecHeaderIsCopiedCutAndChecked) {
  std::atomic<std::uint32_t> offset{0x300}, size{300};
  FakePeer peer([&](const MSG_BUF& req, MSG_BUF* reply) {
    memory_answer(req, reply);
    if (req.cmd == MSG_CMD_GET_VOL) {
      reply->frame_info.offset = offset.load();
      reply->frame_info.size = size.load();
    }
  });
  ASSERT_EQ(Init_Interface(17), 0);
  for (int i = 0; i < 300; ++i) virptr[0x300 + i] = static_cast<unsigned char>(i);
  AV_DATA d{};
  ASSERT_EQ(GetAVData(6, 0, &d), 0);
  // The 300 bytes offered are cut to 256.
  EXPECT_EQ(d.size, 256u);
  EXPECT_EQ(d.ptr, VolInfo);
  EXPECT_EQ(std::memcmp(VolInfo, virptr + 0x300, 256), 0);

  size = 20;
  ASSERT_EQ(GetAVData(16, 0, &d), 0);
  EXPECT_EQ(d.size, 20u);
  // Field 16 fills a buffer of its own, so it does not overwrite the header that field 6 returned.
  EXPECT_EQ(d.ptr, VolInfo_cif);

  // 0xFFFC plus the 20 bytes still set ends at 0x10010, outside the region.
  offset = kSize - 4;
  testing::internal::CaptureStderr();
  EXPECT_LT(GetAVData(6, 0, &d), 0);
  testing::internal::GetCapturedStderr();
  // The size of 20 from the previous call must not survive the failure.
  EXPECT_EQ(d.size, 0u);
}

TEST_F(LinkTest, CurrentFrameFillsItsFieldsOrReportsNone) {
  std::atomic<std::int32_t> ret{0};
  FakePeer peer([&](const MSG_BUF& req, MSG_BUF* reply) {
    memory_answer(req, reply);
    if (req.cmd == MSG_CMD_GET_CUR_FRAME) {
      reply->ret = ret.load();
      reply->frame_info.serial_no = 900;
      reply->frame_info.size = 55;
      reply->frame_info.flags = 1;
      reply->frame_info.timestamp = 4242;
      reply->frame_info.ref_serial[3] = 31;
    }
  });
  ASSERT_EQ(Init_Interface(17), 0);
  AV_DATA d{};
  ASSERT_EQ(GetAVData(12, -1, &d), 0);
  EXPECT_EQ(d.serial, 900u);
  EXPECT_EQ(d.size, 55u);
  EXPECT_EQ(d.flags, 1u);
  EXPECT_EQ(d.timestamp, 4242u);
  EXPECT_EQ(d.ref_serial[3], 31);
  AV_DATA a{};
  ASSERT_EQ(GetAVData(13, -1, &a), 0);
  // The server sent 1, but the audio variant leaves this field as the caller had it.
  EXPECT_EQ(a.flags, 0u);  // not an audio field
  ret = -1;
  EXPECT_EQ(GetAVData(12, -1, &d), -1);
  const std::vector<Bytes> got = peer.received();
  ASSERT_GE(got.size(), 3u);
  // Entry 0 is the memory request from Init_Interface, so the video query is 1 and the audio query
  // 2.
  EXPECT_EQ(i32_at(got[1], 44), FMT_MPEG4);
  EXPECT_EQ(i32_at(got[2], 44), FMT_AUDIO);
}

// ---- bounded waits ---------------------------------------------------------------

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A wait the link ends comes at its limit and within one look of its watch
// after it; on a loaded machine the watch may look late, so the bound a test
// allows is generous. What matters is that it ends at all.
constexpr std::uint64_t kEndsWithinMs = 4 * kAvReplyLimitMs;

struct Bounded {
  bool returned = false;
  int result = 0;
  std::uint64_t ms = 0;
};

// Runs call on a thread of its own. A call still waiting after
// kEndsWithinMs fails the test; unstick then lets it return, so that the
// test can end.
Bounded bounded(const std::function<int()>& call, const std::function<void()>& unstick) {
  const auto t0 = Clock::now();
  auto f = std::async(std::launch::async, call);
  Bounded b;
  b.returned = f.wait_for(std::chrono::milliseconds(kEndsWithinMs)) == std::future_status::ready;
  if (!b.returned) unstick();
  b.result = f.get();
  b.ms = ms_since(t0);
  return b;
}

// Lets a request waiting for our reply return: a reply put by hand.
void answer_by_hand() {
  std::array<std::uint8_t, 80> payload{};
  put_raw(MSG_KEY, 17, payload.data(), 80);
}

std::size_t queued(key_t key) {
  struct msqid_ds ds {};
  const int id = ::msgget(key, 0);
  if (id < 0 || ::msgctl(id, IPC_STAT, &ds) != 0) return 0;
  return static_cast<std::size_t>(ds.msg_qnum);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Nobody takes the requests (the camera program was never there, or hangs):
// the request ends at the limit, and nothing more is sent or waited for.
TEST_F(LinkTest, ARequestNobodyAnswersEndsAtTheLimitAndTheLinkIsLost) {
  ASSERT_EQ(VidraDrvInit(17), 0);
  const Bounded b = bounded([] { return SetTStamp(1); }, answer_by_hand);
  ASSERT_TRUE(b.returned) << "the request waited without a bound";
  EXPECT_EQ(b.result, -1);
  EXPECT_GE(b.ms, kAvReplyLimitMs);
  EXPECT_TRUE(av_link_lost());
  EXPECT_EQ(count_of(board_.all_nand_logs(), "av_server.out did not answer command 34 within 3000 ms"), 1u)
      << board_.all_nand_logs();
  // Not raised: only Init_Interface arms the close reason.
  EXPECT_EQ(closeapp_flag.load(), 0u);

  const Bounded later = bounded(
      [] {
        FrameInfo_t f{};
        return SetOsdLive(0) == -1 && UnlockFrame(&f) == 0 ? 0 : -1;
      },
      answer_by_hand);
  ASSERT_TRUE(later.returned);
  EXPECT_EQ(later.result, 0);
  EXPECT_LT(later.ms, kAvReplyLimitMs);
  EXPECT_EQ(queued(MSG_KEY), 1u) << "only the first request went out";
}

// The camera answers after the limit: its reply is taken by nobody, neither
// by a later request of this link nor by the first of a new one.
TEST_F(LinkTest, ALateReplyIsNeverTakenForAnotherRequest) {
  std::atomic<bool> slow{true};
  std::atomic<bool> answered_late{false};
  FakePeer peer([&](const MSG_BUF&, MSG_BUF* reply) {
    if (!slow.exchange(false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kAvReplyLimitMs + kAvWatchPeriodMs + 500));
    reply->ret = 99;
    answered_late = true;
  });
  ASSERT_EQ(VidraDrvInit(17), 0);
  const Bounded b = bounded([] { return SetTStamp(1); }, answer_by_hand);
  ASSERT_TRUE(b.returned);
  EXPECT_EQ(b.result, -1);
  EXPECT_TRUE(av_link_lost());
  for (int i = 0; i < 100 && !(answered_late.load() && queued(MSG_KEY) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answered_late.load());
  const Bounded later = bounded([] { return SetTStamp(1); }, answer_by_hand);
  ASSERT_TRUE(later.returned);
  EXPECT_EQ(later.result, -1);
  EXPECT_EQ(peer.received().size(), 1u);

  // A new link: the late reply answers nothing of it.
  ASSERT_EQ(VidraDrvInit(17), 0);
  EXPECT_FALSE(av_link_lost());
  EXPECT_EQ(SetTStamp(1), 0);
}

// A marker the watch posted for a wait that had its reply meanwhile waits on
// the queue: the next wait passes over it to its own reply.
TEST_F(LinkTest, AMarkerOfAnEarlierWaitIsPassedOver) {
  MSG_BUF marker{};
  marker.cmd = MSG_CMD_END;
  marker.ret = -1;
  marker.mem_info.addr = 0xFFFFFFF1u;
  FakePeer peer([](const MSG_BUF&, MSG_BUF* reply) { reply->ret = 5; });
  ASSERT_EQ(VidraDrvInit(17), 0);
  put_raw(MSG_KEY, 17, reinterpret_cast<const unsigned char*>(&marker) + 4, 80);
  EXPECT_EQ(SetTStamp(1), 5);
  EXPECT_FALSE(av_link_lost());
}

// A queue the camera no longer empties is full: a request without reply (as
// the unlock after every frame, or the quit) waits for room only so long.
TEST_F(LinkTest, AFullQueueBoundsEvenRequestsWithoutReply) {
  ASSERT_EQ(VidraDrvInit(17), 0);
  std::size_t filled = 0;
  for (;;) {
    const int id = ::msgget(MSG_KEY, 0);
    RawKernelMsg k{};
    k.mtype = 1;
    if (::msgsnd(id, &k, sizeof k.text, IPC_NOWAIT) != 0) break;
    ++filled;
  }
  ASSERT_GT(filled, 0u);
  FrameInfo_t f{};
  f.serial_no = 7;
  f.format = FMT_MPEG4;
  const Bounded b = bounded([&] { return UnlockFrame(&f); }, [] { remove_queue(MSG_KEY); });
  ASSERT_TRUE(b.returned) << "the send waited for room without a bound";
  EXPECT_EQ(b.result, 0);
  EXPECT_GE(b.ms, kAvReplyLimitMs);
  EXPECT_TRUE(av_link_lost());
  EXPECT_NE(board_.all_nand_logs().find("av_server.out took no command 7 within 3000 ms"), std::string::npos)
      << board_.all_nand_logs();
  const Bounded later = bounded([] { return SendQuitCmd() == 0 && SetTStamp(1) == -1 ? 0 : -1; },
                                [] { remove_queue(MSG_KEY); });
  ASSERT_TRUE(later.returned);
  EXPECT_EQ(later.result, 0);
  EXPECT_LT(later.ms, kAvReplyLimitMs);
}

// At start-up the camera program never answers the memory request: the link
// set-up fails on its own path (logged, the link closed) within the limit,
// and the close reason is left to the caller.
TEST_F(LinkTest, InitInterfaceFailsWhenTheCameraNeverAnswers) {
  testing::internal::CaptureStderr();
  const Bounded b = bounded([] { return Init_Interface(17); }, answer_by_hand);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b.returned) << "start-up waited for the camera without a bound";
  EXPECT_EQ(b.result, -1);
  EXPECT_NE(err.find("Error: Memory return Invalid"), std::string::npos) << err;
  EXPECT_NE(board_.all_sd_logs().find("ERROR : Init_Interface 2"), std::string::npos);
  EXPECT_EQ(virptr, nullptr);
  EXPECT_EQ(hndlVidraDrvSem.load(), nullptr);
  EXPECT_EQ(closeapp_flag.load(), 0u);
}

// While running, the camera goes silent: the request ends at the limit with
// the camera's error raised once, and the shutdown's own requests to it
// (display off, quit) cost no further wait and reach nobody.
TEST_F(LinkTest, ACameraSilentWhileRunningRaisesItsErrorAndTheShutdownAsksNothingMore) {
  FakePeer peer(memory_answer);
  ASSERT_EQ(Init_Interface(17), 0);
  ASSERT_TRUE(peer.wait_for(1));
  peer.go_silent();
  testing::internal::CaptureStderr();
  const Bounded b = bounded(
      [] {
        AV_DATA d{};
        return GetAVData(AV_OP_LOCK_VIDEO, 10, &d);
      },
      answer_by_hand);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b.returned);
  EXPECT_LT(b.result, 0);
  EXPECT_GE(b.ms, kAvReplyLimitMs);
  EXPECT_EQ(closeapp_flag.load(), static_cast<std::uint32_t>(CLOSE_AVSERVER_ERR2));

  const std::size_t sent = peer.received().size();
  const Bounded shutdown = bounded(
      [] {
        AV_DATA d{};
        const bool refused = SetDisplayValue(0) == -1 && SendQuitCmd() == 0 && GetAVData(AV_OP_CUR_VIDEO, -1, &d) < 0;
        return refused ? 0 : -1;
      },
      [] {
        for (int i = 0; i < 3; ++i) answer_by_hand();
      });
  ASSERT_TRUE(shutdown.returned);
  EXPECT_EQ(shutdown.result, 0);
  EXPECT_LT(shutdown.ms, kAvReplyLimitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer.received().size(), sent);
  EXPECT_EQ(count_of(board_.all_nand_logs(), "av_server.out did not answer command 6"), 1u);
}

// A camera told to quit goes silent on purpose: a request after the quit
// (the power monitor's display output, say) fails at once and raises
// nothing, so a power-loss shutdown stays one.
TEST_F(LinkTest, AfterTheQuitNothingIsAskedAndNothingRaised) {
  FakePeer peer(memory_answer);
  ASSERT_EQ(Init_Interface(17), 0);
  EXPECT_EQ(SendQuitCmd(), 0);
  ASSERT_TRUE(peer.wait_for(2));
  peer.go_silent();
  const Bounded b = bounded([] { return SetDisplayValue(1); }, answer_by_hand);
  ASSERT_TRUE(b.returned);
  EXPECT_EQ(b.result, -1);
  EXPECT_LT(b.ms, kAvReplyLimitMs);
  EXPECT_EQ(closeapp_flag.load(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Bytes> got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(i32_at(got[1], 4), MSG_CMD_QUIT);
}

// The audio service does not answer the start notification: that is logged
// once and is no reason to stop; the camera link goes on.
TEST_F(LinkTest, AudioServiceSilenceEndsTheNotificationOnlyAndIsLoggedOnce) {
  FakePeer peer;
  ASSERT_EQ(VidraDrvInit(17), 0);
  const Bounded b = bounded([] { return AudioNotifyAVServerStart(); },
                            [] {
                              const std::int32_t answer[2] = {0x900, 8000};
                              put_raw(AUD_MSG_KEY, 2, answer, 8);
                            });
  ASSERT_TRUE(b.returned) << "the notification waited for the audio service without a bound";
  EXPECT_EQ(b.result, -1);
  EXPECT_GE(b.ms, kAvReplyLimitMs);
  EXPECT_EQ(count_of(board_.all_nand_logs(), "the audio service did not answer 0x900"), 1u)
      << board_.all_nand_logs();
  EXPECT_FALSE(av_link_lost());
  EXPECT_EQ(closeapp_flag.load(), 0u);
  EXPECT_EQ(SetTStamp(1), 0);
}

// A camera that answers but never has a picture (every lock "not yet"):
// capture gives up after kNoPictureLimitMs with the camera's error, rather
// than wait until the watchdog resets the board.
TEST_F(LinkTest, CaptureGivesUpOnACameraThatNeverHasAPicture) {
  std::atomic<bool> picture{false};
  FakePeer peer([&](const MSG_BUF& req, MSG_BUF* reply) {
    memory_answer(req, reply);
    if (req.cmd == MSG_CMD_GET_CUR_FRAME) reply->frame_info.serial_no = 40;
    if (req.cmd != MSG_CMD_LOCK_FRAME) return;
    if (!picture.load()) {
      reply->ret = LOCK_NOT_YET;
      return;
    }
    reply->frame_info.offset = 0x100;
    reply->frame_info.size = 0x40;
    reply->frame_info.flags = 1;
  });
  ASSERT_EQ(Init_Interface(17), 0);
  unsigned long addr = 0;
  int size = 0, key = 0;
  unsigned long long ts = 0;
  GetVideoInterface(&addr, &size, &key, &ts, 1);
  Video_Serial_Start = -1;
  const auto t0 = Clock::now();
  auto f = std::async(std::launch::async, [&] { return GetVideoInterface(&addr, &size, &key, &ts, 0); });
  if (f.wait_for(std::chrono::milliseconds(6 * kNoPictureLimitMs)) != std::future_status::ready) {
    picture = true;  // lets the wait end
    f.wait();
    FAIL() << "capture waited for a picture without a bound";
  }
  EXPECT_EQ(f.get(), -1);
  EXPECT_GE(ms_since(t0), kNoPictureLimitMs);
  EXPECT_EQ(closeapp_flag.load(), static_cast<std::uint32_t>(CLOSE_AVSERVER_ERR2));
  EXPECT_NE(board_.all_nand_logs().find("no picture from av_server.out for"), std::string::npos);
}

}  // namespace
