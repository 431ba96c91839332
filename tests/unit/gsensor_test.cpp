// The accelerometer path against the board's device model: the I2C
// transfers, the BMA250 driver, and the G-sensor monitor driven sample by
// sample on a manual clock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/gpio.h"
#include "device/led.h"
#include "device/voice.h"
#include "gsensor/accelerometer.h"
#include "gsensor/i2c_bus.h"
#include "gsensor/sen3g_monitor.h"
#include "gsensor/sen3g_ring.h"
#include "platform/clock.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

constexpr std::uint8_t kBma = BMA250_BUS_ADDR;

// A board whose bus carries the accelerometer with the given state.
void with_chip(TempBoard& b, const std::string& state) {
  // The chip model is described by text: the state line gives the counts for the chip's X, Y and
  // Z, then optional words such as "absent", "stale", "nocaps" or "id=0x05" that change how it
  // answers. The bus node is a separate, empty file, so a test can leave it out and still have a
  // chip.
  b.write("/dev/i2c/0", "");
  b.write("/sys/bma250", state);
}

// The count includes the entries for "." and ".." and the descriptor opendir itself holds, so a
// single result means little. Two calls carry the same surplus, and comparing them shows whether a
// transfer left a descriptor open. If the directory can't be opened the result is 0.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Trylock does not block, so a transfer that kept the mutex shows up as a failed expectation
// instead of a hung test. On success the mutex is given back at once, or the next transfer would
// wait on it.
bool bus_lock_free() {
  if (pthread_mutex_trylock(&i2c_mutex) != 0) return false;
  pthread_mutex_unlock(&i2c_mutex);
  return true;
}

// --- I2C transfers ------------------------------------------------------------

TEST(I2cTransfer, ZeroLengthSucceedsOnTheOneKeptBus) {
  TempBoard b;
  with_chip(b, "1 2 3\n");
  const int fds = open_descriptors();
  std::uint8_t byte = 0x5A;
  std::uint16_t word = 0x5A5A;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(i2c_read8(kBma, 0x00, &byte, 0), 0);
    EXPECT_EQ(i2c_write8(kBma, 0x0F, &byte, 0), 0);
    EXPECT_EQ(i2c_read16(kBma, 0x02, &word, 0), 0);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(word, 0x5A5A);
    // The bus stays open for the transfers that follow, and only the bus
    // (beside it the board model keeps the chip's file of this board open).
    EXPECT_LE(open_descriptors(), fds + 2) << "round " << round;
  }
  EXPECT_TRUE(bus_lock_free());
}

TEST(I2cTransfer, TheBusIsKeptAndOpenedAgainAfterAFailedTransaction) {
  TempBoard b;
  with_chip(b, "1 2 3\n");
  std::uint16_t w[3] = {0, 0, 0};
  EXPECT_EQ(i2c_read16(kBma, 0x02, w, 3), 0);
  // With the bus of this board open (one of another board is closed).
  const int fds = open_descriptors() - 1;
  for (int i = 0; i < 5; ++i) {
    b.write("/sys/bma250", std::to_string(i) + " 2 3\n");
    EXPECT_EQ(i2c_read16(kBma, 0x02, w, 3), 0);
    EXPECT_EQ(bma250_reading(w[0] & 0xFF, w[0] >> 8), i) << "every transfer reads the chip afresh";
  }
  EXPECT_EQ(open_descriptors(), fds + 1);

  b.write("/sys/bma250", "1 2 3 absent\n");
  EXPECT_EQ(i2c_read16(kBma, 0x02, w, 3), -1);
  EXPECT_EQ(open_descriptors(), fds) << "a failed transaction closes the bus";
  b.write("/sys/bma250", "4 5 6\n");
  EXPECT_EQ(i2c_read16(kBma, 0x02, w, 3), 0);
  EXPECT_EQ(bma250_reading(w[2] & 0xFF, w[2] >> 8), 6);
  EXPECT_EQ(open_descriptors(), fds + 1) << "and the next transfer opens it again";
  EXPECT_TRUE(bus_lock_free());
}

TEST(I2cTransfer, PresentChipBytesAndWordsPerRegister) {
  TempBoard b;
  with_chip(b, "100 -50 256\n");
  std::uint8_t id[1] = {0};
  EXPECT_EQ(i2c_read8(kBma, 0x00, id, 1), 0);
  // A state line without "id=" makes register 0x00 read 0x03, the id for which acc_init sets the
  // bus address; the detection test uses 0x05 as the mismatch.
  EXPECT_EQ(id[0], 0x03);

  // Writes reach consecutive registers and read back byte by byte.
  const std::uint8_t cfg[2] = {0x05, 0x0C};
  EXPECT_EQ(i2c_write8(kBma, 0x0F, cfg, 2), 0);
  std::uint8_t back[2] = {0, 0};
  EXPECT_EQ(i2c_read8(kBma, 0x0F, back, 2), 0);
  EXPECT_EQ(back[0], 0x05);
  EXPECT_EQ(back[1], 0x0C);

  // Words: low byte from the lower register, one word per register pair.
  std::uint16_t w[3] = {0, 0, 0};
  EXPECT_EQ(i2c_read16(kBma, 0x02, w, 3), 0);
  // A word packs the 10-bit reading with its upper eight bits in the high byte, its lower two in
  // bits 7 and 6, and the fresh-data flag in bit 0. For 100 that is 25 << 8 | 0 << 6 | 1 = 0x1901;
  // for -50, which is 0x3CE in ten bits, it is 0xF381; for 256 it is 0x4001.
  EXPECT_EQ(w[0], (100u >> 2) << 8 | (100u & 3u) << 6 | 1u);
  EXPECT_EQ(w[1], ((0x3FFu & static_cast<unsigned>(-50)) >> 2) << 8 | (static_cast<unsigned>(-50) & 3u) << 6 | 1u);
  EXPECT_EQ(w[2], (256u >> 2) << 8 | 1u);
}

TEST(I2cTransfer, NothingAnsweringReadsFfBytesAndFailsWords) {
  // The first case has no chip; the other two have one, but are addressed where it does not
  // answer. Both situations must look the same to the caller.
  struct Case {
    const char* state;
    std::uint8_t addr;
  } cases[] = {{"0 0 0 absent\n", kBma}, {"0 0 0\n", 0x00}, {"0 0 0\n", 0x32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " at " + std::to_string(c.addr));
    TempBoard b;
    with_chip(b, c.state);
    std::uint8_t bytes[3] = {0, 0, 0};
    testing::internal::CaptureStderr();
    // The byte read returns 0 although nobody answered, so its return value can't tell a missing
    // chip from a present one. The signs are the 0xFF in each byte and the line on stderr.
    EXPECT_EQ(i2c_read8(c.addr, 0x00, bytes, 3), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error i2c_write_1b: "), std::string::npos) << err;
    for (std::uint8_t v : bytes) EXPECT_EQ(v, 0xFF);

    const std::uint8_t data[2] = {1, 2};
    testing::internal::CaptureStderr();
    EXPECT_EQ(i2c_write8(c.addr, 0x0F, data, 2), 0);
    const std::string werr = testing::internal::GetCapturedStderr();
    EXPECT_NE(werr.find("Error i2c_write_2b: "), std::string::npos) << werr;

    // Unlike byte reads, word reads report the failure, and the first word keeps its old value. A
    // caller may therefore hold on to an earlier reading when it sees -1.
    std::uint16_t words[2] = {0x1111, 0x2222};
    EXPECT_EQ(i2c_read16(c.addr, 0x02, words, 2), -1);
    EXPECT_EQ(words[0], 0x1111);
    EXPECT_TRUE(bus_lock_free());
  }
}

TEST(I2cTransfer, MissingBusFailsAndReleasesTheLock) {
  TempBoard b;
  b.write("/sys/bma250", "0 0 0\n");  // a chip, but no bus node
  std::uint8_t byte = 0;
  std::uint16_t word = 0;
  // One capture spans the three failing calls, and the text checks below look for the line of the
  // byte read among their output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(i2c_read8(kBma, 0x00, &byte, 1), -1);
  EXPECT_EQ(i2c_write8(kBma, 0x0F, &byte, 1), -1);
  EXPECT_EQ(i2c_read16(kBma, 0x02, &word, 1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" ERROR  (i2c_bus.cpp|i2c_read8|"), std::string::npos) << err;
  // The number in brackets is decimal: 48 is 0x30, the address that detection stores for a chip it
  // accepts.
  EXPECT_NE(err.find("i2c open fail (48)"), std::string::npos) << err;
  EXPECT_TRUE(bus_lock_free());
}

TEST(I2cTransferDeathTest, AdapterWithoutSmbusHaltsTheProgram) {
  // The transfer runs in a forked child; the board stays the parent's to
  // remove.
  TempBoard b;
  with_chip(b, "0 0 0 nocaps\n");
  std::uint8_t byte = 0;
  std::uint16_t word = 0;
  // The transfer ends the process with exit code 1, which an ordinary expectation could not
  // survive. The second argument checks that code, and the pattern is matched against what the
  // child wrote to stderr, hence the escaped dots.
  EXPECT_EXIT(i2c_read8(kBma, 0x00, &byte, 1), testing::ExitedWithCode(1),
              "Error: I2C_FUNC_SMBUS_READ_BYTE function is required\\. Program halted\\.");
  // Every transfer checks, even one that moves nothing.
  EXPECT_EXIT(i2c_read16(kBma, 0x02, &word, 0), testing::ExitedWithCode(1), "Program halted.");
}

// --- the driver -------------------------------------------------------------------

TEST(Bma250Driver, RawBytesToReadings) {
  // The reading is the high byte times four plus the top two bits of the low byte, taken as a
  // signed 10-bit number. 0x81, 0x19 gives 25 * 4 + 2 = 102, and 0x01, 0x80 gives the lowest
  // value, -512. The pair 0x3F, 0x00 has the six lower bits set and still reads 0, since they are
  // not part of the value.
  struct Case {
    std::uint8_t low, high;
    int reading;
  } cases[] = {{0xC1, 0x7F, 511}, {0x01, 0x80, -512}, {0x00, 0x00, 0}, {0x40, 0x00, 1},
               {0xC0, 0xFF, -1},  {0x81, 0x19, 102},  {0x3F, 0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(bma250_reading(c.low, c.high), c.reading);
  }
}

TEST(Bma250Driver, DetectionSetsTheAddressOnlyForTheBma250) {
  // A foreign id and an absent chip both return 0 like a successful detection, so callers have to
  // look at I2C_ADDR, which is 0x00 when no BMA250 was found. Without a bus the result is -1.
  struct Case {
    const char* state;
    int result;
    std::uint8_t addr;
  } cases[] = {{"0 0 0\n", 0, 0x30}, {"0 0 0 id=0x05\n", 0, 0x00}, {"0 0 0 absent\n", 0, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TempBoard b;
    with_chip(b, c.state);
    // The address is a global that outlives each case. Starting from a value that no case expects
    // proves that acc_init wrote it, also where the result is 0x00.
    I2C_ADDR = 0x77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(acc_init(), c.result);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(I2C_ADDR, c.addr);
    // The descriptors are set whatever the detection found.
    EXPECT_EQ(RANGE__REG, 0x0F);
    EXPECT_EQ(RANGE__MSK, 0x0F);
    EXPECT_EQ(BANDWIDTH__REG, 0x10);
    EXPECT_EQ(BANDWIDTH__MSK, 0x1F);
    EXPECT_EQ(BANDWIDTH__LEN, 5);
    EXPECT_EQ(CHIP_ID__MSK, 0xFF);
  }
  TempBoard none;  // no bus at all
  testing::internal::CaptureStderr();
  EXPECT_EQ(acc_init(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(I2C_ADDR, 0x00);
}

TEST(Bma250Driver, FieldWritesKeepTheOtherBits) {
  TempBoard b;
  with_chip(b, "0 0 0\n");
  ASSERT_EQ(acc_init(), 0);
  // The range field is the low four bits. Writing 5 over 0xA3 must give 0xA5: the upper 0xA stays,
  // and the old 3 is cleared first, because merely or-ing the 5 in would leave 0xA7.
  const std::uint8_t a3 = 0xA3;
  ASSERT_EQ(i2c_write8(I2C_ADDR, 0x0F, &a3, 1), 0);
  EXPECT_EQ(set_range(5), 0);
  std::uint8_t range = 0;
  ASSERT_EQ(i2c_read8(I2C_ADDR, 0x0F, &range, 1), 0);
  EXPECT_EQ(range, 0xA5);

  // The register starts with every bit set, so the five bandwidth bits have to be cleared as well
  // as set. 12 is 0x0C, and with the three upper bits kept the result is 0xE0 | 0x0C = 0xEC.
  const std::uint8_t e0 = 0xE0 | 0x1F;
  ASSERT_EQ(i2c_write8(I2C_ADDR, 0x10, &e0, 1), 0);
  EXPECT_EQ(set_bandwidth(12), 0);
  std::uint8_t bw = 0;
  ASSERT_EQ(i2c_read8(I2C_ADDR, 0x10, &bw, 1), 0);
  EXPECT_EQ(bw, 0xEC);
}

TEST(Bma250Driver, ThreeAxisReadExchangesXAndYAndNeedsFreshData) {
  TempBoard b;
  with_chip(b, "100 -50 256\n");
  ASSERT_EQ(acc_init(), 0);
  // The record starts with values the chip doesn't report, so the swap is visible: x receives the
  // chip's Y of -50 and y the chip's X of 100, while z stays in place. The monitor tests rely on
  // this exchange when they choose chip values.
  acc_t acc{1, 2, 3};
  ASSERT_EQ(read_accel_xyz16(&acc), 0);
  EXPECT_EQ(acc.x, -50);
  EXPECT_EQ(acc.y, 100);
  EXPECT_EQ(acc.z, 256);

  // One axis without fresh data is enough to reject the reading as a whole. The record must then
  // keep 1, 2, 3 in full, so that a caller never gets a mixture of new and old axes.
  for (const char* stale : {"stale=x", "stale=y", "stale=z", "stale"}) {
    SCOPED_TRACE(stale);
    // Rewriting the state file changes what the chip reports from the next read on; the driver
    // needs no new acc_init for it.
    b.write("/sys/bma250", std::string("7 8 9 ") + stale + "\n");
    acc = acc_t{1, 2, 3};
    EXPECT_EQ(read_accel_xyz16(&acc), -1);
    EXPECT_EQ(acc.x, 1);
    EXPECT_EQ(acc.y, 2);
    EXPECT_EQ(acc.z, 3);
  }
  b.write("/sys/bma250", "7 8 9 absent\n");
  EXPECT_LT(read_accel_xyz16(&acc), 0);
  EXPECT_EQ(acc.x, 1);
}

TEST(Bma250Driver, SingleAxisAndByteReadersKeepTheChipsAxes) {
  TempBoard b;
  // Both ends of the 10-bit range are used, plus a small negative value to catch a missing sign
  // extension. Here x stays the chip's X, unlike in read_accel_xyz16.
  with_chip(b, "-512 511 -3 stale\n");  // the other readers do not look at the flag
  ASSERT_EQ(acc_init(), 0);
  std::int16_t v[6] = {0, 0, 0, 0, 0, 0};
  int r[7];
  acc_t acc{};
  // The return codes are collected first and checked once the capture has ended. In the expected
  // raw text, -3 has 0xFF as its upper eight bits and 01 below them, giving a low byte of 0x40;
  // its bit 0 is clear because the data is stale.
  testing::internal::CaptureStdout();
  r[0] = read_accel_x(&v[0]);
  r[1] = read_accel_y(&v[1]);
  r[2] = read_accel_z(&v[2]);
  r[3] = read_accel_x16(&v[3]);
  r[4] = read_accel_y16(&v[4]);
  r[5] = read_accel_z16(&v[5]);
  r[6] = read_accel_xyz(&acc);
  const std::string out = testing::internal::GetCapturedStdout();
  for (int rc : r) EXPECT_EQ(rc, 0);
  EXPECT_EQ(v[0], -512);
  EXPECT_EQ(v[1], 511);
  EXPECT_EQ(v[2], -3);
  EXPECT_EQ(v[3], -512);
  EXPECT_EQ(v[4], 511);
  EXPECT_EQ(v[5], -3);
  EXPECT_EQ(acc.x, -512);
  EXPECT_EQ(acc.y, 511);
  EXPECT_EQ(acc.z, -3);
  // The 16-bit single-axis readers show the raw bytes: -3 is 0x3FD.
  EXPECT_NE(out.find("[read_accel_z16] raw 0x40 0xff"), std::string::npos) << out;
}

// --- the monitor --------------------------------------------------------------------

// A monitor on a board at rest, history filled, on a manual clock.
class MonitorTest : public ::testing::Test {
 protected:
  // The monitor works on globals, so each test has to put them back first. The order matters at
  // two points: the chip state and the manual clock must be in place before sen_3g_prepare, which
  // reads the sensor and sleeps between reads, and t0_ is taken after it, because those sleeps
  // move the clock on by 2000 ms.
  void SetUp() override {
    with_chip(board_, "0 0 128\n");
    platform::set_clock(&clock_);
    get_default_config();
    closeapp_flag = 0;
    power_status_flag = 0;
    Gps_enable = 1;
    mod_mode_flag = 0;
    echo_thre_flag = 0;
    curr3GBufIdx = 0;
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    reset_auto_parking();
    audio_play_requests_clear();
    led_sec_index_set(LED_SECURITY_ON);
    // GPS power starts on, so that a switch to parking mode has something to turn off.
    set_gio_status(GIO_GPS_POWER, 1);
    sen_3g_prepare(&main_bb);
    t0_ = clock_.now_ms();
  }
  void TearDown() override {
    // The clock is a member of the fixture and is destroyed after TearDown, so the platform must
    // let go of the pointer here.
    platform::set_clock(nullptr);
    mod_mode_flag = 0;
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    sen_3g_event_flag = 0;
  }

  // This is the live global configuration: a change counts from the next sample and stays until
  // get_default_config runs again.
  BBConfig& cfg() { return main_bb.bb_config; }
  // Chip axes: the record's x is the chip's Y.
  void chip(int x, int y, int z) {
    board_.write("/sys/bma250", std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n");
  }
  // The sample time is passed in and clock_ is not moved, which lets a test cover ten minutes of
  // samples without sleeping. A test that runs sen_3g_prepare again should take its times from
  // clock_, since that call advances it.
  Sen3GPass sample_at(std::uint64_t t) { return sen_3g_step(mon_, &main_bb, t); }
  // The k-th sample time after the start, 100 ms apart.
  std::uint64_t at(std::uint64_t k) const { return t0_ + 100 * k; }
  // Takes the event mutex itself, as clear_event does, so neither may be called with it held.
  bool event_flag() {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    return sen_3g_event_flag == 1;
  }
  void clear_event() {
    std::lock_guard<std::mutex> lock(sen_3g_event_mutex);
    sen_3g_event_flag = 0;
  }
  // Plays the part of the ring's reader. Status 0 marks a slot as free and 1 as unread; long runs
  // call this before each sample so that none is dropped on a full ring. Data and time stamps are
  // left as they are.
  void free_ring() {
    for (auto& s : sen_3g_buf) s.buffer_status = 0;
  }

  TempBoard board_;
  platform::ManualClock clock_{local_epoch_ms(2024, 3, 1, 9, 0, 0)};
  Sen3GMonitor mon_;
  std::uint64_t t0_ = 0;
};

TEST_F(MonitorTest, StartFillsTheHistoryWithoutTouchingTheRing) {
  // SetUp ran the start at rest: 20 reads, 100 ms apart.
  EXPECT_EQ(clock_.slept_ms(), 2000u);
  // The history holds bitwise complements of the readings, not the readings: rest is 0, 0, 128,
  // which is stored as -1, -1, -129.
  for (unsigned i = 0; i < kSen3GHistory; ++i) {
    EXPECT_EQ(main_bb.normalized_x[i], -1);
    EXPECT_EQ(main_bb.normalized_y[i], -1);
    EXPECT_EQ(main_bb.normalized_z[i], -129);
  }
  EXPECT_EQ(main_bb.sen3gBufIdx, 0u);
  for (const auto& s : sen_3g_buf) EXPECT_EQ(s.buffer_status, 0);
  std::uint8_t regs[2] = {0, 0};
  ASSERT_EQ(i2c_read8(I2C_ADDR, 0x0F, regs, 2), 0);
  EXPECT_EQ(regs[0], 0x05);  // +-4 g
  EXPECT_EQ(regs[1], 0x0C);  // 125 Hz

  // A sensor without fresh data leaves the previous reading (here: none).
  board_.write("/sys/bma250", "100 -50 256 stale\n");
  // With stale data the z entries become -1, the complement of 0, and not the -129 of the earlier
  // start. The second start therefore does not inherit the history of the first.
  sen_3g_prepare(&main_bb);
  EXPECT_EQ(main_bb.normalized_x[0], -1);
  EXPECT_EQ(main_bb.normalized_z[19], -1);
  chip(100, -50, 256);
  sen_3g_prepare(&main_bb);
  // Axis exchange and complement together: record x is the chip's Y, -50, stored as ~(-50) = 49; y
  // is 100, stored as -101; z is 256, stored as -257.
  EXPECT_EQ(main_bb.normalized_x[7], 49);
  EXPECT_EQ(main_bb.normalized_y[7], -101);
  EXPECT_EQ(main_bb.normalized_z[7], -257);
}

TEST_F(MonitorTest, ShockThresholdsOfTheActiveMode) {
  // A change must be greater than its threshold: with 50, a change of 50 passes and 51 raises the
  // event. A single axis is enough, and the sign of the change does not matter, as -102 against
  // 101 shows. A zero threshold reacts to one count, unless the three are zero together, which
  // turns detection off; negative thresholds raise nothing.
  struct Case {
    const char* name;
    int mode;
    int tx, ty, tz;
    int dx, dy, dz;  // record axes: the change from rest
    bool raised;
  } cases[] = {
      {"defaults below", 0, 114, 101, 101, 110, 0, 0, false},
      {"defaults x above", 0, 114, 101, 101, 115, 0, 0, true},
      {"defaults z above", 0, 114, 101, 101, 0, 0, -102, true},
      {"all zero: detection off", 0, 0, 0, 0, 400, 400, 400, false},
      {"0 50 50: any x difference", 0, 0, 50, 50, 1, 0, 0, true},
      {"0 50 50: y within", 0, 0, 50, 50, 0, 50, 0, false},
      {"0 50 50: y above", 0, 0, 50, 50, 0, 51, 0, true},
      {"negative never", 0, -1, -1, -1, 500, 500, 500, false},
      {"parking uses its own", 1, 37, 37, 37, 38, 0, 0, true},
      {"parking below its own", 1, 37, 37, 37, 30, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mod_mode_flag = static_cast<std::uint8_t>(c.mode);
    // Automatic parking is off so that the mode chosen by the case can't be switched by the sample
    // itself.
    cfg().no_auto_parking = 1;
    (c.mode == 1 ? cfg().g3_modsensitivity_x : cfg().g3_sensitivity_x) = c.tx;
    (c.mode == 1 ? cfg().g3_modsensitivity_y : cfg().g3_sensitivity_y) = c.ty;
    (c.mode == 1 ? cfg().g3_modsensitivity_z : cfg().g3_sensitivity_z) = c.tz;
    // The other mode's thresholds would all trigger: they must not be used.
    (c.mode == 1 ? cfg().g3_sensitivity_x : cfg().g3_modsensitivity_x) = 0;
    (c.mode == 1 ? cfg().g3_sensitivity_y : cfg().g3_modsensitivity_y) = 0;
    (c.mode == 1 ? cfg().g3_sensitivity_z : cfg().g3_modsensitivity_z) = 1;
    clear_event();
    chip(0, 0, 128);
    // Refills the 20 history entries with rest, so that the sample is measured against rest and
    // not against the previous case. It also moves the clock on by 2000 ms, which makes the next
    // sample due although mon_ is shared by the cases.
    sen_3g_prepare(&main_bb);
    // The arguments are in chip order, so the record's dx goes in second place and dy in first.
    chip(c.dy, c.dx, 128 + c.dz);
    const Sen3GPass p = sample_at(clock_.now_ms() + 100);
    ASSERT_TRUE(p.sampled);
    EXPECT_EQ(event_flag(), c.raised);
  }
}

TEST_F(MonitorTest, ComparisonStopsAtTheFirstEntryOverTheThresholds) {
  // Thresholds 0: the newest entry that differs at all ends the comparison,
  // so a large difference further back is not seen as movement.
  cfg().g3_sensitivity_x = cfg().g3_sensitivity_y = cfg().g3_sensitivity_z = 0;
  chip(0, 100, 128);  // the oldest history entries differ a lot from rest
  // Each x entry now holds ~100 = -101. The loop below replaces entries 0 to 18 and leaves the
  // large difference in entry 19.
  sen_3g_prepare(&main_bb);
  chip(0, 0, 128);
  for (int i = 0; i < 19; ++i) {
    main_bb.normalized_x[i] = -1 - 1;  // one count from rest: no movement
  }
  // The new sample is -1 and the newest entry -2, a difference of 1. That exceeds the threshold of
  // 0 and stops the comparison, but is too small for movement. No event follows, because three
  // zero thresholds turn detection off.
  Sen3GPass p = sample_at(at(1));
  EXPECT_TRUE(p.over_threshold);
  EXPECT_FALSE(p.moved);
  EXPECT_FALSE(event_flag());

  // With the defaults the comparison runs to the 20th entry and finds it.
  get_default_config();
  chip(0, 100, 128);
  sen_3g_prepare(&main_bb);
  for (int i = 0; i < 19; ++i) main_bb.normalized_x[i] = -1;
  chip(0, 0, 128);
  // The difference of 100 to entry 19 stays below the default x threshold of 114, so nothing stops
  // the comparison early, but it is far above the movement limit.
  p = sample_at(clock_.now_ms() + 100);
  EXPECT_FALSE(p.over_threshold);
  EXPECT_TRUE(p.moved);
}

TEST_F(MonitorTest, RingSlotsHoldBigEndianComplementsAndDropWhenUnconsumed) {
  // The slot holds x, y, z in record order, two bytes each with the high byte first. In the second
  // case x is 100, and ~100 = -101 is 0xFF9B; y is -50, complement 49 or 0x0031; z is 256,
  // complement -257 or 0xFEFF.
  struct Case {
    int cx, cy, cz;  // chip axes
    std::uint8_t bytes[6];
  } cases[] = {
      {0, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {-50, 100, 256, {0xFF, 0x9B, 0x00, 0x31, 0xFE, 0xFF}},  // record x = chip Y = 100
      {511, -512, 1, {0x01, 0xFF, 0xFE, 0x00, 0xFF, 0xFE}},
  };
  cfg().no_auto_parking = 1;
  std::uint64_t t = t0_;
  for (const Case& c : cases) {
    chip(c.cx, c.cy, c.cz);
    t += 100;
    // The index has to be read before the step, which moves it on to the next slot. Afterwards
    // curr3GBufIdx names the slot just written and sen3gBufIdx the one to be written next.
    const std::uint32_t slot = main_bb.sen3gBufIdx;
    ASSERT_TRUE(sample_at(t).stored);
    EXPECT_EQ(0, std::memcmp(sen_3g_buf[slot].axisData, c.bytes, 6)) << c.cx << " " << c.cy << " " << c.cz;
    EXPECT_EQ(sen_3g_buf[slot].timeStamp, t);
    EXPECT_EQ(sen_3g_buf[slot].buffer_status, 1);
    EXPECT_EQ(curr3GBufIdx.load(), slot);
  }

  // Fill the ring: the write index wraps to slot 0, which is still unread.
  chip(0, 0, 128);
  while (main_bb.sen3gBufIdx != 0) ASSERT_TRUE(sample_at(t += 100).stored);
  EXPECT_EQ(curr3GBufIdx.load(), SEN_3G_BUF_COUNT - 1);
  const Sen3GBuf before = sen_3g_buf[0];
  // The sample is taken but has nowhere to go. Neither index moves, so the unread slot stays
  // intact and the same slot is tried again at the next sample.
  const Sen3GPass dropped = sample_at(t += 100);
  EXPECT_TRUE(dropped.sampled);
  EXPECT_FALSE(dropped.stored);
  EXPECT_EQ(main_bb.sen3gBufIdx, 0u);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, before.timeStamp);
  EXPECT_EQ(curr3GBufIdx.load(), SEN_3G_BUF_COUNT - 1);

  // Once the reader has taken slot 0 the next sample goes there.
  sen_3g_buf[0].buffer_status = 0;
  ASSERT_TRUE(sample_at(t += 100).stored);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, t);
  EXPECT_EQ(main_bb.sen3gBufIdx, 1u);
  EXPECT_EQ(curr3GBufIdx.load(), 0u);
}

// A sample is due when a full 100 ms have passed: 99 ms is too early, 100 is not. After a step
// back of a minute the monitor samples at once and counts from the new time, so 50 ms later it is
// idle again. Waiting for the old time to return would leave a minute without samples.
TEST_F(MonitorTest, OneSamplePerPeriodAndAClockStepBackSamplesAtOnce) {
  cfg().no_auto_parking = 1;
  EXPECT_TRUE(sample_at(t0_).sampled);
  EXPECT_TRUE(sample_at(t0_ + 99).idle);
  EXPECT_TRUE(sample_at(t0_ + 100).sampled);
  EXPECT_TRUE(sample_at(t0_ - 60000).sampled);
  EXPECT_TRUE(sample_at(t0_ - 59950).idle);
}

TEST_F(MonitorTest, HeartbeatLapsesAfterFiveFailedReadsInARow) {
  cfg().no_auto_parking = 1;
  board_.write("/sys/bma250", "0 0 128 absent\n");
  std::vector<bool> beats;
  std::uint64_t t = t0_;
  for (int i = 0; i < 7; ++i) {
    // Cleared before each step, so that a bit found afterwards was set by that step.
    echo_thre_flag = 0;
    const Sen3GPass p = sample_at(t += 100);
    EXPECT_TRUE(p.read_failed);
    beats.push_back((echo_thre_flag.load() & ECHO_GSENSOR) != 0);
    // Idle passes between samples report the same.
    echo_thre_flag = 0;
    EXPECT_TRUE(sample_at(t + 10).idle);
    // The idle pass lapses one step before the sample pass. The fifth failing sample has four
    // failures behind it and still reports, while the idle pass after it has five behind it and
    // does not.
    EXPECT_EQ((echo_thre_flag.load() & ECHO_GSENSOR) != 0, i < 4);
  }
  EXPECT_EQ(beats, (std::vector<bool>{true, true, true, true, true, false, false}));
  EXPECT_EQ(main_bb.sen3gBufIdx, 0u);  // no sample, no slot

  // One good read ends the run of failures, and the idle pass after it reports the heartbeat
  // again.
  chip(0, 0, 128);
  echo_thre_flag = 0;
  EXPECT_TRUE(sample_at(t += 100).sampled);
  echo_thre_flag = 0;
  sample_at(t + 10);
  EXPECT_NE(echo_thre_flag.load() & ECHO_GSENSOR, 0u);
}

TEST_F(MonitorTest, TenQuietMinutesParkWithPromptLedAndGpsPower) {
  // The cases vary one effect each: the prompt is played if configured, LED colour 7 turns the
  // security LED off instead of on, and GPS power is cut when Gps_enable is set and left alone
  // otherwise.
  struct Case {
    std::uint8_t prompt;
    int parking_color;
    std::uint32_t gps;
  } cases[] = {{1, 0, 1}, {0, 7, 1}, {1, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prompt) + "/" + std::to_string(c.parking_color) + "/" + std::to_string(c.gps));
    reset_auto_parking();
    mod_mode_flag = 0;
    audio_play_requests_clear();
    set_gio_status(GIO_GPS_POWER, 1);
    led_sec_index_set(0);
    Gps_enable = c.gps;
    cfg().alert_record_mod_event = c.prompt;
    cfg().led_parkingmode_color = c.parking_color;
    // The start lies well past any earlier sample, so the first sample of each case is due.
    // Because reset_auto_parking ran before it, that sample also opens the window.
    const std::uint64_t start = clock_.now_ms() + 100000;
    ASSERT_TRUE(sample_at(start).sampled);  // the window starts here
    std::uint64_t k = 1;
    for (; k <= 6000; ++k) {
      free_ring();
      const Sen3GPass p = sample_at(start + 100 * k);
      ASSERT_FALSE(p.entered_parking) << k;
      ASSERT_FALSE(p.moved);
    }
    // 600000 ms after the start is not yet more than the window.
    EXPECT_EQ(mod_mode_flag.load(), 0);
    // The loop ends with k at 6001, which is 600100 ms after the start and the first sample beyond
    // the window of 600000 ms. The same sample switches the mode and starts the next window at its
    // own time.
    const Sen3GPass p = sample_at(start + 100 * k);
    EXPECT_TRUE(p.entered_parking);
    EXPECT_EQ(mod_mode_flag.load(), 1);
    const auto prompts = audio_play_requests();
    EXPECT_EQ(prompts, c.prompt ? std::vector<unsigned long>{KEY_SET_MOTION_ON} : std::vector<unsigned long>{});
    EXPECT_EQ(led_sec_index_get(), c.parking_color == 7 ? LED_SECURITY_OFF : LED_SECURITY_ON);
    EXPECT_EQ(get_gio_status(GIO_GPS_POWER), c.gps ? 0 : 1);
    EXPECT_EQ(tcheckautoparking_old.load(), start + 100 * k);
    clock_.set_ms(start + 100 * k + 100);
  }
}

TEST_F(MonitorTest, SustainedMovementRestartsTheQuietWindow) {
  cfg().alert_record_mod_event = 0;
  ASSERT_TRUE(sample_at(at(0)).sampled);
  // Road vibration: 20 counts between samples is movement (above 15).
  std::uint64_t k = 1;
  for (; k <= 180; ++k) {
    // The level alternates, so each sample differs by 20 from the one before it. That is movement
    // in normal mode but far below the default shock threshold of 114, so the comparison is not
    // cut short.
    chip(0, (k % 2) ? 20 : 0, 128);
    const Sen3GPass p = sample_at(at(k));
    ASSERT_TRUE(p.moved) << k;
    ASSERT_FALSE(p.over_threshold);
  }
  // The 180th restarted the window at its own time.
  EXPECT_EQ(auto_parking_count.load(), 0u);
  EXPECT_EQ(tcheckautoparking_old.load(), at(180));
  chip(0, 0, 128);
  // Samples at rest still count as movement for a while: the 20 written at k = 179 stays among the
  // 20 entries compared until k = 199. The loop then ends at the first k that lies more than the
  // window after the restart, where parking must begin.
  for (k = 181; at(k) - at(180) <= kParkingWindowMs; ++k) {
    free_ring();
    ASSERT_FALSE(sample_at(at(k)).entered_parking) << k;
  }
  // Movement samples fewer than 180 in this window do not prevent parking.
  EXPECT_GT(auto_parking_count.load(), 0u);
  EXPECT_LT(auto_parking_count.load(), 180u);
  EXPECT_TRUE(sample_at(at(k)).entered_parking);
}

TEST_F(MonitorTest, ParkingEndsAfter180MovementSamplesInOneWindow) {
  mod_mode_flag = 1;
  Gps_enable = 1;
  // The starting state is the one parking leaves behind, with GPS power off, so that its return
  // can be checked.
  set_gio_status(GIO_GPS_POWER, 0);
  cfg().alert_record_mod_event = 1;
  cfg().led_normalmode_color = 7;
  ASSERT_TRUE(sample_at(at(0)).sampled);
  // 20 counts is not movement in parking mode; 30 is (and below the 37 of
  // the parking shock thresholds).
  for (std::uint64_t k = 1; k <= 40; ++k) {
    chip(0, (k % 2) ? 20 : 0, 128);
    ASSERT_FALSE(sample_at(at(k)).moved) << k;
  }
  EXPECT_EQ(auto_parking_count.load(), 0u);
  std::uint64_t k = 41;
  // This loop supplies movement samples 1 to 179, and the single step after it the 180th. At 100
  // ms each they take 18 seconds, well inside one window, so the window's end plays no part.
  for (std::uint32_t n = 1; n < 180; ++n, ++k) {
    chip(0, (k % 2) ? 30 : 0, 128);
    const Sen3GPass p = sample_at(at(k));
    ASSERT_TRUE(p.moved);
    ASSERT_FALSE(p.left_parking);
  }
  chip(0, (k % 2) ? 30 : 0, 128);
  const Sen3GPass p = sample_at(at(k));
  EXPECT_TRUE(p.left_parking);
  EXPECT_EQ(mod_mode_flag.load(), 0);
  EXPECT_EQ(audio_play_requests(), std::vector<unsigned long>{KEY_SET_MOTION_OFF});
  EXPECT_EQ(led_sec_index_get(), LED_SECURITY_OFF);
  EXPECT_EQ(get_gio_status(GIO_GPS_POWER), 1);
  // Leaving parking keeps the count at 180, whereas in normal mode the sample that reaches 180
  // clears it. The clearing is left to the following sample.
  EXPECT_EQ(auto_parking_count.load(), 180u);
  // The next sample, now in normal mode, resets the count and the window.
  ++k;
  chip(0, (k % 2) ? 30 : 0, 128);
  EXPECT_TRUE(sample_at(at(k)).moved);
  EXPECT_EQ(auto_parking_count.load(), 0u);
  EXPECT_EQ(tcheckautoparking_old.load(), at(k));
}

TEST_F(MonitorTest, WithoutAutoParkingNothingIsCountedOrSwitched) {
  cfg().no_auto_parking = 1;
  // 6500 samples cover 650 seconds, more than the 600 of a window, so parking would have had time
  // to begin.
  for (std::uint64_t k = 0; k <= 6500; ++k) {
    free_ring();
    // Ten seconds of movement every twenty.
    if (k % 100 == 0) chip(0, (k / 100) % 2 ? 30 : 0, 128);
    const Sen3GPass p = sample_at(at(k));
    ASSERT_FALSE(p.entered_parking);
  }
  EXPECT_EQ(auto_parking_count.load(), 0u);
  // A window start of 0 means that none was opened, since opening one stores the time of the
  // sample.
  EXPECT_EQ(tcheckautoparking_old.load(), 0u);
  EXPECT_EQ(mod_mode_flag.load(), 0);
  EXPECT_TRUE(audio_play_requests().empty());
}

TEST_F(MonitorTest, ResetRestartsTheWindowAtTheNextSample) {
  ASSERT_TRUE(sample_at(at(0)).sampled);
  for (std::uint64_t k = 1; k <= 10; ++k) {
    chip(0, (k % 2) ? 20 : 0, 128);
    sample_at(at(k));
  }
  EXPECT_EQ(auto_parking_count.load(), 10u);
  // The reset clears the count at once but can't know the next sample's time, so the window start
  // is set when that sample arrives.
  reset_auto_parking();
  EXPECT_EQ(auto_parking_count.load(), 0u);
  chip(0, 0, 128);
  sample_at(at(11));
  EXPECT_EQ(tcheckautoparking_old.load(), at(11));
}

TEST_F(MonitorTest, WindowRunsOnWhileTheSensorIsSilent) {
  cfg().alert_record_mod_event = 0;
  board_.write("/sys/bma250", "0 0 128 absent\n");
  ASSERT_TRUE(sample_at(at(0)).read_failed);
  EXPECT_EQ(tcheckautoparking_old.load(), at(0));
  // The window is judged by elapsed time and not by the number of samples, so one step 600100 ms
  // later is enough. Failed reads run the parking check too; a dead sensor counts as quiet.
  const Sen3GPass p = sample_at(at(6001));
  EXPECT_TRUE(p.read_failed);
  EXPECT_TRUE(p.entered_parking);
}

TEST(MonitorLoop, SamplesEveryHundredMillisecondsUntilClose) {
  TempBoard b;
  with_chip(b, "0 0 128\n");
  ScriptedClock clock(local_epoch_ms(2024, 3, 1, 9, 0, 0));
  ClockScope scope(&clock);
  get_default_config();
  main_bb.bb_config.no_auto_parking = 1;
  closeapp_flag = 0;
  power_status_flag = 0;
  mod_mode_flag = 0;
  for (auto& s : sen_3g_buf) s = Sen3GBuf{};
  testing::internal::CaptureStdout();
  sen_3g_prepare(&main_bb);
  testing::internal::GetCapturedStdout();
  const std::uint64_t start = clock.now_ms();
  // The start has already slept 2000 ms on this clock, and the hook receives the running total, so
  // the limit of 1000 ms has to be counted from here.
  const std::uint64_t slept0 = clock.slept_ms();
  // The loop does not return until a close reason is set, and with a scripted clock its own sleep
  // is the place to set one.
  clock.on_sleep([&](std::uint64_t slept) {
    if (slept - slept0 >= 1000) closeapp_flag = CLOSE_NORMAL;
  });
  Sen3GMonitor m;
  sen_3g_loop(m, &main_bb);
  clock.on_sleep(nullptr);
  closeapp_flag = 0;
  // 0, 100, ..., 900 ms: ten samples, each 100 ms after the one before; the
  // close reason arrives in the wait before the eleventh.
  ASSERT_EQ(main_bb.sen3gBufIdx, 10u);
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(sen_3g_buf[i].timeStamp, start + 100 * i) << i;
  for (auto& s : sen_3g_buf) s = Sen3GBuf{};
}

// Between two samples the thread sleeps once, until the next is due: it
// does not look at the clock in short steps. A failed read waits the same.
TEST(MonitorLoop, SleepsOnceBetweenSamples) {
  // The null case has neither bus nor chip: the start fails, and the loop must still run at the
  // same pace.
  for (const char* chip : std::initializer_list<const char*>{"0 0 128\n", nullptr}) {
    SCOPED_TRACE(chip ? "readings" : "no chip");
    TempBoard b;
    if (chip) with_chip(b, chip);
    ScriptedClock clock(local_epoch_ms(2024, 3, 1, 9, 0, 0));
    ClockScope scope(&clock);
    get_default_config();
    main_bb.bb_config.no_auto_parking = 1;
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    testing::internal::CaptureStdout();
    sen_3g_prepare(&main_bb);
    testing::internal::GetCapturedStdout();
    std::vector<std::uint64_t> sleeps;
    std::uint64_t last = clock.slept_ms();
    // The hook is given the total slept, so each single sleep is the difference to the previous
    // total. Short polling steps would appear here as many small entries.
    clock.on_sleep([&](std::uint64_t slept) {
      sleeps.push_back(slept - last);
      last = slept;
      if (sleeps.size() == 20) closeapp_flag = CLOSE_NORMAL;
    });
    Sen3GMonitor m;
    sen_3g_loop(m, &main_bb);
    clock.on_sleep(nullptr);
    closeapp_flag = 0;
    // Twenty sleeps, each a whole period: two seconds, and a sample (or a
    // try) after each.
    ASSERT_EQ(sleeps.size(), 20u);
    for (std::uint64_t s : sleeps) EXPECT_EQ(s, kSen3GPeriodMs);
    if (chip) {
      EXPECT_EQ(main_bb.sen3gBufIdx, 20u);
    }
    // The last attempt came one period before the end, followed by the twentieth sleep. This holds
    // for failed reads too: if they did not move the time on, the next one would be due
    // immediately and the loop would spin without sleeping.
    EXPECT_EQ(m.tcheck3g_old, clock.now_ms() - kSen3GPeriodMs);
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
  }
}

// The board clock set while the monitor runs: its samples stay on the time
// line of the frames, which the step does not move (the recording thread
// compares the two), and the parking window measures time that passed, so
// a clock set 30 minutes ahead is no 30 minutes of standing still.
TEST(MonitorLoop, ABoardClockSetWhileSamplingMovesNeitherStampsNorTheParkingWindow) {
  for (const std::int64_t step : {30 * 60000ll, -30 * 60000ll}) {
    SCOPED_TRACE(step);
    TempBoard b;
    with_chip(b, "0 0 128\n");
    testing_support::SteppingClock clock(local_epoch_ms(2024, 3, 1, 9, 0, 0));
    ClockScope scope(&clock);
    get_default_config();
    main_bb.bb_config.no_auto_parking = 0;
    main_bb.bb_config.alert_record_mod_event = 0;
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    tcheckautoparking_old = 0;
    auto_parking_count = 0;
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    testing::internal::CaptureStdout();
    sen_3g_prepare(&main_bb);
    const std::uint64_t start = clock.now_ms();
    const std::uint64_t mono0 = clock.mono_ms();
    bool stepped = false;
    clock.on_sleep([&](std::uint64_t mono) {
      if (!stepped && mono - mono0 >= 1000) {
        clock.step_ms(step);
        stepped = true;
      }
      if (mono - mono0 >= 2000) closeapp_flag = CLOSE_NORMAL;
    });
    Sen3GMonitor m;
    sen_3g_loop(m, &main_bb);
    clock.on_sleep(nullptr);
    testing::internal::GetCapturedStdout();
    closeapp_flag = 0;
    ASSERT_EQ(main_bb.sen3gBufIdx, 20u);
    for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(sen_3g_buf[i].timeStamp, start + 100 * i) << i;
    EXPECT_EQ(mod_mode_flag.load(), 0);
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    tcheckautoparking_old = 0;
    auto_parking_count = 0;
    mod_mode_flag = 0;
  }
}

TEST(MonitorLoop, NextSampleIsDueAPeriodAfterTheLast) {
  // The wait depends on the time of the last sample and the current time, so a monitor with that
  // one field set needs no board or clock.
  Sen3GMonitor m;
  m.tcheck3g_old = 1000000;
  const struct {
    std::uint64_t now;
    // The wait is in microseconds, the times are in milliseconds: 40 ms after the last sample 60
    // ms are left, so 60000. From 100 ms on it is 0.
    std::uint64_t wait_us;
  } cases[] = {
      {1000000, 100000}, {1000040, 60000}, {1000099, 1000}, {1000100, 0}, {1005000, 0},
      {999000, 0},  // the clock set back: the step samples at once
  };
  for (const auto& c : cases) EXPECT_EQ(sen_3g_wait_us(m, c.now), c.wait_us) << c.now;
}

}  // namespace
