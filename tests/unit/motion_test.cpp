// Motion detection: whether parking recordings are allowed, and what each
// motion message does in normal and parking mode.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "capture/motion.h"
#include "capture/motion_state.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "gsensor/sen3g_ring.h"
#include "support/temp_board.h"

using testing_support::TempBoard;

namespace {

// The flag is shared with other threads and guarded by its mutex, so the tests read and write it
// under the same lock.
std::uint8_t pending_motion() {
  std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
  return mod_status_flag;
}

void set_pending_motion(std::uint8_t v) {
  std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
  mod_status_flag = v;
}

class MotionTest : public ::testing::Test {
 protected:
  // The flags are globals, so each test starts in normal mode with no motion pending and parking
  // recordings allowed.
  void SetUp() override {
    get_default_config();
    closeapp_flag = 0;
    mod_mode_flag = 0;
    set_pending_motion(0);
    parking_norecord_flag = 0;
  }
  void TearDown() override {
    mod_mode_flag = 0;
    set_pending_motion(0);
    parking_norecord_flag = 0;
  }
  TempBoard board_;
};

TEST_F(MotionTest, InitDecidesOnParkingRecordingsOnce) {
  // Recording is given up in only one combination: no space protected for parking while overwrite
  // is 1. Sensitivities of 0 and 101 are logged as they are and do not change the decision.
  struct Case {
    int protected_parking;
    std::uint8_t overwrite;
    int sensitivity;
    const char* log;
    int norecord;
  } cases[] = {
      {0, 1, 40, "[motion_init:1]No Record Parking", 1},
      {0, 0, 40, "[motion_init:2]Record Parking[40]", 0},  // oldest-first deletion: parking files are kept
      {20, 1, 40, "[motion_init:2]Record Parking[40]", 0},
      {20, 1, 0, "[motion_init:2]Record Parking[0]", 0},
      {20, 1, 101, "[motion_init:2]Record Parking[101]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // The log folder is emptied for each row, because some rows expect the same text and would
    // otherwise find the entry of an earlier one.
    board_.remove("/mnt/mmc/Torvanix/System");
    board_.mkdirs("/mnt/mmc/Torvanix/System");
    main_bb.bb_config.Protected_Parking = c.protected_parking;
    main_bb.bb_config.overwrite = c.overwrite;
    main_bb.bb_config.mod_sensitivity = c.sensitivity;
    // The flag starts at the opposite of the expected value, so motion_init has to write it in
    // both directions.
    parking_norecord_flag = 1 - c.norecord;
    EXPECT_EQ(motion_init(&main_bb), 0);
    EXPECT_EQ(parking_norecord_flag.load(), c.norecord);
    const std::string log = board_.all_sd_logs();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(MotionTest, MessagesSetThePendingEventOnlyInParkingMode) {
  struct Case {
    const char* name;
    int norecord;
    int modes[4];           // parking mode at each message
    bool wait[4];           // the thread then waits 100 ms
    std::uint8_t flag[4];   // pending motion after the message
  } cases[] = {
      {"first in normal mode switches detection off", 0, {0, 0, 1, 1}, {false, true, true, true}, {0, 0, 1, 1}},
      {"first in parking mode counts", 0, {1, 0, 1, 0}, {true, true, true, true}, {1, 0, 1, 0}},
      {"no parking recordings", 1, {1, 1, 0, 1}, {true, true, true, true}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parking_norecord_flag = c.norecord;
    // One state lives through the four messages of a row, since the outcome of the first message
    // depends on s.first.
    MotionState s;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // Cleared before each message, so a 1 can only come from the message just handled.
      set_pending_motion(0);
      mod_mode_flag = static_cast<std::uint8_t>(c.modes[i]);
      EXPECT_EQ(motion_on_message(s), c.wait[i]);
      EXPECT_EQ(pending_motion(), c.flag[i]);
      // The first message uses up this mark in every row, also where parking recordings are off.
      EXPECT_FALSE(s.first);
    }
  }
}

}  // namespace
