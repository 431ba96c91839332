// Parking mode on the AV-server link: what the motion set-up and the
// automatic transitions tell the server, and the motion thread on queue 200.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avlink/av_link.h"
#include "avlink/av_msg.h"
#include "capture/motion.h"
#include "capture/motion_state.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "gsensor/sen3g_monitor.h"
#include "gsensor/sen3g_ring.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

// Looks the key up without IPC_CREAT, so a queue that does not exist is left alone rather than
// created. System V queues outlive the process that made them, so messages left by an aborted run
// would otherwise reach the next test.
void remove_queue(key_t key) {
  const int id = ::msgget(key, 0);
  if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
}

// A stand-in AV server that acknowledges every request and keeps them.
class AckServer {
 public:
  AckServer() : q_(::msgget(MSG_KEY, IPC_CREAT | 0666)), thread_([this] { loop(); }) {}
  // The join has to finish before the members go, since the loop uses the queue id, the mutex and
  // the list. The queue itself stays; the fixture removes it.
  ~AckServer() {
    stop_ = true;
    thread_.join();
  }
  AckServer(const AckServer&) = delete;
  AckServer& operator=(const AckServer&) = delete;

  // Returns copies in arrival order, taken under the lock, so a test can examine them while the
  // loop goes on receiving.
  std::vector<MSG_BUF> requests(int cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MSG_BUF> out;
    for (const MSG_BUF& m : got_) {
      if (m.cmd == cmd) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    got_.clear();
  }

 private:
  void loop() {
    while (!stop_.load()) {
      MSG_BUF req{};
      // The receive does not block: a blocking one on an empty queue would never see stop_, and
      // the destructor would hang in join.
      if (av_msgrcv(q_, &req, MSG_PAYLOAD_LEN, MSG_TYPE_MSG1, IPC_NOWAIT) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before the reply goes out, so a sender that waits for its acknowledgement finds
        // the request already listed when it returns.
        got_.push_back(req);
      }
      // A request with Src 0 is recorded but gets no reply.
      if (req.Src == 0) continue;
      MSG_BUF reply = req;
      reply.Des = req.Src;
      reply.ret = 0;
      av_msgsnd(q_, reply, MSG_PAYLOAD_LEN, 0);
    }
  }

  int q_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<MSG_BUF> got_;
  // Declared last because members are initialised in declaration order: the loop starts at once
  // and needs the queue id, flag, mutex and list to exist.
  std::thread thread_;
};

std::vector<int> u8_params(const std::vector<MSG_BUF>& msgs) {
  std::vector<int> v;
  for (const MSG_BUF& m : msgs) v.push_back(msg_param_u8(m));
  return v;
}

class ParkingLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queues are removed before the server starts, because its constructor creates the one on
    // MSG_KEY and keeps the id.
    remove_queue(MSG_KEY);
    remove_queue(AUD_MSG_KEY);
    remove_queue(MOTION_MSG_KEY);
    board_.write("/dev/cmem", std::string(4096, '\0'));
    server_ = std::make_unique<AckServer>();
    testing::internal::CaptureStderr();
    ASSERT_EQ(VidraDrvInit(17), 0);
    testing::internal::GetCapturedStderr();
    get_default_config();
    closeapp_flag = 0;
    mod_mode_flag = 0;
    Gps_enable = 0;
    parking_norecord_flag = 0;
    set_pending(0);
  }
  void TearDown() override {
    // The link is shut down while the server can still answer; only then is the server joined and
    // its queue removed.
    VidraDrvExit();
    server_.reset();
    remove_queue(MSG_KEY);
    remove_queue(AUD_MSG_KEY);
    remove_queue(MOTION_MSG_KEY);
    closeapp_flag = 0;
    mod_mode_flag = 0;
    set_pending(0);
  }
  static void set_pending(std::uint8_t v) {
    std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
    mod_status_flag = v;
  }
  // Reads and clears in one locked step, so a flag raised by the motion thread in between cannot
  // be lost. After one event the first call gives 1 and the next gives 0.
  static std::uint8_t take_pending() {
    std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
    const std::uint8_t v = mod_status_flag;
    mod_status_flag = 0;
    return v;
  }
  static void post_motion(int q) {
    MDMsg m{};
    m.msgid = MD_MSG_TYPE_MOTION;
    m.data = 1;
    ASSERT_EQ(av_msgsnd(q, m, MD_MSG_PAYLOAD_LEN, IPC_NOWAIT), 0);
  }

  TempBoard board_;
  std::unique_ptr<AckServer> server_;
};

TEST_F(ParkingLinkTest, AutomaticTransitionsSwitchTheDetector) {
  testing::internal::CaptureStdout();
  enter_parking_mode(main_bb.bb_config, 0);
  leave_parking_mode(main_bb.bb_config, 0);
  enter_parking_mode(main_bb.bb_config, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(u8_params(server_->requests(MSG_CMD_ENABLE_MOTION_DETECT)), (std::vector<int>{1, 0, 1}));
  EXPECT_NE(out.find("[3G]  ______________________start Parking mode"), std::string::npos) << out;
  EXPECT_NE(out.find("[3G]  ______________________End Parking mode"), std::string::npos) << out;
}

// Sensitivities 1, 40 and 100 are sent, while 0 and 101 fall just outside the range. The last case
// has a valid 40 but Protected_Parking 0 with overwrite 1, and sends nothing.
TEST_F(ParkingLinkTest, DetectorIsConfiguredOnlyForASensitivityAndWhenParkingRecords) {
  struct Case {
    int protected_parking;
    std::uint8_t overwrite;
    int sensitivity;
    bool sent;
  } cases[] = {{20, 0, 40, true}, {20, 0, 1, true}, {20, 0, 100, true},
               {20, 0, 0, false}, {20, 0, 101, false}, {0, 1, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protected_parking) + "/" + std::to_string(c.overwrite) + "/" +
                 std::to_string(c.sensitivity));
    // Requests accumulate in the server, so without this the count below would include earlier
    // cases.
    server_->clear();
    main_bb.bb_config.Protected_Parking = c.protected_parking;
    main_bb.bb_config.overwrite = c.overwrite;
    main_bb.bb_config.mod_sensitivity = c.sensitivity;
    testing::internal::CaptureStdout();
    motion_init(&main_bb);
    testing::internal::GetCapturedStdout();
    const auto sent = server_->requests(MSG_CMD_SET_MOTION);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    VidraMotionPrm prm{};
    msg_get_param(sent[0], MSG_PARAM_OFFSET, &prm, sizeof prm);
    EXPECT_EQ(prm.bMotionEnable, 1);
    EXPECT_EQ(prm.bMotionCEnale, 1);
    EXPECT_EQ(prm.MotionLevel, 0);
    EXPECT_EQ(prm.MotionCValue, c.sensitivity);
    EXPECT_EQ(prm.MotionBlock, 0xFFF);
  }
}

TEST_F(ParkingLinkTest, MotionThreadActsOnAtMostOneMessagePer100Ms) {
  const int q = ::msgget(MOTION_MSG_KEY, IPC_CREAT | 0666);
  ASSERT_GE(q, 0);
  ScriptedClock clock(1700000000000ull);
  ClockScope scope(&clock);

  // The first message arrives in normal mode: detection goes off, no event.
  post_motion(q);
  // Then a burst of five in parking mode, all queued at once.
  std::vector<std::uint8_t> seen_at_each_wait;
  std::atomic<int> waits{0};
  // The hook samples the flag at each wait and sets the close reason on the fifth, which lets
  // motion_loop return and the join below finish.
  clock.on_sleep([&](std::uint64_t) {
    seen_at_each_wait.push_back(take_pending());
    if (++waits == 5) closeapp_flag = CLOSE_NORMAL;
  });
  // Starts at 1, which neither test expects, so a pass shows that the loop's own return value was
  // stored.
  std::atomic<int> result{1};
  std::thread t([&] { result = motion_loop(q); });
  // Wait for the first message to be taken and detection switched off.
  for (int i = 0; i < 3000 && server_->requests(MSG_CMD_ENABLE_MOTION_DETECT).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(u8_params(server_->requests(MSG_CMD_ENABLE_MOTION_DETECT)), std::vector<int>{0});
  mod_mode_flag = 1;
  for (int i = 0; i < 5; ++i) post_motion(q);
  t.join();
  clock.on_sleep(nullptr);
  EXPECT_EQ(result.load(), 0);
  // Each message set the flag once and was followed by a 100 ms wait.
  EXPECT_EQ(seen_at_each_wait, (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
  // Five waits of 100 ms make 500, so the message handled in normal mode added no wait.
  EXPECT_EQ(clock.slept_ms(), 500u);
  EXPECT_EQ(take_pending(), 0);
}

TEST_F(ParkingLinkTest, MotionThreadEndsWhenTheQueueGoes) {
  const int q = ::msgget(MOTION_MSG_KEY, IPC_CREAT | 0666);
  ASSERT_GE(q, 0);
  std::atomic<int> result{1};
  std::thread t([&] { result = motion_loop(q); });
  // Gives the thread time to reach its receive, so that the removal normally interrupts a waiting
  // call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::msgctl(q, IPC_RMID, nullptr);
  t.join();
  EXPECT_EQ(result.load(), -1);
  const std::string log = board_.all_sd_logs();
  EXPECT_NE(log.find("[motion_main:2]EOUT1-1"), std::string::npos) << log;
}

}  // namespace
