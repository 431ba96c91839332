// The MP4 writer: the file header, the recovery record in front of every
// sample, the per-track sample tables and the moov box written at close.
//
// A recording is laid out as
//   ftyp | free (cprt text, sttm, qnrh (qnvi [, qnso])) | mdat header (size 0)
//   | record, sample | record, sample | ... | moov (appended at close)
// and only at close do the mdat size and the moov appear. A file cut off
// before that (power loss, card pulled) still holds its stream parameters in
// the header and, in the chain of 16-byte recovery records, the stream, key
// frame flag, time and size of every sample: enough to rebuild the index
// (record/mp4_recover.h, dashcam-repair).
//
// How the recording side drives it (state lives in ML_MP4_INST, which the
// recording state BBFileFormat extends, so &bb_ff is the writer instance):
//   once per recording thread:
//     inst.unMaxRecordTime = 190;              // table capacity in seconds
//     inst.mp4_settings = {sys_firmware_ver, sys_firmware_lang, aud_enable};
//     ML_MP4_SetStream(&inst, VIDEO_STREAM, PM_CODEC_TYPE_H264, w, h, 0, 0, 0,
//                      profile, 1 /*level*/, 0 /*4-byte lengths*/, 30);
//     if (aud_enable) ML_MP4_SetStream(&inst, AUDIO_STREAM, PM_CODEC_TYPE_AAC,
//                      0, 0, 8000, 1, 16, profile, level, 0, 30);
//   per file:
//     open curr_fp (not O_APPEND: sizes are patched in place), unOffset = 0,
//     bFirstIFrame = 0, video_start_time = the opening I-frame's timestamp,
//     sps/pps copied in (at most 128 bytes each, without start codes);
//     ML_MP4_PushSample(...) for every frame (the header goes out with the
//     first video I-frame; earlier frames are dropped);
//     at close: WriteMoovBox(&inst); ML_MP4_RewindTrak(pVideoTrak, true);
//     ML_MP4_RewindTrak(pAudioTrak, false); bFirstIFrame = 0; close(curr_fp).
//   when the thread ends: ML_MP4_DeleteStreams(&inst).
// Audio frames may be pushed only when the audio stream was set up (an
// unknown stream is a failure, -1).
//
// Table capacity: a track holds unMaxRecordTime x 32 video or x 10 audio
// samples. Nothing is ever written past a table: when a sample would not fit
// (or would push the file past the 4 GiB that 32-bit offsets can address),
// ML_MP4_PushSample writes nothing and returns ML_MP4_TABLE_FULL. The caller
// then closes the file (WriteMoovBox etc.) and the next file starts at the
// next video I-frame. To lose nothing, the caller can instead ask
// ML_MP4_SamplesLeft() at each video I-frame and start the next file there
// when a track is nearly full.
//
// Every write goes to the card through the helpers of storage/card_error.h:
// short writes are continued, failures go to the card write-error handling
// (or to mp4_settings.write_error when set). A failed sample write cuts the
// file back to the end of the previous whole sample, so the record chain and
// the tables always describe the same bytes.
//
// Not thread-safe: one instance belongs to the recording thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/mp4_inst.h"

// --- tables ---------------------------------------------------------------

// Creates the stts, stsz, stsc, stco (and, with bSTSS, stss) blocks for
// unMaxRecordTime x unMaxFrameRate samples. 0, or -1 with nothing allocated.
int CreateFixedSizeTrakMemory(ML_MP4_TRAK* pTrak, std::uint32_t unMaxRecordTime, std::uint32_t unMaxFrameRate,
                              bool bSTSS);
// Rewinds every block to empty (memory kept). -1 when a block is missing
// (the blocks before it are freed).
int ResetFixedSizeTrakMemory(ML_MP4_TRAK* pTrak, bool bSTSS);
// Frees a block. Nothing for a null buffer or one without a block.
void DeleteBufferMemory(ML_MP4_BOX_BUFFER* pBuffer);

// The rewind the file closer does after WriteMoovBox: the blocks rewound and
// every counter zeroed. 0, or -1 (as ResetFixedSizeTrakMemory). A null track
// gives 0.
int ML_MP4_RewindTrak(ML_MP4_TRAK* pTrak, bool bSTSS);
// Frees both tracks and their tables; the pointers become null.
void ML_MP4_DeleteStreams(ML_MP4_INST* pInst);

// Sets up one stream: H.264 becomes the video track (stream id VIDEO_STREAM
// whatever uwStreamID says), AAC the audio track (stream id uwStreamID).
// 0, or -1 (null instance, other codec, no memory).
int ML_MP4_SetStream(ML_MP4_INST* pInst, std::uint16_t uwStreamID, CODEC_TYPE CodecType, std::uint16_t uwWidth,
                     std::uint16_t uwHeight, std::uint32_t unSamplingRate, std::uint16_t uwChannelCount,
                     std::uint16_t uwBitPerSample, std::uint8_t uiProfile, std::uint8_t uiLevel,
                     std::uint8_t uiNalLengthSize, std::uint32_t unFrequency);

// Accounts one sample written at file offset unOffset with unSize bytes and
// absolute timestamp ulTimestamp (ms). 0, or -1 (unknown stream, no track,
// tables full: nothing is stored then).
int PushMoovData(ML_MP4_INST* pInst, std::uint16_t uwStreamID, std::uint32_t unOffset, std::uint32_t unSize,
                 std::uint64_t ulTimestamp, std::uint8_t bIFrame);
// Table steps of PushMoovData. Both return 0 (-1 for a null track or a full
// table). PushSTTSData takes a sample's relative time before the sample is
// counted (unSampleNumber): it gives the previous sample its duration, the
// time until this one; the last sample's is settled at close.
int PushSTTSData(ML_MP4_TRAK* pTrak, std::uint32_t unTimestamp);
int PushSTCOData(ML_MP4_TRAK* pTrak, std::uint32_t unOffset, std::uint32_t unSize, std::uint8_t* pChangeChunk);

// Samples the stream's track can still take (0 for an unknown stream or a
// missing track).
std::uint32_t ML_MP4_SamplesLeft(const ML_MP4_INST* pInst, std::uint16_t uwStreamID);
// Asked at a video key frame, before it is pushed: true when a track might
// not take the next key-frame interval (it can take less than twice what the
// last interval took) or the file might outgrow 32-bit offsets by then. The
// caller then starts the next file at this key frame, and no frame is lost to
// full tables. False before the file's first key frame.
bool ML_MP4_RunningLow(const ML_MP4_INST* pInst);

// Puts the writer back to an empty file: both tracks rewound, no header
// written (bFirstIFrame 0), unOffset 0, the open file cut to nothing. For a
// writer whose state no longer fits the file it writes (tables that cannot
// take the file's first sample). 0, or -1 when a track's tables are gone.
int ML_MP4_ResetFile(ML_MP4_INST* pInst);

// True when a sample of unSize bytes (as handed to ML_MP4_PushSample) of the
// stream would not fit: its track is full, or the file would outgrow 32-bit
// offsets. False for a stream that has no track (the push fails otherwise).
bool ML_MP4_TablesFull(const ML_MP4_INST* pInst, std::uint16_t uwStreamID, std::uint32_t unSize = 0);

// --- file -------------------------------------------------------------------

// Hands one frame to the file. 0 when written or dropped by rule (frames
// before the first video I-frame, audio earlier than the first sample, bStop,
// empty frames, frames larger than ML_MP4_MAX_*_SAMPLE),
// ML_MP4_TABLE_FULL when it does not fit (nothing written), negative on
// failure (the card write-error handling has run).
//
// H.264 with uiNalLengthSize 0: the frame is one NAL unit without start code
// (as the capture side delivers it) and is stored behind a 4-byte length; a
// frame that still begins with an Annex-B start code has every start code
// replaced by the length of its NAL unit. It is a key frame when it holds an
// IDR slice.
int ML_MP4_PushSample(ML_MP4_INST* pInst, std::uint16_t uwStreamID, const std::uint8_t* pData, std::uint32_t unSize,
                      std::uint64_t ulTimestamp);

// Writes ftyp, free (cprt, sttm, qnrh) and the mdat header (size 0) at the
// start of the file; unMDATStartOffset and unOffset follow. 0 or negative.
int WriteMP4Header(ML_MP4_INST* pInst, std::uint64_t ulStartTime);

// Writes one recovery record at unOffset (unOffset grows by 16). 0, -1 when
// the stream's track is missing, or negative when the write failed.
// unOffset is not used (the record goes where the file ends).
int WriteRecoveryHeader(ML_MP4_INST* pInst, std::uint16_t uwStreamID, std::uint64_t ulTimestamp,
                        std::uint32_t unSize, std::uint32_t unOffset, std::uint8_t bIFrame);

// Builds the 16 bytes of a recovery record.
void ML_MP4_BuildRecoveryRecord(std::uint8_t out[ML_MP4_RECORD_SIZE], std::uint16_t uwKind, std::uint8_t bIFrame,
                                std::uint32_t unRelTime, std::uint32_t unStoredSize);

// The cprt text of a firmware version and language ("...VK4210-FHD v1.500
// ENG"). Returns its length (at most cap - 1; cut to fit).
std::size_t ML_MP4_CopyrightText(char* out, std::size_t cap, double firmware_ver, const char* firmware_lang);

// AudioSpecificConfig of AAC LC at a rate and channel count.
void ML_MP4_AudioSpecificConfig(std::uint32_t unSamplingRate, std::uint16_t uwChannelCount, std::uint8_t out[2]);

// Appends the moov box at unOffset and patches the mdat size. 0; -1 with no
// track, no open file or no header written; or the failing write result.
// Every sample plays at its own time: it lasts until the next sample of its
// track (the last one an AAC frame, or as long as the video frame before
// it), and a track that starts after the file does (the sound, a little
// after the opening key frame) begins with an empty edit of that length.
// avcC states the profile and level the sequence parameter set states.
int WriteMoovBox(ML_MP4_INST* pInst);
// Size in bytes the moov box would have now.
std::uint32_t ML_MP4_MoovSize(const ML_MP4_INST* pInst);
