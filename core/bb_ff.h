// The state of the recording being written. The MP4 writer's part comes
// first (ML_MP4_INST), so &bb_ff is also the writer instance.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mp4_inst.h"

enum FILE_TYPE : int {
  NORMAL_RECORDING_FILE = 1,
  PARKING_EVENT_FILE = 2,
  MANUAL_EVENT_FILE = 3,
  SEN_3G_EVENT_FILE = 4,
};

struct BBFileFormat : ML_MP4_INST {
  std::uint32_t DurationOffset = 0;
  std::uint32_t DATAStartOffset = 0;
  std::uint32_t bb_file_idx = 0;
  std::uint64_t ull_3g_start_time = 0;  // first accelerometer sample of the .3gf
  std::uint32_t video_start_time_flag = 0;
  std::uint32_t audio_start_time_flag = 0;
  std::uint32_t file_start_time = 0;  // seconds: video_start_time / 1000
  std::uint64_t vidLasttimeStamp = 0;
  std::uint64_t sen3gLasttimeStamp = 0;
  std::uint64_t gpsLasttimeStamp = 0;
  std::uint64_t curr_file_end_time = 0;
  std::uint32_t sen3g_buff_idx = 0;
  std::uint32_t gps_buff_idx = 0;
  std::uint32_t maxVidFrameBufCnt = 0;
  std::uint32_t aud_bitrate = 0;
  std::uint32_t aud_num_channel = 0;
  std::uint32_t aud_sampling_rate = 0;
  std::uint32_t aud_bits_per_sample = 0;
  std::uint32_t vid_width = 0;
  std::uint32_t vid_height = 0;
  std::int32_t nVideoDumpFile = 0;
  std::int32_t nAudioDumpFile = 0;
  std::uint32_t unMaxFileSize = 0;
  std::uint32_t unThreadID = 0;
  std::uint32_t unMaxBitrate = 0;
  std::uint32_t unAvgBitrate = 0;
  std::int32_t fp_3g = -1;
  std::int32_t fp_gps = -1;
  std::int32_t vid_bitrate = 0;
  std::int32_t vid_fps = 0;
  std::int32_t normal_recording_filesize = 0;
  std::int32_t g3_event_recording_filesize = 0;
  char file_date[200] = {};  // current file's path without extension
  std::uint8_t normal_recording = 0;
  std::uint8_t storage_shortage = 0;
  std::uint8_t Event_alarm = 0;
  std::uint8_t overwrite = 0;
  std::int32_t speed_unit = 0;
  std::int32_t speed_limit = 0;
  std::int32_t speed_over_sound_enable = 0;
  // Told of every byte written to the side files, for the seal; null when
  // the recording is not sealed.
  SealStream* seal_3g = nullptr;
  SealStream* seal_gps = nullptr;
};

extern BBFileFormat bb_ff;

// The category wanted for the current or next file, 0 when none.
extern std::atomic<int> recording_type;

// Accelerometer records waiting for the .3gf file.
inline constexpr std::uint32_t WRITE_3G_BUF_SIZE = 30000;
extern std::uint8_t write_3g_buf[WRITE_3G_BUF_SIZE];
extern std::uint32_t write3gbuf_idx;
