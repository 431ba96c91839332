/*
 * Turns motion messages from a System V queue into a single pending event for parking mode. The
 * settings decide once, in motion_init, whether parking recordings are made and whether the
 * detector gets a sensitivity. After that the thread handles one message at a time: the loop
 * receives, motion_on_message raises mod_status_flag under its mutex, and the loop sleeps before
 * it receives again.
 */
#include "capture/motion.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <mutex>

#include "avlink/av_link.h"
#include "avlink/av_msg.h"
#include "capture/motion_state.h"
#include "core/globals.h"
#include "core/log.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"

std::atomic<int> parking_norecord_flag{0};

int motion_init(MainBB* main_bb) {
  const BBConfig& c = main_bb->bb_config;
  if (c.Protected_Parking == 0 && c.overwrite == 1) {
    // Category quotas with no share for parking: such files would be
    // deleted as soon as they were written.
    parking_norecord_flag = 1;
    log_write(LogDest::SD, "[%s:%d]No Record Parking\n", __func__, 1);
    return 0;
  }
  parking_norecord_flag = 0;
  log_write(LogDest::SD, "[%s:%d]Record Parking[%d]\n", __func__, 2, c.mod_sensitivity);
  // A sensitivity of 0 is a valid setting, but no parameters are sent for it.
  if (c.mod_sensitivity >= 1 && c.mod_sensitivity <= 100) {
    VidraMotionPrm prm{};
    prm.bMotionEnable = 1;
    prm.bMotionCEnale = 1;
    prm.MotionLevel = 0;
    prm.MotionCValue = c.mod_sensitivity;
    prm.MotionBlock = 0xFFF;
    VidraSetMotion(&prm);
  }
  return 0;
}

bool motion_on_message(MotionState& s) {
  // Only the first message can switch the detector off. Returning false skips the pause, as no
  // event was considered.
  if (s.first) {
    s.first = false;
    if (mod_mode_flag.load() == 0) {
      // The detector was switched on by the set-up; outside parking mode it
      // has nothing to report.
      EnableMotionDetect(0);
      return false;
    }
  }
  // The event is a flag, not a count: messages that arrive before it is taken merge into one.
  if (mod_mode_flag.load() == 1 && parking_norecord_flag.load() == 0) {
    std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
    mod_status_flag = 1;
  }
  return true;
}

int motion_loop(int queue_id) {
  MotionState s;
  while (closeapp_flag.load() == 0) {
    MDMsg msg{};
    if (av_msgrcv(queue_id, &msg, MD_MSG_PAYLOAD_LEN, MD_MSG_TYPE_MOTION, 0) < 0) {
      log_card("[%s:%d]EOUT1-1\n", "motion_main", 2);
      return -1;
    }
    if (motion_on_message(s)) platform::clock().sleep_ms(kMotionPauseMs);
  }
  return 0;
}

void* motion_main(void*) {
  set_thread_name("motion");
  print_thread_start("motion_main");
  // IPC_CREAT opens the queue or creates it, so either side may start first.
  const int q = ::msgget(MOTION_MSG_KEY, IPC_CREAT | 0666);
  if (q < 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT1-0\n", "motion_main", 1);
    return nullptr;
  }
  motion_loop(q);
  return nullptr;
}
