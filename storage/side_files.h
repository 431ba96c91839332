// The side files of a recording: ".3gf" (accelerometer records) and ".gps"
// (the GPS blocks of the recording's time), next to its ".mp4".
#pragma once

#include <cstdint>

#include "gsensor/sen3g_ring.h"
#include "core/bb_ff.h"

// Open "<file_date>.3gf" / ".gps" for writing (created, truncated, 0600).
// 0, or -1 after the open-error handling.
int open_3g(BBFileFormat* ff);
int open_GPS(BBFileFormat* ff);
// Close if open; 0.
int close_3g(BBFileFormat* ff);
int close_GPS(BBFileFormat* ff);

// Writes the pending accelerometer records; 0, or -1 after the write-error
// handling (the records then stay pending).
int fflushwrite3gbuf(BBFileFormat* ff);
// Writes the GPS ring slot gps_buff_idx; 0, or -1 (the block is lost). The
// caller holds that slot's mutex: the receiver thread fills the ring.
int fflushwritegpsbuf(BBFileFormat* ff);

// Appends bytes to the accelerometer write buffer (b3G 1). The buffer is
// bounded: when flushes keep failing and it is full, new bytes are dropped
// and the drop is logged once per file. Always 0.
int fflushwritebuf(int b3G, const void* data, std::uint32_t size, BBFileFormat* ff);

// One accelerometer slot as a 10-byte record: the big-endian offset of its
// time from the file's first sample, then its six axis bytes. The caller
// holds the slot's mutex and has checked that the slot is new. 0, or a
// negative number naming the failing append (-1 offset, -2 axis bytes).
int write_3g_record(BBFileFormat* ff, const Sen3GBuf& slot);

// Empties the accelerometer write buffer (thread start).
void reset_3g_buffer();
