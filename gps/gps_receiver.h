// The GPS receiver: a thread that reads the receiver's NMEA sentences from
// the serial port "/dev/tts/0", cuts them into one block a second, evaluates
// each block (gps_fix.h), stamps and tags it and puts it into the GPS ring
// (gps_ring.h) for the recording thread's .gps side files.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "core/clock_step.h"
#include "core/config.h"
#include "core/main_bb.h"
#include "gps/gps_fix.h"

// The serial port and its settings (9600 baud, 8N1, no flow control).
struct serial_info {
  int fd;
  char dev_path[256];
  int baudrate;
  int data_bits;
  int parity;
  int stop_bit;
  int hw_fc;
  int wait_read;
  struct termios termio[2];  // the second one is applied
};
extern serial_info serial;

// The receiver's block bookkeeping; the thread's own, nobody else's.
struct GpsReceiverState {
  std::uint32_t gpsBufIdx = 0;           // next slot to fill
  std::int32_t tstampgps_revision = 0;   // ms added to a block's arrival time
  std::uint32_t binputdata = 0;          // 1 once the first block was handled
  std::uint64_t t_bufferstatus0 = 0;     // when the slot to fill was first found taken
  // The blocks' arrival times on the frames' time line, which a step of the
  // board clock does not move.
  ClockStepFilter clock_steps;
};

// A slot the recording thread has not taken for this long is freed.
inline constexpr std::uint64_t kGpsSlotReleaseMs = 12000;
// Wait for the port before the no-data rule applies.
inline constexpr int kGpsPollTimeoutMs = 4000;
// At most this much is read from the port at a time.
inline constexpr std::size_t kGpsReadMax = 1024;

// Prepares the ring and starts the receiver thread (main_bb->gps_thread).
// Always 0; a failed thread start is reported on the console.
int GPS_Start(MainBB* main_bb);
// The thread body: announces itself, detaches and runs the receiver.
void* GPS_main(void* arg);
// Opens and configures the port; its descriptor, or -1 (the thread then runs
// without a port and every wait times out).
int serial_init();
// Handles one block of size bytes (marked in place by the evaluation) at the
// current time. Always 0.
int insert_gps_data(char* block, std::size_t size);

// ---- the pieces, for tests --------------------------------------------------

// GPS_Start without the thread: the ring's slots emptied, the configuration
// the receiver reads.
void gps_prepare(MainBB* main_bb);
// The receiver after its start-up announcement: runs until the recorder
// closes or the power is lost, then closes the port.
void gps_receiver_run();
// The sinks the receiver thread drives (nullptr: the device's own).
void gps_set_sinks(GpsSinks* sinks);

// The time correction of a block arriving at t whose predecessor was stamped
// prev_ts: updates the correction and returns the block time.
std::uint64_t gps_block_stamp(GpsReceiverState& rx, std::uint64_t t, std::uint64_t prev_ts);
// The tag value of a block stamped T that arrived at t: the local wall-clock
// seconds of T (as if they were UTC) in ms plus the milliseconds of t.
std::uint64_t gps_time_tag(std::uint64_t T, std::uint64_t t);
// insert_gps_data with its state, sinks, configuration and time given.
int gps_insert_block(GpsReceiverState& rx, GpsFixState& fix, GpsSinks& sinks, const BBConfig& cfg, const char* lang,
                     char* block, std::size_t size, std::uint64_t t);
