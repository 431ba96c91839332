#include "record/recording_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/card_folders.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "capture/capture.h"
#include "device/gpio.h"
#include "device/led.h"
#include "gps/gps_ring.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/mp4_writer.h"
#include "storage/card_error.h"
#include "storage/card_space.h"
#include "storage/clock_check.h"
#include "storage/rec_list.h"
#include "storage/sd_remount.h"
#include "storage/seal.h"
#include "storage/side_files.h"

// One static object serves both threads, so the pointers handed to them at start stay valid for
// the whole run.
BBFileFormat bb_ff;
// 0 means nothing is being recorded: the recording thread then only moves its read positions on.
// Other values choose the name suffix and the LED.
std::atomic<int> recording_type{0};

namespace {

const BBConfig* pbb_config = nullptr;

void sleep_ms(std::uint64_t ms) { platform::clock().sleep_ms(ms); }

}  // namespace

const char* recording_suffix(int type) {
  switch (type) {
    case NORMAL_RECORDING_FILE: return "_N";
    case PARKING_EVENT_FILE: return "_P";
    case MANUAL_EVENT_FILE: return "_M";
    case SEN_3G_EVENT_FILE: return "_E";
    default: return "";
  }
}

int qnd_parameter_init(MainBB* mb, BBFileFormat* ff) {
  const BBConfig& c = mb->bb_config;
  pbb_config = &c;
  ff->vid_bitrate = mb->encoder.bit_rate * 1000;
  ff->vid_width = static_cast<std::uint32_t>(mb->encoder.width);
  ff->vid_height = static_cast<std::uint32_t>(mb->encoder.height);
  ff->vid_fps = mb->encoder.frame_rate;
  ff->aud_bitrate = 32768;
  ff->aud_num_channel = 1;
  ff->aud_sampling_rate = 8000;
  ff->aud_bits_per_sample = 16;
  ff->normal_recording = c.normal_recording == 0 ? 1 : 0;
  ff->normal_recording_filesize = c.normal_recording_filesize;
  ff->g3_event_recording_filesize = c.g3_event_recording_filesize;
  ff->storage_shortage = c.alert_storage_shortage;
  ff->overwrite = c.overwrite == 0 ? 1 : 0;
  log_write(LogDest::SD, "[%s:%d] storage mode: %s\n", __func__, 1,
            ff->overwrite ? "overwrite oldest recordings first" : "category quotas");
  ff->Event_alarm = c.alert_record_3g_event == 1 ? 1 : 0;
  ff->maxVidFrameBufCnt = mb->maxVidFrameBufCnt;
  // No pause here: this runs while the camera program comes up, and the
  // launch ends only when both are done, so a second slept here was a
  // second more before capture could start, with nothing waiting for it.
  ff->speed_unit = c.speedalert;
  ff->speed_limit = c.speedalert == 1 ? c.mileNumber : c.kmNumber;
  ff->speed_over_sound_enable = c.alert_speed_over;
  return 0;
}

AvLaunchSteps recorder_launch_steps() {
  AvLaunchSteps steps;
  steps.leds = [](int on) {
    set_gio_status(GIO_LED_GPS, on);
    set_gio_status(GIO_LED_RECORD, on);
  };
  steps.start_recording = qnd_start;
  return steps;
}

int qnd_start(MainBB* mb) {
  qnd_parameter_init(mb, &bb_ff);
  bb_ff.sen3g_buff_idx = 0;
  // Before the lists: deletions at start note what they remove in the chain.
  seal_start(mb->bb_config.seal_recordings == 1);
  card_space_init(&bb_ff);
  if (cardspace_thread_start(&mb->cardspace_thread, &bb_ff) != 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT10-0\n", __func__, 1);
    std::perror("pthread_create : cardspace_thread");
    return -1;
  }
  check_RTC(&bb_ff);
  sleep_ms(10);
  return 0;
}

int qnd_file_open(BBFileFormat* ff, const char* tmp_name) {
  const int type = recording_type.load();
  if (type >= NORMAL_RECORDING_FILE && type <= SEN_3G_EVENT_FILE) {
    {
      // The card-space thread reads the name (the recording it must not
      // delete) under the list lock.
      std::lock_guard<std::mutex> lock(reclist_mutex);
      std::snprintf(ff->file_date, sizeof ff->file_date, "%s%s", tmp_name, recording_suffix(type));
    }
    static constexpr int kLeds[] = {0, LED_NORMAL_REC, LED_MOTION_REC, LED_MANUAL_REC, LED_EVENT_REC};
    led_rec_index_set(kLeds[type]);
  } else {
    log_card("[%s:%d]EOUT12-0\n", __func__, 1);
  }
  char path[sizeof ff->file_date + 8];
  std::snprintf(path, sizeof path, "%s.mp4", ff->file_date);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Record/ deleted on a PC or by a format is made again by the open.
    const int fd = card_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ff->curr_fp = fd;
      return 0;
    }
    const int err = errno;
    if (err == EROFS) {
      // After the first attempt a working remount lets the thread try again
      // at the next I-frame; after the second the start has failed anyway.
      const bool writable = card_write_error(err, __func__, 1) == CardWriteError::Remounted;
      return attempt == 0 && writable ? 0 : -1;
    }
    if (err == ENOSPC) {
      card_write_error(err, __func__, 3);
      return -1;
    }
    if (attempt == 0) {
      sleep_ms(1000);
      continue;
    }
    log_write(LogDest::NAND, "[%s:%d]EOUT0-8\n", __func__, 4);
  }
  return -1;
}

int qnd_open(BBFileFormat* ff, const char* tmp_name) {
  if (qnd_file_open(ff, tmp_name) != -1) {
    ff->unOffset = 0;
    ff->bb_file_idx += 8;
    return 0;
  }
  log_write(LogDest::NAND, "[%s:%d]EOUT0-0\n", __func__, 1);
  return -1;
}

int recfile_start(BBFileFormat* ff, int filemaxsec, std::uint64_t timestamp) {
  if (ff->curr_fp != -1) return 0;
  card_space_handler(ff);
  sleep_ms(1);

  ff->ull_3g_start_time = 0;
  ff->video_start_time = timestamp;
  ff->file_start_time = static_cast<std::uint32_t>(timestamp / 1000);
  const std::tm tm = platform::local_tm(static_cast<std::time_t>(ff->file_start_time));
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  char tmp_name[96];
  std::snprintf(tmp_name, sizeof tmp_name, "%s/Record/%s", "/mnt/mmc/Torvanix", name);

  struct statvfs vfs {};
  if (platform::statvfs("/mnt/mmc/", &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    if (SD_card_remount() != 0) {
      closeapp_flag = CLOSE_CHECKSD;
      log_write(LogDest::NAND, "[%s:%d]CLOSE_CHECKSD\n", __func__, 1);
      return -1;
    }
  }

  if (qnd_open(ff, tmp_name) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT1-0\n", __func__, 2);
    return -1;
  }
  sleep_ms(1);
  // A remount that worked leaves no file open: the side files wait for the
  // retry at the next I-frame instead of being opened (and leaked) now.
  if (ff->curr_fp < 0) return 0;
  if (open_3g(ff) != 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT1-1\n", __func__, 3);
    return -1;
  }
  sleep_ms(1);
  if (Gps_enable.load() == 1) {
    if (open_GPS(ff) != 0) {
      log_write(LogDest::NAND, "[%s:%d]EOUT1-2\n", __func__, 4);
      return -1;
    }
    sleep_ms(1);
  }
  seal_recording_opened(ff);
  ff->curr_file_end_time = ff->video_start_time + static_cast<std::uint64_t>(filemaxsec) * 60000u;

  const SPSPPS_INFO ps = spspps_info_get();
  ff->sps_len = ps.sps_len <= sizeof ff->sps_data ? ps.sps_len : 0;
  ff->pps_len = ps.pps_len <= sizeof ff->pps_data ? ps.pps_len : 0;
  std::memcpy(ff->sps_data, ps.sps_data, ff->sps_len);
  std::memcpy(ff->pps_data, ps.pps_data, ff->pps_len);

  const int type = recording_type.load();
  const bool named = type == NORMAL_RECORDING_FILE || type == PARKING_EVENT_FILE || type == SEN_3G_EVENT_FILE;
  log_write(LogDest::SD, "[%s:%d] OPEN FILE %s%s\n", __func__, 5, name, named ? recording_suffix(type) : "");
  return 0;
}

int closewritebuf(BBFileFormat* ff) {
  if (Gps_enable.load() == 1) {
    // The receiver thread fills slots while this reads one: the slot's own
    // lock, and no other, is held for the check and the write.
    const unsigned g = ff->gps_buff_idx % GPS_BUF_COUNT;
    std::lock_guard<std::mutex> lock(gps_mutex[g]);
    const GPSBuf& slot = gps_buf[g];
    if (slot.buffer_status == 1 && slot.timeStamp >= ff->gpsLasttimeStamp) fflushwritegpsbuf(ff);
  }
  fflushwrite3gbuf(ff);
  return 0;
}

int qnd_close(BBFileFormat* ff) {
  if (ff->curr_fp == -1) return 0;
  if (closewritebuf(ff) != 0) {
    log_card("[%s:%d]EOUT11-0\n", __func__, 1);
    return -1;
  }
  // Whatever the file format setting says (its MPEG-4 value only changes
  // what the camera is asked for), the recording is the H.264 .mp4 the writer
  // made: it gets its index, and the writer starts the next file afresh.
  WriteMoovBox(ff);
  if (ff->pVideoTrak != nullptr && ML_MP4_RewindTrak(ff->pVideoTrak, true) != 0) {
    log_card("[%s:%d]EOUT11-1-V\n", __func__, 2);
    delete ff->pVideoTrak;
    ff->pVideoTrak = nullptr;
    return -1;
  }
  if (ff->pAudioTrak != nullptr && ML_MP4_RewindTrak(ff->pAudioTrak, false) != 0) {
    log_card("[%s:%d]EOUT11-1-A\n", __func__, 3);
    delete ff->pAudioTrak;
    ff->pAudioTrak = nullptr;
    return -1;
  }
  ff->bFirstIFrame = 0;
  // The side files are still open: their last bytes are written above.
  seal_recording_closed(ff);
  ::close(ff->curr_fp);
  ff->curr_fp = -1;
  log_card("[%s:%d]REC FILE CLOSE\n", __func__, 4);
  ff->video_start_time_flag = 0;
  ff->file_start_time = 0;
  ff->audio_start_time_flag = 0;
  ff->DurationOffset = 0;
  ff->DATAStartOffset = 0;
  ff->bb_file_idx = 0;
  sleep_ms(1);
  return 0;
}

// qnd_end calls this after the last close, as the tracks are still needed while the index is
// written.
int qnd_stop(BBFileFormat* ff) {
  ML_MP4_DeleteStreams(ff);
  led_rec_index_set(LED_RECORD_OFF);
  return 0;
}
