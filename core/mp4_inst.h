// The MP4 writer's state: the per-track sample tables, the settings it takes
// from outside and the instance the recording state extends. Kept apart from
// the writer (record/mp4_writer.h) so that the recording state can be shared
// by the layers below the writer (storage/ works on it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Follows the bytes of a file for its seal (storage/seal_format.h).
class SealStream;

enum CODEC_TYPE : std::uint32_t {
  PM_CODEC_TYPE_MPEG4 = 0,
  PM_CODEC_TYPE_H263 = 1,
  PM_CODEC_TYPE_H264 = 2,
  PM_CODEC_TYPE_AAC = 3,
  PM_CODEC_TYPE_AMR_NB = 4,
  PM_CODEC_TYPE_EVRC = 5,
  PM_CODEC_TYPE_QCELP = 6,
};

enum StreamID : std::uint16_t {
  VIDEO_STREAM = 0,
  AUDIO_STREAM = 1,
};

// Returned by ML_MP4_PushSample when the sample does not fit the tables; the
// sample was not written. Positive, so "< 0 means failure" callers are not
// misled, but it must be handled: see record/mp4_writer.h.
inline constexpr int ML_MP4_TABLE_FULL = 1;

// Size of the recovery record in front of every sample.
inline constexpr std::uint32_t ML_MP4_RECORD_SIZE = 16;
// Stream kinds as written in the file (recovery records, qnvi, qnso).
inline constexpr std::uint16_t ML_MP4_KIND_VIDEO = 1;
inline constexpr std::uint16_t ML_MP4_KIND_AUDIO = 2;
// Parameter-set fields of the instance.
inline constexpr std::uint32_t ML_MP4_PARAM_SET_MAX = 128;
// Largest samples the writer stores (as stored, length prefixes included):
// far above anything an encoder makes, and the bound the repair code uses to
// tell a recovery record from damaged bytes. Larger frames are dropped.
inline constexpr std::uint32_t ML_MP4_MAX_VIDEO_SAMPLE = 32u * 1024u * 1024u;
inline constexpr std::uint32_t ML_MP4_MAX_AUDIO_SAMPLE = 64u * 1024u;
// The model named in the cprt text.
inline constexpr const char* ML_MP4_MODEL_NAME = "VK4210-FHD";

// Big-endian stores, as everything in the file is stored (the side files
// too). A null buffer is ignored.
inline void SetUINT16(std::uint8_t* b, std::uint16_t v) {
  if (b == nullptr) return;
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}

inline void SetUINT32(std::uint8_t* b, std::uint32_t v) {
  if (b == nullptr) return;
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

inline void SetUINT64(std::uint8_t* b, std::uint64_t v) {
  if (b == nullptr) return;
  SetUINT32(b, static_cast<std::uint32_t>(v >> 32));
  SetUINT32(b + 4, static_cast<std::uint32_t>(v));
}

struct ML_MP4_BOX_NODE {
  std::uint8_t* pData;     // where the next entry goes (pDataOrg + unOffset)
  std::uint32_t unOffset;  // bytes already stored
  std::uint8_t* pDataOrg;  // the block as allocated
  ML_MP4_BOX_NODE* pNext;  // always null: one fixed block per table
};

// One table: a single fixed block, entries stored big-endian exactly as they
// go into the file.
struct ML_MP4_BOX_BUFFER {
  ML_MP4_BOX_NODE* pHead = nullptr;
  ML_MP4_BOX_NODE* pTail = nullptr;
  std::uint32_t unBufferSize = 0;  // bytes allocated for the block

  ML_MP4_BOX_BUFFER() = default;
  ~ML_MP4_BOX_BUFFER();
  ML_MP4_BOX_BUFFER(const ML_MP4_BOX_BUFFER&) = delete;
  ML_MP4_BOX_BUFFER& operator=(const ML_MP4_BOX_BUFFER&) = delete;
};

struct ML_MP4_TRAK {
  std::uint32_t unPrevTimestamp = 0;       // relative time of the previous sample
  std::uint32_t unExpectedNextOffset = 0;  // file offset just past the previous sample; 0 before the first
  std::uint32_t unSampleNumber = 0;        // samples pushed so far
  std::uint32_t unFirstTimestamp = 0;      // relative time of the track's first sample
  std::uint32_t unSTTS_EntryCount = 0;
  // The pending run of samples that lasted unSTTS_SampleDelta each (a sample
  // lasts until the next one of its track begins); the last sample is not in
  // it: its duration is known only at close (the track's frame length).
  std::uint32_t unSTTS_SampleCount = 0;
  std::uint32_t unSTTS_SampleDelta = 0;
  ML_MP4_BOX_BUFFER STTS_Buffer;
  std::uint32_t unSTSZ_SampleSize = 0;  // always 0: every size is listed
  std::uint32_t unSTSZ_SampleCount = 0;
  ML_MP4_BOX_BUFFER STSZ_Buffer;
  std::uint32_t unSTSC_EntryCount = 0;
  std::uint32_t unSTSC_FirstChunk = 0;       // 1-based current chunk; 0 before the first sample
  std::uint32_t unSTSC_SamplesPerChunk = 0;  // samples in the current chunk so far
  ML_MP4_BOX_BUFFER STSC_Buffer;
  std::uint32_t unSTCO_EntryCount = 0;
  ML_MP4_BOX_BUFFER STCO_Buffer;
  std::uint32_t unSTSS_EntryCount = 0;
  ML_MP4_BOX_BUFFER STSS_Buffer;  // video only
  std::uint32_t unDuration = 0;   // relative time of the last sample (ms)
  std::uint32_t unCapacity = 0;   // samples the tables hold
};

// Values the writer takes from outside the recording state. The recording
// thread fills them once, before the first file:
//   firmware_ver   <- sys_firmware_ver   (app/config.h)
//   firmware_lang  <- sys_firmware_lang  (app/config.h; at most 3 characters used)
//   aud_enable     <- aud_enable         (app/globals.h): write the audio trak
// The hooks are for other users of the writer (the repair tool, tests).
struct ML_MP4_SETTINGS {
  double firmware_ver = 0.0;
  char firmware_lang[4] = {};
  bool aud_enable = false;
  // Print the "ERROR [...]" console lines of failed writes.
  bool console_errors = true;
  // Called with errno after a failed card write; null means the card
  // write-error handling (storage/card_error.h).
  void (*write_error)(int err, const char* func, int line) = nullptr;
  // UTC offset in seconds of a moment, for the sttm box; null means the
  // local time zone.
  long (*utc_offset_s)(std::time_t t) = nullptr;
  // WriteMoovBox puts the index on the card (fdatasync) before it sets the
  // mdat size, and the size before it returns: a power cut at any point
  // leaves either a complete file or one the recovery records rebuild.
  // Costs two flushes; for completing a file in place.
  bool sync_index = false;
};

// The writer's part of the recording state (BBFileFormat derives from it).
struct ML_MP4_INST {
  std::int32_t curr_fp = -1;              // the open .mp4, -1 when none
  std::uint32_t unOffset = 0;             // file offset of the next byte
  std::uint32_t unMDATStartOffset = 0;    // file offset of the mdat header
  std::uint64_t video_start_time = 0;     // timestamp of the I-frame that opened the file
  std::uint64_t ulRecordStartTime = 0;    // timestamp of the file's first sample
  std::uint64_t ulRecordEndTime = 0;      // timestamp of the last sample accounted
  std::uint32_t unMaxRecordTime = 0;      // table capacity in seconds (190)
  std::uint16_t uwVideoStreamID = VIDEO_STREAM;
  std::uint16_t uwAudioStreamID = VIDEO_STREAM;  // set by ML_MP4_SetStream for AAC
  CODEC_TYPE VideoCodecType = PM_CODEC_TYPE_H264;
  CODEC_TYPE AudioCodecType = PM_CODEC_TYPE_AAC;
  std::uint16_t uwWidth = 0;
  std::uint16_t uwHeight = 0;
  std::uint16_t uwChannelCount = 0;
  std::uint16_t uwBitPerSample = 0;
  std::uint8_t uiVideoProfile = 0;
  std::uint8_t uiVideoLevel = 0;
  std::uint8_t uiNalLengthSize = 0;  // 0: the writer adds 4-byte lengths
  std::uint8_t uiAudioProfile = 0;
  std::uint8_t uiAudioLevel = 0;
  std::uint8_t bFirstIFrame = 0;  // 1 once the header is written
  std::uint8_t bStop = 0;         // 1: every sample is ignored
  std::uint32_t unVideoFrequency = 0;
  std::uint32_t unSamplingRate = 0;
  std::uint32_t unAudioFrequency = 0;
  std::uint32_t sps_len = 0;
  std::uint32_t pps_len = 0;
  std::uint8_t sps_data[ML_MP4_PARAM_SET_MAX] = {};  // without start code
  std::uint8_t pps_data[ML_MP4_PARAM_SET_MAX] = {};
  ML_MP4_TRAK* pVideoTrak = nullptr;
  ML_MP4_TRAK* pAudioTrak = nullptr;
  ML_MP4_SETTINGS mp4_settings;
  // The file as it stood after its last video key frame: samples of each
  // track and the file offset. What one key-frame interval takes, for
  // ML_MP4_RunningLow.
  std::uint32_t unKeyVideoSamples = 0;
  std::uint32_t unKeyAudioSamples = 0;
  std::uint32_t unKeyOffset = 0;
  // Told of every byte written to the file, for the recording's seal; null
  // when the file is not sealed.
  SealStream* seal_mp4 = nullptr;
};
