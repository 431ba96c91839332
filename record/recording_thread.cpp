#include "record/recording_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "capture/capture.h"
#include "capture/motion_state.h"
#include "device/led.h"
#include "device/voice.h"
#include "gps/gps_ring.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/mp4_writer.h"
#include "record/recording_file.h"
#include "storage/card_space.h"
#include "storage/rec_list.h"
#include "storage/seal.h"
#include "storage/side_files.h"

namespace {

constexpr unsigned kHistorySeconds = 5;
constexpr std::uint64_t kEndWindowMs = 10000;
constexpr std::uint64_t kGapMs = 300;
constexpr std::uint64_t kBeepIntervalMs = 1000;
// The longest the thread waits for a frame. Capture wakes it for every frame
// it stores, and the close request, the power-off and the end of the main
// loop wake it at once; the bound is for what cannot wake it (a close reason
// raised in a fault handler) and for a camera that stopped delivering: its
// close and power checks still run ten times a second, and it reports alive
// to the watchdog far more often than the watchdog asks (every 10 s).
constexpr std::uint32_t kFrameWaitMs = 100;
// How long a file's tail waits for its sound, in video stamps past the
// file's end. The camera's sound comes 0.3 to 0.5 s late; a camera whose
// sound has stopped costs a file boundary no more than this.
constexpr std::uint64_t kTailMs = 1000;
// Frames the end of the recording looks at for the last file's sound, at
// most: far more than a second of video and audio, and a bound whatever the
// stamps say.
constexpr int kLateFrameLimit = 256;
// Beyond capture's sound tail, what the end processing allows capture to
// notice the end and put its last frame in the buffer.
constexpr std::uint32_t kCaptureEndSlackMs = 500;
// A rewind target earlier than every frame: the oldest indexed key frame.
constexpr std::uint64_t kOldestKeyFrame = 1;

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }
// A close reason, a power loss, or main's request to close (which stays
// raised when a short dip has already cleared the power flag again).
bool must_end() { return close_or_power_lost() || qnd_close_requested(); }
void alive() { echo_thre_set(ECHO_RECORD); }
bool parking(int mod_mode) { return mod_mode >= 1 && mod_mode <= 3; }

// Closes the video file with its index and its side files. False when the
// video file could not be closed.
bool closing_sequence(BBFileFormat* ff, QndThreadState& st) {
  st.wrote = 1;
  st.video_owed_seq = 0;
  if (qnd_close(ff) != 0) return false;
  if (Gps_enable.load() == 1) close_GPS(ff);
  close_3g(ff);
  modify_ftime(ff);
  recording_type = 0;
  led_rec_index_set(LED_RECORD_OFF);
  return true;
}

// Walks one ring back from its newest slot to the first slot older than the
// event start; the read position moves to the slot after it, slots the
// reader skipped are released and the event's slots are marked filled again.
template <typename Slot, unsigned Count>
void rewind_ring(Slot (&ring)[Count], std::mutex (&locks)[Count], unsigned newest, std::uint64_t eventStart,
                 std::uint32_t& read_idx, std::uint64_t& last_ts) {
  const unsigned N = newest % Count;
  unsigned F = N;
  bool found = false;
  for (unsigned i = (N + Count - 1) % Count; i != N; i = (i + Count - 1) % Count) {
    std::uint64_t ts;
    {
      std::lock_guard<std::mutex> lock(locks[i]);
      ts = ring[i].timeStamp;
    }
    if (ts < eventStart) {
      F = (i + 1) % Count;
      found = true;
      break;
    }
  }
  if (found) {
    std::lock_guard<std::mutex> hold(locks[F]);
    // A slot never filled (stamp 0) holds no block at or after the event
    // start: it is the GPS ring's next slot to fill early in the drive.
    // Reading from there with its stamp would put the reader's stamp below
    // 0, past every block to come; the read position stays where it was.
    if (ring[F].timeStamp == 0) {
      found = false;
    } else {
      const unsigned r = read_idx % Count;
      std::uint64_t read_ts;
      if (r == F) {
        read_ts = ring[F].timeStamp;
      } else {
        std::lock_guard<std::mutex> lock(locks[r]);
        read_ts = ring[r].timeStamp;
      }
      if (ring[F].timeStamp > read_ts) {
        for (unsigned i = r; i != F; i = (i + 1) % Count) {
          std::lock_guard<std::mutex> lock(locks[i]);
          ring[i].buffer_status = 0;
        }
      }
      last_ts = ring[F].timeStamp > 5 ? ring[F].timeStamp - 5 : 0;
      read_idx = F;
    }
  }
  if (!found) F = N;
  for (unsigned i = F; i != N; i = (i + 1) % Count) {
    std::lock_guard<std::mutex> lock(locks[i]);
    ring[i].buffer_status = 1;
  }
}

// The category of an event; the event length.
void take_category(BBFileFormat* ff, QndThreadState& st, bool with_speed) {
  bool set = false;
  if (st.sen_3g_event == 1) {
    recording_type = SEN_3G_EVENT_FILE;
    st.sen_3g_event = 0;
    set = true;
  } else if (st.mod_status == 1) {
    recording_type = PARKING_EVENT_FILE;
    set = true;
  }
  if (with_speed && st.speed_over_beep_enable == 1) {
    recording_type = SEN_3G_EVENT_FILE;
    st.speed_over_beep_enable = 0;
    set = true;
  }
  if (set) st.filemaxsec = ff->g3_event_recording_filesize;
}

// What the event sources say in this pass (shock, motion, over-speed), with
// their beeps; what the events ask for is decided by evaluate_events.
void read_event_flags(BBFileFormat* ff, QndThreadState& st) {
  const std::uint64_t ts = st.pBuffer->ulTimestamp;
  const std::uint64_t E = ff->curr_file_end_time;
  const bool near_end = ts > E - kEndWindowMs;  // unsigned: nothing is near the end while E is 0

  st.mod_mode = mod_mode_flag.load();
  {
    std::lock_guard<std::mutex> lock(mod_status_flag_mutex);
    st.mod_status = mod_status_flag;
    if (st.mod_status == 1) mod_status_flag = near_end ? 1 : 0;
  }
  {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    if (st.sen_3g_event == 0 && sen_3g_event_flag == 1 && ff->Event_alarm == 1) {
      const int rt = recording_type.load();
      if (rt == 0 || rt == 1 || (near_end && ts < E)) audio_play(EVENT_BEEP);
    }
    st.sen_3g_event = sen_3g_event_flag;
    if (st.sen_3g_event == 1) sen_3g_event_flag = near_end ? 1 : 0;
  }
  {
    const unsigned g = ff->gps_buff_idx % GPS_BUF_COUNT;
    std::lock_guard<std::mutex> lock(gps_mutex[g]);
    if (gps_buf[g].timeStamp > ff->gpsLasttimeStamp && (ff->speed_unit == 0 || ff->speed_unit == 1)) {
      if (ff->speed_limit < alert_speed.load()) {
        st.speed_over_beep_enable = 1;
        const std::uint64_t now = platform::clock().now_ms();
        if (ff->speed_over_sound_enable == 1 && now - st.beep_t_old > kBeepIntervalMs) {
          audio_play(EVENT_BEEP);
          st.beep_t_old = now;
        }
        st.gps_overspeed_event = near_end ? 1 : 0;
      } else {
        st.speed_over_beep_enable = 0;
      }
    }
  }
  st.event_flag = (st.mod_status == 1 || st.sen_3g_event == 1 || st.speed_over_beep_enable == 1) ? 1 : 0;
}

bool audio_recorded(const BBFileFormat* ff) { return aud_enable.load() == 1 && ff->pAudioTrak != nullptr; }

// Keeps the open file for its late sound (QndThreadState::tail_until); key
// is the frame that opens the next file, or null when none follows. False
// when no sound is recorded: the file is closed at once then.
bool start_tail(BBFileFormat* ff, QndThreadState& st, BB_BUFFER* key, std::uint64_t until, int keep_type) {
  if (!audio_recorded(ff)) return false;
  st.tail_until = until;
  st.tail_key = key;
  st.tail_key_seq = key != nullptr ? key->ulSequence : 0;
  st.tail_keep_type = keep_type;
  return true;
}

// The stamp of a track's last sample in the open file, 0 when it has none.
std::uint64_t last_stamp(const BBFileFormat* ff, const ML_MP4_TRAK* t) {
  return t != nullptr && t->unSampleNumber > 0 ? ff->ulRecordStartTime + t->unDuration : 0;
}

int push_frame(BBFileFormat* ff, const BB_BUFFER* b) {
  const std::uint16_t stream = b->StreamType == BB_STYPE_VIDEO ? ff->uwVideoStreamID : ff->uwAudioStreamID;
  return ML_MP4_PushSample(ff, stream, reinterpret_cast<const std::uint8_t*>(b->pData), b->unSize, b->ulTimestamp);
}

QndPass tail_step(BBFileFormat* ff, QndThreadState& st);

// The tail is over: the file is closed, and reading goes back to the key
// frame of the next file. Next: no file follows, and the frame that ended
// the tail is taken as any other; or the key frame is gone and the tail goes
// on (see below). Restart: the key frame is taken next.
QndPass end_tail(BBFileFormat* ff, QndThreadState& st) {
  BB_BUFFER* again = nullptr;
  if (st.tail_key != nullptr) {
    // Held from now on, so that neither it nor anything after it can be
    // evicted while the file closes.
    again = BB_BUFFER_GetKeptNode(g_pBufferInst, st.tail_key, st.tail_key_seq);
    if (again == nullptr) {
      // Evicted while the card held the thread and capture filled the pool:
      // the video from it on is lost with it. The next file begins at the
      // next key frame to come; until then the sound stays with this file.
      log_card("[%s:%d] next file's key frame evicted: next file from the next key frame\n", "qnd_main", 14);
      st.tail_key = nullptr;
      st.tail_until = QND_TAIL_NEXT_KEY;
      st.video_owed_seq = 0;
      return tail_step(ff, st);
    }
    st.pHeldBuffer = again;
  }
  const std::uint64_t owed = st.video_owed_seq;
  const int keep = st.tail_keep_type;
  st.tail_until = 0;
  st.tail_key = nullptr;
  st.tail_keep_type = 0;
  if (!closing_sequence(ff, st)) return QndPass::Abort;
  if (keep != 0) {
    recording_type = keep;
    log_card("[%s:%d] sample tables nearly full: next file from this key frame\n", "qnd_main", 12);
  }
  if (again == nullptr) return QndPass::Next;
  st.video_owed_seq = owed;
  st.pRestartBuffer = again;
  return QndPass::Restart;
}

// One frame of a file's tail. Next: the frame was taken by the tail (its
// audio written, or read over), or the tail ended with it and it is to be
// taken as any other (tail_until is 0 then); Restart: the tail ended and
// its key frame comes next; Abort: the file could not be written or closed.
QndPass tail_step(BBFileFormat* ff, QndThreadState& st) {
  BB_BUFFER* b = st.pBuffer;
  const std::uint64_t ts = b->ulTimestamp;
  if (b->StreamType == BB_STYPE_VIDEO) {
    if (st.tail_until == QND_TAIL_NEXT_KEY) {
      // Frames before the next key frame lead back to the ones lost.
      if (b->FrameType != BB_FTYPE_I_FRAME) return QndPass::Next;
      st.tail_key = b;
      st.tail_key_seq = b->ulSequence;
      st.tail_until = ts;
    } else if (st.tail_until == QND_TAIL_NEXT_VIDEO) {
      st.tail_until = ts;
    }
    // A second of video without the sound, or a clock stepped back: the
    // stamps no longer tell what is still to come.
    if (ts < st.tail_until || ts - st.tail_until >= kTailMs) return end_tail(ff, st);
    if (st.tail_key != nullptr) st.video_owed_seq = b->ulSequence;
    return QndPass::Next;
  }
  if (ts >= st.tail_until) return end_tail(ff, st);
  st.wrote = 1;
  const int r = push_frame(ff, b);
  if (r < 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT3-6\n", "qnd_main", 3);
    return QndPass::Abort;
  }
  if (r == ML_MP4_TABLE_FULL) return end_tail(ff, st);
  return QndPass::Next;
}

QndPass evaluate_events(BBFileFormat* ff, QndThreadState& st) {
  const std::uint64_t ts = st.pBuffer->ulTimestamp;
  const std::uint64_t E = ff->curr_file_end_time;
  read_event_flags(ff, st);

  // File end: the first video I-frame after the planned end. The file's
  // sound of its last moments is still to come: it stays open for it, and
  // this key frame opens the next file once it is closed.
  if (ff->vidLasttimeStamp > E && st.pBuffer->StreamType == BB_STYPE_VIDEO &&
      st.pBuffer->FrameType == BB_FTYPE_I_FRAME && ff->curr_fp != -1) {
    if (start_tail(ff, st, st.pBuffer, ts, 0)) return QndPass::Next;
    if (!closing_sequence(ff, st)) return QndPass::Abort;
  }

  if (st.bPreviousRecord == 0 && st.ulReservRecordTimestamp <= ts) {
    // The reserved event start has been reached.
    if (ff->curr_fp != -1 && !closing_sequence(ff, st)) {
      log_card("[%s:%d]EOUT3-3\n", "qnd_main", 1);
      return QndPass::Abort;
    }
    if (must_end()) return QndPass::End;
    take_category(ff, st, false);
    qnd_event_buff_reposition(ff, st.ulReservRecordTimestamp);
    if (st.mod_status == 1) {
      st.mod_status = 0;
      sleep_ms(100);
      std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
      if (sen_3g_event_flag == 1) {
        sen_3g_event_flag = 0;
        recording_type = SEN_3G_EVENT_FILE;
        st.filemaxsec = ff->g3_event_recording_filesize;
      }
    }
    st.bPreviousRecord = 1;
    st.ulPreviousRecordTimestamp = st.ulReservRecordTimestamp;
    st.ulReservRecordTimestamp = 0;
    st.start_rec_flag = 1;
    return QndPass::Restart;
  }

  const int rt = recording_type.load();
  if (st.bPreviousRecord == 1 && st.event_flag == 1 && (rt == 0 || rt == 1) && st.pPrevBuffer != nullptr) {
    st.bPreviousRecord = 0;
    const std::uint64_t S = BB_BUFFER_GetPreviousRecordTimestamp(g_pBufferInst, kHistorySeconds);
    st.ulPreviousRecordTimestamp = S;
    if (S > st.prev_frame_timestamp) {
      // The history start lies ahead of the thread: reserve it.
      st.ulReservRecordTimestamp = S;
      st.ulPreviousRecordTimestamp = 0;
    } else {
      if (ff->curr_fp != -1 && !closing_sequence(ff, st)) {
        log_card("[%s:%d]EOUT3-4\n", "qnd_main", 2);
        return QndPass::Abort;
      }
      if (must_end()) return QndPass::End;
      take_category(ff, st, true);
      qnd_event_buff_reposition(ff, S);
      if (st.mod_status == 1) {
        st.mod_status = 0;
        std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
        if (sen_3g_event_flag == 1 || st.gps_overspeed_event == 1) {
          sen_3g_event_flag = 0;
          st.gps_overspeed_event = 0;
          recording_type = SEN_3G_EVENT_FILE;
          st.filemaxsec = ff->g3_event_recording_filesize;
        }
      }
      st.bPreviousRecord = 1;
      st.start_rec_flag = 1;
      return QndPass::Restart;
    }
  }

  if (parking(st.mod_mode)) {
    if (recording_type.load() == NORMAL_RECORDING_FILE) {
      recording_type = 0;
      if (ff->curr_fp != -1) {
        // The recording stops here, and its sound up to here is still to
        // come: the file stays open for it.
        if (start_tail(ff, st, nullptr, QND_TAIL_NEXT_VIDEO, 0)) return QndPass::Next;
        if (!closing_sequence(ff, st)) return QndPass::Abort;
      }
    }
  } else if (ff->normal_recording == 1 && recording_type.load() == 0) {
    recording_type = NORMAL_RECORDING_FILE;
    st.filemaxsec = ff->normal_recording_filesize;
  }
  return QndPass::Next;
}

QndPass recording_step(BBFileFormat* ff, QndThreadState& st) {
  BB_BUFFER* b = st.pBuffer;
  const bool video = b->StreamType == BB_STYPE_VIDEO;
  const bool key = video && b->FrameType == BB_FTYPE_I_FRAME;
  // The file end is found among the pictures (at a key frame, against the
  // pictures before it): the sound's stamps have no say in it.
  if (video) ff->vidLasttimeStamp = b->ulTimestamp;
  if (key && ff->curr_fp != -1 && b->bFollowsGap) {
    // Capture gave frames back before this key frame (the buffer was full:
    // the card took no writes for a while). The file ends with the footage
    // it holds, and the same recording goes on in a new file from here.
    const int keep = recording_type.load();
    if (!closing_sequence(ff, st)) return QndPass::Abort;
    recording_type = keep;
  }
  if (key && ff->curr_fp != -1 && ML_MP4_RunningLow(ff)) {
    // The file's index could not take another key-frame interval: the next
    // file starts at this key frame, so that no frame falls between them,
    // once the file has its sound up to here.
    const int keep = recording_type.load();
    if (start_tail(ff, st, b, b->ulTimestamp, keep)) return tail_step(ff, st);
    if (!closing_sequence(ff, st)) return QndPass::Abort;
    recording_type = keep;
    log_card("[%s:%d] sample tables nearly full: next file from this key frame\n", "qnd_main", 12);
  }
  bool opened_now = false;
  if (key && ff->curr_fp == -1) {
    sleep_ms(1);
    if (recfile_start(ff, st.filemaxsec, b->ulTimestamp) != 0) return QndPass::Abort;
    st.start_rec_flag = 0;
    opened_now = ff->curr_fp != -1;
    sleep_ms(1);
  }
  if (ff->curr_fp != -1) {
    st.wrote = 1;
    const std::uint16_t stream = video ? ff->uwVideoStreamID : ff->uwAudioStreamID;
    const auto push = [&] {
      return ML_MP4_PushSample(ff, stream, reinterpret_cast<const std::uint8_t*>(b->pData), b->unSize,
                               b->ulTimestamp);
    };
    int r = push();
    if (r == ML_MP4_TABLE_FULL && opened_now) {
      // A new file that cannot take its first sample: the writer still holds
      // an earlier file's state. Closing would only open another empty file
      // at the next key frame, and so on for ever: start this file afresh.
      log_write(LogDest::NAND, "[%s:%d] writer state of an earlier file found at a file start: reset\n",
                "qnd_main", 13);
      r = ML_MP4_ResetFile(ff) == 0 ? push() : -1;
      if (r == ML_MP4_TABLE_FULL) r = -1;
    }
    if (r < 0) {
      log_write(LogDest::NAND, video ? "[%s:%d]EOUT3-5\n" : "[%s:%d]EOUT3-6\n", "qnd_main", 3);
      return QndPass::Abort;
    }
    if (r == ML_MP4_TABLE_FULL) {
      // The file's index cannot take another sample: close it whole; the
      // same recording goes on in a new file from the next video I-frame.
      const int keep = recording_type.load();
      if (!closing_sequence(ff, st)) return QndPass::Abort;
      recording_type = keep;
      log_card("[%s:%d] sample tables full: file closed early\n", "qnd_main", 4);
    }
  }
  if (closeapp_flag.load() != 0) return QndPass::End;

  if (Gps_enable.load() == 1 && ff->curr_fp != -1) {
    const unsigned g = ff->gps_buff_idx % GPS_BUF_COUNT;
    std::lock_guard<std::mutex> lock(gps_mutex[g]);
    if (gps_buf[g].buffer_status == 1 && gps_buf[g].timeStamp > ff->gpsLasttimeStamp) {
      ff->gpsLasttimeStamp = gps_buf[g].timeStamp;
      fflushwritegpsbuf(ff);
      gps_buf[g].buffer_status = 0;
      ff->gps_buff_idx = (g + 1) % GPS_BUF_COUNT;
    }
  }
  {
    const unsigned s = ff->sen3g_buff_idx % SEN_3G_BUF_COUNT;
    std::unique_lock<std::mutex> lock(sen_3g_mutex[s]);
    const bool fresh = ff->curr_fp != -1 && sen_3g_buf[s].timeStamp > ff->sen3gLasttimeStamp && ff->fp_3g >= 0;
    if (fresh && ff->ull_3g_start_time == 0 && sen_3g_buf[s].timeStamp < ff->video_start_time) {
      // Older than the file: its records count from its first sample, which
      // must be one of the file's own time to line up with the video.
      ff->sen3gLasttimeStamp = sen_3g_buf[s].timeStamp;
      sen_3g_buf[s].buffer_status = 0;
      ff->sen3g_buff_idx = (s + 1) % SEN_3G_BUF_COUNT;
    } else if (fresh) {
      st.wrote = 1;
      const int r = write_3g_record(ff, sen_3g_buf[s]);
      if (r < 0) {
        log_write(LogDest::NAND, r == -1 ? "[%s:%d]EOUT3-7\n" : "[%s:%d]EOUT3-8\n", "qnd_main", 5);
        return QndPass::Abort;
      }
      sen_3g_buf[s].buffer_status = 0;
      lock.unlock();
      if (write3gbuf_idx > 100) fflushwrite3gbuf(ff);
      ff->sen3g_buff_idx = (s + 1) % SEN_3G_BUF_COUNT;
    }
  }
  return QndPass::Next;
}

void idle_step(BBFileFormat* ff, QndThreadState& st) {
  {
    const unsigned s = ff->sen3g_buff_idx % SEN_3G_BUF_COUNT;
    std::lock_guard<std::mutex> lock(sen_3g_mutex[s]);
    if (sen_3g_buf[s].timeStamp > ff->sen3gLasttimeStamp) {
      ff->sen3gLasttimeStamp = sen_3g_buf[s].timeStamp;
      sen_3g_buf[s].buffer_status = 0;
      ff->sen3g_buff_idx = (s + 1) % SEN_3G_BUF_COUNT;
    }
  }
  if (Gps_enable.load() == 1) {
    const unsigned g = ff->gps_buff_idx % GPS_BUF_COUNT;
    std::lock_guard<std::mutex> lock(gps_mutex[g]);
    if (gps_buf[g].buffer_status == 1 && gps_buf[g].timeStamp > ff->gpsLasttimeStamp) {
      ff->gpsLasttimeStamp = gps_buf[g].timeStamp;
      gps_buf[g].buffer_status = 0;
      ff->gps_buff_idx = (g + 1) % GPS_BUF_COUNT;
    }
  }
  if (st.start_rec_flag == 1) {
    st.start_rec_flag = 0;
    log_write(LogDest::NAND, "[%s:%d] reconfig rec_flag...\n", "qnd_main", 6);
  }
}

// At the end of the recording the open file takes what of its sound is
// already in the frame buffer, without waiting for more: the audio stamped
// before the first video frame it does not take. Video read over in a tail
// is still owed to the recording, and no file follows to take it: it goes
// into this file too, from the tail's key frame on.
void take_late_sound(BBFileFormat* ff, QndThreadState& st) {
  BB_BUFFER* key = st.tail_key;
  const std::uint64_t key_seq = st.tail_key_seq;
  const std::uint64_t owed = st.video_owed_seq;
  st.tail_until = 0;
  st.tail_key = nullptr;
  st.tail_keep_type = 0;
  st.video_owed_seq = 0;
  if (ff->curr_fp == -1 || !audio_recorded(ff) || st.pHeldBuffer == nullptr) return;
  BB_BUFFER* n = st.pHeldBuffer;
  std::uint64_t video_upto = owed;
  if (key != nullptr) {
    BB_BUFFER* again = BB_BUFFER_GetKeptNode(g_pBufferInst, key, key_seq);
    if (again != nullptr) {
      n = again;
    } else {
      video_upto = 0;  // evicted: the video from it on is lost with it
    }
  }
  std::uint64_t last_v = last_stamp(ff, ff->pVideoTrak);
  std::uint64_t last_a = last_stamp(ff, ff->pAudioTrak);
  std::uint64_t until = 0;  // the first video frame the file does not take
  for (int i = 0; n != nullptr && i < kLateFrameLimit; ++i, n = BB_BUFFER_GetNextNode(g_pBufferInst, n, 0)) {
    const std::uint64_t ts = n->ulTimestamp;
    if (n->StreamType == BB_STYPE_VIDEO) {
      if (ts <= last_v) continue;  // in the file already
      if (until == 0 && n->ulSequence <= video_upto) {
        if (push_frame(ff, n) != 0) return;
        last_v = ts;
        continue;
      }
      if (until == 0) until = ts;
      if (ts < until || ts - until >= kTailMs) return;
    } else if (ts > last_a) {
      if (until != 0 && ts >= until) return;
      if (push_frame(ff, n) != 0) return;
      last_a = ts;
    }
  }
}

void* qnd_thread_entry(void* arg) {
  set_thread_name("recording");
  qnd_main(static_cast<BBFileFormat*>(arg));
  return nullptr;
}

}  // namespace

int qnd_event_buff_reposition(BBFileFormat* ff, std::uint64_t eventStart) {
  rewind_ring(sen_3g_buf, sen_3g_mutex, curr3GBufIdx.load(), eventStart, ff->sen3g_buff_idx, ff->sen3gLasttimeStamp);
  if (Gps_enable.load() == 1) {
    rewind_ring(gps_buf, gps_mutex, currGPSBufIdx.load(), eventStart, ff->gps_buff_idx, ff->gpsLasttimeStamp);
  }
  // An event start of 0 means no history was indexed at all: it covers
  // nothing, and must never cost the file just closed.
  if (ff->file_date[0] != '\0' && eventStart != 0 && eventStart <= ff->video_start_time) {
    // The files leave the recording lists with their sizes, as every
    // deletion does; the media file is the .mp4 it was made as.
    char path[sizeof ff->file_date + 8];
    std::snprintf(path, sizeof path, "%s.mp4", ff->file_date);
    // Its seal goes first, and the chain is told why it ends there.
    seal_delete_for(path, true, SealNoteReason::CoveredByEvent);
    std::snprintf(path, sizeof path, "%s%s", ff->file_date, SEAL_EXT);
    remove_listed_file(path);
    seal_save();
    std::snprintf(path, sizeof path, "%s.mp4", ff->file_date);
    remove_listed_file(path);
    std::snprintf(path, sizeof path, "%s.3gf", ff->file_date);
    remove_listed_file(path);
    if (Gps_enable.load() == 1) {
      std::snprintf(path, sizeof path, "%s.gps", ff->file_date);
      remove_listed_file(path);
    }
    log_write(LogDest::NAND, "[%s:%d] : remove %s*\n", __func__, 1, ff->file_date);
  }
  return 0;
}

void qnd_setup(BBFileFormat* ff, QndThreadState& st) {
  st = QndThreadState{};
  recording_type = 0;
  ff->sen3g_buff_idx = 0;
  ff->curr_file_end_time = 0;
  ff->vidLasttimeStamp = 1;
  ff->curr_fp = -1;
  if (Gps_enable.load() == 1) {
    ff->gps_buff_idx = 0;
    ff->gpsLasttimeStamp = 0;
  }
  reset_3g_buffer();
  if (mod_mode_flag.load() == 1) {
    st.filemaxsec = ff->g3_event_recording_filesize;
  } else if (ff->normal_recording == 1) {
    recording_type = NORMAL_RECORDING_FILE;
    st.filemaxsec = ff->normal_recording_filesize;
  }
  ff->unMaxRecordTime = 190;
  ff->uwVideoStreamID = VIDEO_STREAM;
  ff->VideoCodecType = PM_CODEC_TYPE_H264;
  ff->mp4_settings.firmware_ver = sys_firmware_ver;
  std::memcpy(ff->mp4_settings.firmware_lang, sys_firmware_lang, sizeof ff->mp4_settings.firmware_lang);
  ff->mp4_settings.aud_enable = aud_enable.load() == 1;
  if (aud_enable.load() == 1) {
    ff->uwAudioStreamID = AUDIO_STREAM;
    ff->AudioCodecType = PM_CODEC_TYPE_AAC;
  }
  ML_MP4_SetStream(ff, VIDEO_STREAM, PM_CODEC_TYPE_H264, static_cast<std::uint16_t>(ff->vid_width),
                   static_cast<std::uint16_t>(ff->vid_height), 0, 0, 0, 66, 1, 0, 30);
  if (aud_enable.load() == 1) {
    ML_MP4_SetStream(ff, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30);
  }
  st.beep_t_old = 0;
  // The thread starts after capture, which has kept what it took since: the
  // first lookup goes back to the oldest key frame in the buffer (a rewind
  // target before every frame), so that the first file begins there.
  st.ulPreviousRecordTimestamp = kOldestKeyFrame;
}

QndPass qnd_pass(BBFileFormat* ff, QndThreadState& st) {
  // A tail's key frame, read again, opens the next file before the
  // recording may end: what the tail read over would be in no file else.
  const bool key_again = st.pRestartBuffer != nullptr;
  if (key_again) {
    st.pBuffer = st.pRestartBuffer;
    st.pRestartBuffer = nullptr;
  } else {
    // An event's history read again belongs to the event file alone.
    if (st.ulPreviousRecordTimestamp != 0) st.video_owed_seq = 0;
    st.pBuffer = BB_BUFFER_GetNextNode(g_pBufferInst, st.pPrevBuffer, st.ulPreviousRecordTimestamp);
  }
  if (st.pBuffer != nullptr) st.pHeldBuffer = st.pBuffer;
  if (st.pBuffer == nullptr) {
    st.write_counting_sleep = 0;
    alive();
    if (must_end()) return QndPass::End;
    // Nothing to record until capture stores the next frame: wait for it. A
    // wake that came for a frame already taken ends this wait at once, and
    // the next pass waits again.
    recording_wait_ms(kFrameWaitMs);
    return QndPass::Next;
  }
  if (quendTestMode()) {
    alive();
    sleep_ms(1000);
    std::printf("qnd...........................\n");
    return QndPass::Next;
  }
  if (++st.write_counting_sleep > 5) {
    st.write_counting_sleep = 0;
    sleep_ms(10);
  }
  st.ulPreviousRecordTimestamp = 0;

  const std::uint64_t ts = st.pBuffer->ulTimestamp;
  const std::uint64_t seq = st.pBuffer->ulSequence;
  // Frames read again (after a tail, or for an event's history) had their
  // gaps reported the first time.
  if (seq > st.newest_seq) {
    st.newest_seq = seq;
    if (st.pBuffer->StreamType == BB_STYPE_VIDEO) {
      if (st.prevVideoTimeStamp != 0 && ts > st.prevVideoTimeStamp + kGapMs) {
        log_card("[%s:%d][%llu]EOUT3-2\n", "qnd_main", 7, static_cast<unsigned long long>(ts - st.prevVideoTimeStamp));
      }
      st.prevVideoTimeStamp = ts;
    } else {
      if (st.prevAudioTimeStamp != 0 && ts > st.prevAudioTimeStamp + kGapMs) {
        log_card("[%s:%d][%llu]EOUT3-1\n", "qnd_main", 8, static_cast<unsigned long long>(ts - st.prevAudioTimeStamp));
      }
      st.prevAudioTimeStamp = ts;
    }
  }
  const auto read_over = [&] {
    st.pPrevBuffer = st.pBuffer;
    st.prev_frame_timestamp = ts;
    st.wrote = 0;
    return QndPass::Next;
  };

  st.power_status = power_status_flag.load();
  if (!key_again && (st.power_status == 1 || qnd_close_requested())) return QndPass::End;

  if (st.tail_until != 0) {
    // The events are read as in every pass; what they ask for waits until
    // the file is closed and its key frame comes round again.
    read_event_flags(ff, st);
    alive();
    if (closeapp_flag.load() != 0) return QndPass::End;
    const QndPass r = tail_step(ff, st);
    if (r != QndPass::Next) return r;
    if (st.tail_until != 0) return read_over();
  }
  if (st.start_rec_flag == 0) {
    const QndPass r = evaluate_events(ff, st);
    if (r != QndPass::Next) return r;
    if (st.tail_until != 0) {
      // The file's tail begins at this frame.
      alive();
      const QndPass t = tail_step(ff, st);
      if (t != QndPass::Next) return t;
      if (st.tail_until != 0) return read_over();
    }
  }
  alive();
  if (!key_again && closeapp_flag.load() != 0) return QndPass::End;
  if (parking(st.mod_mode) && st.start_rec_flag == 1 && recording_type.load() == 0) st.start_rec_flag = 0;

  if (recording_type.load() != 0) {
    const QndPass r = recording_step(ff, st);
    if (r != QndPass::Next) return r;
  } else {
    idle_step(ff, st);
  }

  st.pPrevBuffer = st.pBuffer;
  st.prev_frame_timestamp = ts;
  if (st.tail_until == 0 && seq >= st.video_owed_seq) st.video_owed_seq = 0;
  // A pass that wrote nothing needs no pause of its own: the next pass takes
  // the next frame or waits for one, and the pause every six frames gives
  // the processor away while a backlog is walked.
  st.wrote = 0;
  return QndPass::Next;
}

QndPass qnd_loop(BBFileFormat* ff, QndThreadState& st) {
  bool restart = false;
  for (;;) {
    if (!restart && must_end()) return QndPass::End;
    const QndPass r = qnd_pass(ff, st);
    restart = r == QndPass::Restart;
    if (r == QndPass::End || r == QndPass::Abort) return r;
  }
}

void qnd_end(BBFileFormat* ff, QndThreadState& st, QndPass how) {
  if (how != QndPass::Abort) {
    if (!card_failing(closeapp_flag.load())) {
      log_write(LogDest::SD, "[%s:%d]OUT3-0[REC END PROC1:%ld]\n", "qnd_main", 9,
                static_cast<long>(closeapp_flag.load()));
      // Only a file that was open has files to stamp and list.
      const bool was_open = ff->curr_fp != -1;
      // Capture takes the sound of the last moments, which the camera hands
      // over late, before it ends.
      if (was_open) capture_wait_ended(kCaptureSoundTailMs + kCaptureEndSlackMs);
      take_late_sound(ff, st);
      qnd_close(ff);
      if (was_open) modify_ftime(ff);
      if (st.power_status == 1 || power_status_flag.load() == 1 || qnd_close_requested()) platform::sync_fs();
    }
    sleep_ms(500);
  }
  if (!card_failing(closeapp_flag.load())) {
    log_write(LogDest::SD, "[%s:%d]OUT3-0[REC END PROC2]\n", "qnd_main", 10);
    if (closeapp_flag.load() == CLOSE_NOSPACE) {
      // Room first, so that the index of the last file fits.
      make_diskfreespace(ff);
      const bool was_open = ff->curr_fp != -1;
      qnd_close(ff);
      if (was_open) modify_ftime(ff);
    }
    if (ff->curr_fp != -1) {
      ::close(ff->curr_fp);  // no index: the recovery records keep it repairable
      ff->curr_fp = -1;
    }
    if (Gps_enable.load() == 1) close_GPS(ff);
    close_3g(ff);
    platform::sync_fs();
    std::uint32_t expected = 0;
    closeapp_flag.compare_exchange_strong(expected, CLOSE_NORMAL);
    expected = CLOSE_SDFORMAT;
    closeapp_flag.compare_exchange_strong(expected, CLOSE_SDFORMAT2);
    expected = CLOSE_TIMESYNC;
    closeapp_flag.compare_exchange_strong(expected, CLOSE_TIMESYNC2);
  } else {
    log_write(LogDest::NAND, "[%s:%d]EOUT3-8[%ld]\n", "qnd_main", 11, static_cast<long>(closeapp_flag.load()));
  }
  qnd_stop(ff);
  // main may unmount the card from here on.
  qnd_closed_set();
}

int qnd_main(BBFileFormat* ff) {
  print_thread_start("qnd_main");
  if (pthread_detach(pthread_self()) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT3-0\n", __func__, 1);
    std::perror("pthread_detatch");
  }
  QndThreadState st;
  qnd_setup(ff, st);
  const QndPass how = qnd_loop(ff, st);
  qnd_end(ff, st, how);
  return 0;
}

void qnd_main_announce(MainBB* mb) {
  std::printf("[%s:%d] alert_record_start: %d, mod_mode_flag: %d, nomal_recording: %d\n", "qnd_main_start", 1,
              mb->bb_config.alert_record_start, mod_mode_flag.load(), bb_ff.normal_recording);
  if (mb->bb_config.alert_record_start == 1) {
    if (mod_mode_flag.load() == 1) {
      audio_play(KEY_SET_MOTION_ON);
    } else if (bb_ff.normal_recording == 1) {
      audio_play(AFTER_BOOTING_NORMAL);
    } else {
      audio_play(NOMAL_RECORD_OFF);
    }
  }
}

int qnd_main_start(MainBB* mb) {
  // Marked before it runs: main's shutdown must wait for a thread that ends
  // at once just as for one that ends late.
  qnd_running_set();
  if (pthread_create(&mb->qnd_thread, nullptr, qnd_thread_entry, &bb_ff) != 0) {
    qnd_handoff_reset();
    log_write(LogDest::SD, "[%s:%d]EOUT10-1\n", __func__, 2);
    std::perror("pthread_create : qnd_main");
    return -1;
  }
  sleep_ms(10);
  return 0;
}
