// The ioctl devices of the host build: the i2c-dev adapter with its BMA250
// and the RTC, driven with the kernel's own requests and structures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "support/temp_board.h"

namespace {

// The host clock as the models read it. time() may lag it by a tick near a
// second boundary (it reads the coarse clock).
std::int64_t host_seconds() {
  // The nanoseconds are dropped, so a reading before and one after a request bracket the device's
  // answer in whole seconds.
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}


using testing_support::TempBoard;

// Tests compare this mask as a whole: an adapter must offer all six functions or none of them.
// Bits outside the mask are ignored.
constexpr unsigned long kSmbusNeeded = I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
                                       I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA |
                                       I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA;

// Closes the descriptor unless the test closed it itself.
class Dev {
 public:
  // The errno kept here has a meaning only when fd_ is negative; after a successful open it is
  // whatever the thread's errno happened to hold.
  explicit Dev(const char* logical, int flags = O_RDWR) : fd_(platform::dev_open(logical, flags)), err_(errno) {}
  ~Dev() {
    if (fd_ >= 0) platform::dev_close(fd_);
  }
  // A copy would hold the same number, and both destructors would close it.
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  int fd() const { return fd_; }
  int open_errno() const { return err_; }
  // Forgetting the number stops the destructor from closing it a second time, which by then could
  // hit a descriptor opened since under the same number.
  int close() {
    const int r = platform::dev_close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  // Must stay declared before err_: members are initialised in declaration order, and errno has to
  // be read right after dev_open() has run.
  int fd_;
  int err_;
};

// Result of a request: 0, or the errno it failed with.
int result_of(int rc) { return rc == 0 ? 0 : errno; }

// Sends one SMBus transaction and returns 0 or a positive errno. The data pointer goes through
// unchecked, so tests can pass null on purpose.
int smbus(int fd, std::uint8_t rw, std::uint8_t cmd, std::uint32_t size, i2c_smbus_data* data) {
  i2c_smbus_ioctl_data req{};
  req.read_write = rw;
  req.command = cmd;
  req.size = size;
  // The record carries only a pointer, so what a read brings back lands directly in the caller's
  // union.
  req.data = data;
  return result_of(platform::dev_ioctl(fd, I2C_SMBUS, &req));
}

// I2C_SLAVE takes the address itself as the ioctl argument, not a pointer to it, hence the
// conversion by dev_arg().
int select_slave(int fd, unsigned long addr) { return result_of(platform::dev_ioctl(fd, I2C_SLAVE, platform::dev_arg(addr))); }

// Each returns the value read, or -errno.
int read_byte_data(int fd, std::uint8_t reg) {
  i2c_smbus_data d{};
  const int err = smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d);
  // Data bytes are 0 to 255 and errors are negated, so the two cannot be confused: a bus failure
  // shows as -EREMOTEIO, never as a reading.
  return err ? -err : d.byte;
}
int read_word_data(int fd, std::uint8_t reg) {
  i2c_smbus_data d{};
  const int err = smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_WORD_DATA, &d);
  return err ? -err : d.word;
}
// Reads a register in two transactions: the byte sent sets the chip's register pointer, and the
// byte received comes from where it points. The command 0 in the second request is therefore not a
// register number.
int send_then_receive(int fd, std::uint8_t reg) {
  if (const int err = smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE, nullptr)) return -err;
  i2c_smbus_data d{};
  const int err = smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d);
  return err ? -err : d.byte;
}
// Returns a positive errno, unlike the readers above, so expectations on writes compare with
// EREMOTEIO and those on reads with -EREMOTEIO.
int write_byte_data(int fd, std::uint8_t reg, std::uint8_t v) {
  i2c_smbus_data d{};
  d.byte = v;
  return smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d);
}

// The chip's 10-bit reading from its two data registers.
int decode(std::uint8_t lo, std::uint8_t hi) {
  // The top two bits of the low register are the count's lowest bits and the high register holds
  // the upper eight. For 0xC1 and 0x7F that is 3 | 0x1FC = 0x1FF, or 511.
  int v = ((lo & 0xC0) >> 6) | (hi << 2);
  // Bit 9 is the sign of the two's complement count: 0x01 and 0x80 give 0x200, and 512 - 1024 =
  // -512.
  return (v & 0x200) ? v - 0x400 : v;
}

// Holds the data block from register 0x02 to 0x07, low byte before high byte for X, Y and Z, so
// b[r] belongs to register 0x02 + r.
struct Bytes6 {
  std::uint8_t b[6]{};
};

// Marks the adapter's node as present, which opening it requires, and sets what the chip's state
// file says. The content is passed on as it is, so tests can also hand in damaged text.
TempBoard& with_bus(TempBoard& b, const std::string& bma250) {
  b.write("/dev/i2c/0", "");
  b.write("/sys/bma250", bma250);
  return b;
}

// ---------------------------------------------------------------------------

TEST(DevOpen, MissingNodeFailsAndPresentNodeGivesAModel) {
  struct Case {
    const char* node;
    bool mark;
    int err;  // 0 = opens
  };
  // A missing node gives ENOENT. A node that is present but has no model behind it gives ENXIO, as
  // for /dev/mmcblk0 and the malformed bus name /dev/i2c/x.
  const Case cases[] = {
      {"/dev/i2c/0", true, 0},     {"/dev/i2c/0", false, ENOENT}, {"/dev/rtc", true, 0},
      {"/dev/rtc0", true, 0},      {"/dev/rtc", false, ENOENT},   {"/dev/rtc0", false, ENOENT},
      {"/dev/mmcblk0", true, ENXIO}, {"/dev/i2c/x", true, ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + std::string(c.mark ? " present" : " missing"));
    TempBoard b;
    if (c.mark) b.write(c.node, "");
    // Declared after the board, so it is closed before the board goes away at the end of each
    // round.
    Dev d(c.node);
    if (c.err != 0) {
      EXPECT_EQ(d.fd(), -1);
      EXPECT_EQ(d.open_errno(), c.err);
      continue;
    }
    ASSERT_GE(d.fd(), 0);
    EXPECT_NE(::fcntl(d.fd(), F_GETFD), -1) << "a real descriptor";
    // Kept aside because close() resets the number inside d, and the checks below need the old
    // one.
    const int fd = d.fd();
    EXPECT_EQ(d.close(), 0);
    // Holds only while nothing else opens a descriptor in between, since the system hands out the
    // lowest free number again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing releases the real descriptor too";
    EXPECT_EQ(result_of(platform::dev_close(fd)), EBADF);
    EXPECT_EQ(result_of(platform::dev_ioctl(fd, BLKFLSBUF, nullptr)), EBADF);
  }
}

TEST(DevOpen, WithoutBoardRootNothingOpens) {
  TempBoard b;
  b.write("/dev/rtc", "");
  // The root is shared by the whole process, so from here on the node written above can no longer
  // be found.
  platform::set_board_root("");
  // The host's own nodes, where it has them, must not be reached.
  for (const char* node : {"/dev/rtc", "/dev/rtc0", "/dev/i2c-0", "/dev/i2c/0"}) {
    Dev d(node);
    EXPECT_EQ(d.fd(), -1) << node;
    EXPECT_EQ(d.open_errno(), ENOENT) << node;
  }
  // The loop above uses EXPECT, which does not leave the test on failure, so the root is put back
  // in either case.
  platform::set_board_root(b.root());
}

TEST(DevOpen, EachDescriptorKeepsItsOwnSlave) {
  TempBoard b;
  with_bus(b, "1 2 3\n");
  Dev a("/dev/i2c/0");
  Dev c("/dev/i2c/0");
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(c.fd(), 0);
  EXPECT_NE(a.fd(), c.fd());
  ASSERT_EQ(select_slave(a.fd(), 0x18), 0);
  EXPECT_EQ(read_byte_data(a.fd(), 0x00), 0x03);
  // The selection made on the first descriptor must not leak into the second, although both name
  // the same adapter.
  EXPECT_EQ(read_byte_data(c.fd(), 0x00), -EREMOTEIO) << "nothing selected on the second descriptor";
}

// ---------------------------------------------------------------------------

TEST(I2cFuncs, SmbusFunctionsUnlessTheBoardSaysNocaps) {
  struct Case {
    const char* content;  // nullptr: no sys/bma250 at all
    bool smbus;
  };
  // The word has to match as a whole, so nocapsX changes nothing, and it may stand on a later
  // line. An absent chip does not alter what the adapter offers.
  const Case cases[] = {
      {nullptr, true}, {"1 2 3\n", true}, {"absent\n", true}, {"nocaps\n", false}, {"1 2 3 nocaps\n", false},
      {"5 5 5\nnocaps absent\n", false}, {"nocapsX\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    TempBoard b;
    b.write("/dev/i2c/0", "");
    if (c.content) b.write("/sys/bma250", c.content);
    Dev d("/dev/i2c/0");
    ASSERT_GE(d.fd(), 0);
    // The start value holds some bits of kSmbusNeeded but not all (0x2C0000 of 0x7E0000), so a
    // request that leaves it untouched fails in either branch.
    unsigned long funcs = 0xDEADBEEF;
    ASSERT_EQ(platform::dev_ioctl(d.fd(), I2C_FUNCS, &funcs), 0);
    if (c.smbus) {
      EXPECT_EQ(funcs & kSmbusNeeded, kSmbusNeeded);
    } else {
      EXPECT_EQ(funcs & kSmbusNeeded, 0ul);
      // Selecting the address still works without the SMBus functions; it is the transfer that is
      // refused.
      ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
      EXPECT_EQ(read_byte_data(d.fd(), 0x00), -EOPNOTSUPP) << "the adapter cannot do what it does not offer";
    }
  }
}

// ---------------------------------------------------------------------------

TEST(Bma250, AccelerationRegistersGiveBackTheBoardCounts) {
  struct Case {
    const char* content;
    int x, y, z;
  };
  // Counts run from -512 to 511 and larger numbers saturate. Words that are not numbers are
  // skipped, the first three numbers become X, Y and Z, a fourth is ignored, and an empty file
  // reads as zeros.
  const Case cases[] = {
      {"0 0 0\n", 0, 0, 0},
      {"100 -50 256\n", 100, -50, 256},
      {"511 -512 -1\n", 511, -512, -1},
      {"-256 255 128", -256, 255, 128},
      {"+3 -0 -2\n", 3, 0, -2},
      {"600 -1000 99999999999999999999999\n", 511, -512, 511},  // saturates like the converter
      {"noise 7 junk 8 9 10\n", 7, 8, 9},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempBoard b;
    with_bus(b, c.content);
    Dev d("/dev/i2c/0");
    ASSERT_GE(d.fd(), 0);
    ASSERT_EQ(select_slave(d.fd(), 0x18), 0);

    // As the driver's three-axis read: flush, then three words from 0x02.
    ASSERT_EQ(platform::dev_ioctl(d.fd(), BLKFLSBUF, nullptr), 0);
    Bytes6 words;
    for (int i = 0; i < 3; ++i) {
      // The three rounds read from 0x02, 0x04 and 0x06, each word covering one axis.
      const int w = read_word_data(d.fd(), static_cast<std::uint8_t>(0x02 + 2 * i));
      // Stops here on failure, as a negative errno would otherwise be split into plausible looking
      // bytes.
      ASSERT_GE(w, 0);
      // A word transfer brings the lower register in the low byte: the first word holds 0x02 in
      // its low half and 0x03 in its high half.
      words.b[2 * i] = static_cast<std::uint8_t>(w & 0xFF);
      words.b[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    EXPECT_EQ(decode(words.b[0], words.b[1]), c.x);
    EXPECT_EQ(decode(words.b[2], words.b[3]), c.y);
    EXPECT_EQ(decode(words.b[4], words.b[5]), c.z);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(words.b[2 * i] & 0x01, 1) << "new-data flag of axis " << i;
      // The masks 0x01 and 0x3E, with the 0xC0 used by decode(), cover the whole low register, so
      // a stray bit anywhere in it is noticed.
      EXPECT_EQ(words.b[2 * i] & 0x3E, 0) << "unused bits of axis " << i;
    }

    // The same bytes through register pointer + receive byte, and one block read.
    Bytes6 bytes;
    for (int r = 0; r < 6; ++r) {
      const int v = send_then_receive(d.fd(), static_cast<std::uint8_t>(0x02 + r));
      ASSERT_GE(v, 0);
      bytes.b[r] = static_cast<std::uint8_t>(v);
    }
    i2c_smbus_data blk{};
    // In a block transfer the first byte is the length, set by the caller before the read; the
    // data follows from block[1], hence the shift by one in the comparison below.
    blk.block[0] = 6;
    ASSERT_EQ(smbus(d.fd(), I2C_SMBUS_READ, 0x02, I2C_SMBUS_I2C_BLOCK_DATA, &blk), 0);
    EXPECT_EQ(blk.block[0], 6);
    for (int r = 0; r < 6; ++r) {
      EXPECT_EQ(bytes.b[r], words.b[r]) << "register " << 0x02 + r;
      EXPECT_EQ(blk.block[1 + r], words.b[r]) << "register " << 0x02 + r;
    }
  }
}

TEST(Bma250, ExtremeCountsHaveTheChipsRawBytes) {
  TempBoard b;
  with_bus(b, "511 -512 0\n");
  Dev d("/dev/i2c/0");
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  // 511 is 0x1FF: shifted right by two it gives 0x7F, and its low bits 11 move to the top of the
  // low byte, 0xC0, where the new-data flag adds 0x01.
  EXPECT_EQ(read_word_data(d.fd(), 0x02), 0x7FC1);  // low 0xC1, high 0x7F
  // -512 is 0x200 in ten bits: the high byte is 0x80 and the low bits are 0, which leaves only the
  // flag.
  EXPECT_EQ(read_word_data(d.fd(), 0x04), 0x8001);  // low 0x01, high 0x80
  EXPECT_EQ(read_word_data(d.fd(), 0x06), 0x0001);
}

TEST(Bma250, EveryTransferReadsTheCurrentSampleAndOneTransferOneSample) {
  TempBoard b;
  with_bus(b, "1 2 3\n");
  Dev d("/dev/i2c/0");
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  // 9999 lies outside what decode() can return, so a failed read cannot pass for an expected
  // count.
  auto axis = [&](int fd, int n) {
    const int w = read_word_data(fd, static_cast<std::uint8_t>(0x02 + 2 * n));
    return w < 0 ? 9999 : decode(static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8));
  };
  EXPECT_EQ(axis(d.fd(), 0), 1);

  // The board moves on between two reads of the same transfer: the rest of
  // the data block still belongs to the sample begun at X.
  b.write("/sys/bma250", "4 5 6\n");
  EXPECT_EQ(axis(d.fd(), 1), 2);
  EXPECT_EQ(axis(d.fd(), 2), 3);

  // A new read of the block, on the same or a new descriptor, sees the file.
  EXPECT_EQ(axis(d.fd(), 0), 4);
  EXPECT_EQ(axis(d.fd(), 1), 5);
  b.write("/sys/bma250", "-7 -8 -9\n");
  Dev e("/dev/i2c/0");
  ASSERT_EQ(select_slave(e.fd(), 0x18), 0);
  EXPECT_EQ(axis(e.fd(), 1), -8) << "a transfer that starts at Y reads fresh data too";
  // X lies before Y, so this is a new pass as well; the values agree because the file has not
  // changed since.
  EXPECT_EQ(axis(e.fd(), 0), -7);
  EXPECT_EQ(axis(e.fd(), 2), -9);
}

// The board's acceleration file is kept open by the model: rewritten in
// place by the board it is read afresh at every pass; replaced by a rename
// or removed, the new file is found within a second.
TEST(Bma250, TheBoardsFileIsFollowedInPlaceAndAcrossReplacements) {
  TempBoard b;
  with_bus(b, "0 0 0\n");
  sim::InPlaceFile board_file(b.path("/sys/bma250"));
  Dev d("/dev/i2c/0");
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  auto x = [&] {
    const int w = read_word_data(d.fd(), 0x02);
    return w < 0 ? 9999 : decode(static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8));
  };
  for (int i = 1; i <= 20; ++i) {
    // The chk word is the sum of the three counts: for i = 5 the line reads "5 0 128 chk=133".
    board_file.write(std::to_string(i) + " 0 128 chk=" + std::to_string(i + 128) + "\n");
    EXPECT_EQ(x(), i) << "every pass reads what the board wrote last";
  }
  // Another writer replaces the file; the model follows within its second.
  b.write("/sys/bma250.new", "77 0 0\n");
  // The rename puts a different file under the old name, so a descriptor the model still holds on
  // the former file would go on showing 20.
  std::filesystem::rename(b.path("/sys/bma250.new"), b.path("/sys/bma250"));
  // Five seconds leave ample room over the one second the model may take, and the steady clock is
  // not disturbed if the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int seen = x();
  while (seen != 77 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = x();
  }
  EXPECT_EQ(seen, 77);
  // A sum that never adds up (a writer that put a wrong one) costs the
  // model its retries, not the sample.
  b.write("/sys/bma250", "5 6 7 chk=19\n");
  // 5 + 6 + 7 is 18, not 19, and the sample must still be delivered.
  EXPECT_EQ(x(), 5);
}

TEST(Bma250, AKeptDescriptorLatchesAFreshSampleAtEveryNewPassOverTheBlock) {
  TempBoard b;
  with_bus(b, "1 2 3\n");
  Dev d("/dev/i2c/0");
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  auto axis = [&](int n) {
    const int w = read_word_data(d.fd(), static_cast<std::uint8_t>(0x02 + 2 * n));
    return w < 0 ? 9999 : decode(static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8));
  };
  EXPECT_EQ(axis(0), 1);
  EXPECT_EQ(axis(1), 2);
  EXPECT_EQ(axis(2), 3);
  // A transfer of one axis after the whole block, on the same descriptor.
  b.write("/sys/bma250", "4 5 6\n");
  // Y lies behind the Z read last, so the read starts a new pass with a fresh sample. The Z after
  // it moves forward and comes from that same sample.
  EXPECT_EQ(axis(1), 5);
  EXPECT_EQ(axis(2), 6);
  b.write("/sys/bma250", "7 8 9\n");
  // Reading the same axis again is not a step forward either, so it also takes a fresh sample.
  EXPECT_EQ(axis(2), 9);
  // Going on forward through a latched sample needs nothing from the board:
  // a chip that went away meanwhile is seen at the next pass.
  EXPECT_EQ(axis(0), 7);
  b.write("/sys/bma250", "7 8 9 absent\n");
  // Y follows X within the pass begun before the chip went away, so the latched 8 is returned
  // without looking at the board.
  EXPECT_EQ(axis(1), 8);
  // Returning to X needs a new sample, and only now does the missing chip show.
  EXPECT_EQ(read_word_data(d.fd(), 0x02), -EREMOTEIO);
}

TEST(Bma250, StaleWordClearsTheNewDataFlags) {
  struct Case {
    const char* content;
    int flags[3];
  };
  // With letters, the word clears the flags of the named axes only; bare, it clears all three. It
  // may stand before or after the counts.
  const Case cases[] = {
      {"1 2 3 stale=y\n", {1, 0, 1}},
      {"1 2 3 stale\n", {0, 0, 0}},
      {"stale=xz 1 2 3\n", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempBoard b;
    with_bus(b, c.content);
    Dev d("/dev/i2c/0");
    ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
    for (int i = 0; i < 3; ++i) {
      const int w = read_word_data(d.fd(), static_cast<std::uint8_t>(0x02 + 2 * i));
      ASSERT_GE(w, 0);
      EXPECT_EQ(w & 1, c.flags[i]) << "axis " << i;
      // Old data is still data: the counts 1, 2 and 3 are delivered whatever the flags say.
      EXPECT_EQ(decode(static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)), i + 1);
    }
  }
}

TEST(Bma250, ChipIdAndConfigurationRegisters) {
  {
    TempBoard b;
    with_bus(b, "0 0 0\n");
    {
      Dev d("/dev/i2c/0");
      ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
      EXPECT_EQ(send_then_receive(d.fd(), 0x00), 0x03);
      // The write is acknowledged with 0 although it has no effect, so success alone does not
      // prove that a register took the value.
      EXPECT_EQ(write_byte_data(d.fd(), 0x00, 0x55), 0);
      EXPECT_EQ(read_byte_data(d.fd(), 0x00), 0x03) << "the identifier is read-only";
      EXPECT_EQ(read_byte_data(d.fd(), 0x0F), 0x03) << "range after reset";
      EXPECT_EQ(read_byte_data(d.fd(), 0x10), 0x1F) << "bandwidth after reset";
      EXPECT_EQ(write_byte_data(d.fd(), 0x0F, 0xA3), 0);
      EXPECT_EQ(write_byte_data(d.fd(), 0x10, 0x0C), 0);
      EXPECT_EQ(write_byte_data(d.fd(), 0x03, 0x77), 0);  // read-only registers: acknowledged, ignored
      EXPECT_EQ(write_byte_data(d.fd(), 0x0B, 0x77), 0);
    }
    // The chip keeps its settings between transfers (each opens the bus anew).
    {
      Dev d("/dev/i2c/0");
      ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
      EXPECT_EQ(send_then_receive(d.fd(), 0x0F), 0xA3);
      EXPECT_EQ(read_byte_data(d.fd(), 0x10), 0x0C);
      EXPECT_EQ(read_byte_data(d.fd(), 0x03), 0x00);
      EXPECT_EQ(read_byte_data(d.fd(), 0x0B), 0x00);
      // Soft reset puts them back.
      EXPECT_EQ(write_byte_data(d.fd(), 0x14, 0xB6), 0);
      EXPECT_EQ(read_byte_data(d.fd(), 0x0F), 0x03);
      EXPECT_EQ(read_byte_data(d.fd(), 0x10), 0x1F);
      // Word write reaches two registers, low byte first.
      i2c_smbus_data w{};
      // 0x05 goes to register 0x0F and 0x08 to 0x10.
      w.word = 0x0805;
      EXPECT_EQ(smbus(d.fd(), I2C_SMBUS_WRITE, 0x0F, I2C_SMBUS_WORD_DATA, &w), 0);
      EXPECT_EQ(read_word_data(d.fd(), 0x0F), 0x0805);
    }
  }
  // Another board is another chip, fresh from reset.
  TempBoard b2;
  with_bus(b2, "0 0 0 id=0x1f\n");
  Dev d("/dev/i2c/0");
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  // The first board's chip was left with 0x05 in this register, so the reset value shows that
  // settings are not carried over from board to board.
  EXPECT_EQ(read_byte_data(d.fd(), 0x0F), 0x03);
  EXPECT_EQ(read_byte_data(d.fd(), 0x00), 0x1F) << "the board may fit a chip with another identifier";
}

TEST(Bma250, NothingAnsweringFailsLikeTheBus) {
  struct Case {
    const char* what;
    const char* node;
    const char* content;
    long slave;  // -1: none selected
  };
  // In each case the adapter opens and reports its functions, but no chip answers at the selected
  // place. The last one has a chip described in the file but opens bus 1, where it is not found.
  const Case cases[] = {
      {"chip absent", "/dev/i2c/0", "1 2 3 absent\n", 0x18},
      {"wrong address", "/dev/i2c/0", "1 2 3\n", 0x19},
      {"no address selected", "/dev/i2c/0", "1 2 3\n", -1},
      {"other bus", "/dev/i2c/1", "1 2 3\n", 0x18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard b;
    b.write(c.node, "");
    b.write("/sys/bma250", c.content);
    Dev d(c.node);
    ASSERT_GE(d.fd(), 0);
    unsigned long funcs = 0;
    EXPECT_EQ(platform::dev_ioctl(d.fd(), I2C_FUNCS, &funcs), 0) << "the adapter itself answers";
    if (c.slave >= 0) {
      // Selecting succeeds even for an address where nothing answers, because it reaches no chip;
      // only a transfer finds out.
      EXPECT_EQ(select_slave(d.fd(), static_cast<unsigned long>(c.slave)), 0);
    }
    EXPECT_EQ(read_byte_data(d.fd(), 0x00), -EREMOTEIO);
    EXPECT_EQ(read_word_data(d.fd(), 0x02), -EREMOTEIO);
    EXPECT_EQ(send_then_receive(d.fd(), 0x00), -EREMOTEIO);
    EXPECT_EQ(write_byte_data(d.fd(), 0x0F, 0x05), EREMOTEIO);
    EXPECT_EQ(smbus(d.fd(), I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), EREMOTEIO);
  }
}

TEST(I2cRequests, MalformedOrUnknownRequestsAreRefused) {
  TempBoard b;
  with_bus(b, "1 2 3\n");
  Dev d("/dev/i2c/0");
  ASSERT_GE(d.fd(), 0);
  ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
  const int fd = d.fd();
  i2c_smbus_data data{};
  struct Case {
    const char* what;
    int err;
    int got;
  };
  // Clears the shared buffer and sets the length byte, the only thing these cases vary. Lengths
  // from 1 to 32 are valid, so 0 and 33 sit just outside the range.
  auto block = [&](std::uint8_t rw, std::uint8_t len) {
    data = {};
    data.block[0] = len;
    return smbus(fd, rw, 0x02, I2C_SMBUS_I2C_BLOCK_DATA, &data);
  };
  // The requests are sent while the table is being built, in the order of the rows, as braced
  // initialisers are evaluated left to right. The loop below only compares the stored results.
  const Case cases[] = {
      {"unknown transaction kind", EINVAL, smbus(fd, I2C_SMBUS_READ, 0, 9, &data)},
      {"neither read nor write", EINVAL, smbus(fd, 2, 0, I2C_SMBUS_BYTE_DATA, &data)},
      {"byte-data read without data", EINVAL, smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, nullptr)},
      {"receive byte without data", EINVAL, smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, nullptr)},
      {"send byte needs no data", 0, smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE, nullptr)},
      {"smbus request without record", EFAULT, result_of(platform::dev_ioctl(fd, I2C_SMBUS, nullptr))},
      {"funcs without result", EFAULT, result_of(platform::dev_ioctl(fd, I2C_FUNCS, nullptr))},
      {"ten-bit address", EINVAL, select_slave(fd, 0x80)},
      {"empty i2c block", EINVAL, block(I2C_SMBUS_READ, 0)},
      {"i2c block too long", EINVAL, block(I2C_SMBUS_WRITE, 33)},
      {"longest i2c block", 0, block(I2C_SMBUS_READ, 32)},
      {"smbus block read", EOPNOTSUPP, smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BLOCK_DATA, &data)},
      {"process call", EOPNOTSUPP, smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_PROC_CALL, &data)},
      {"combined transfer", ENOTTY, result_of(platform::dev_ioctl(fd, I2C_RDWR, &data))},
      {"clock request on the bus", ENOTTY, result_of(platform::dev_ioctl(fd, RTC_RD_TIME, &data))},
      {"buffer flush", 0, result_of(platform::dev_ioctl(fd, BLKFLSBUF, nullptr))},
      {"unopened descriptor", EBADF, result_of(platform::dev_ioctl(fd + 1000, I2C_FUNCS, &data))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.err) << c.what;
  // The failures left the slave selection alone.
  EXPECT_EQ(read_byte_data(fd, 0x00), 0x03);
}

TEST(Bma250, StateFileIsReadWithinItsBound) {
  struct Case {
    const char* what;
    // A std::string and not a char pointer, because one case contains NUL bytes, which would end
    // the text early.
    std::string content;
    int x;
    bool present;
  };
  // The bound falls inside the number that starts after 250 spaces: neither its first digits nor
  // the 7 and 8 behind it count, so X is 0. In the garbage case the NUL splits the word, so "abs"
  // and "ent" do not make the chip absent. The length 12 includes the literal's own terminator.
  const Case cases[] = {
      {"words past the bound are not seen", "1 2 3" + std::string(400, ' ') + "absent\n", 1, true},
      {"a number cut by the bound is dropped", std::string(250, ' ') + "123456 7 8\n", 0, true},
      {"binary garbage", std::string("\0\xff\x01 abs\0ent", 12) + " 9 9 9", 9, true},
      {"words before the counts", "absent nocapsZ 42 0 0\n", 42, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBoard b;
    with_bus(b, c.content);
    Dev d("/dev/i2c/0");
    ASSERT_EQ(select_slave(d.fd(), 0x18), 0);
    const int w = read_word_data(d.fd(), 0x02);
    if (!c.present) {
      EXPECT_EQ(w, -EREMOTEIO);
      continue;
    }
    ASSERT_GE(w, 0);
    EXPECT_EQ(decode(static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)), c.x);
  }
}

// ---------------------------------------------------------------------------

std::int64_t rtc_seconds(const rtc_time& r) {
  // Weekday, day of the year and the daylight flag are left at zero, as timegm() works out the
  // seconds from the other fields alone.
  std::tm tm{};
  tm.tm_sec = r.tm_sec;
  tm.tm_min = r.tm_min;
  tm.tm_hour = r.tm_hour;
  tm.tm_mday = r.tm_mday;
  tm.tm_mon = r.tm_mon;
  tm.tm_year = r.tm_year;
  // timegm() reads the fields as UTC, so the result does not depend on the time zone of the host.
  return static_cast<std::int64_t>(::timegm(&tm));
}

rtc_time make_rtc(int year, int mon, int day, int h, int m, int s) {
  rtc_time r{};
  // The structure counts years from 1900 and months from 0, so February 2024 becomes 124 and 1.
  r.tm_year = year - 1900;
  r.tm_mon = mon - 1;
  r.tm_mday = day;
  r.tm_hour = h;
  r.tm_min = m;
  r.tm_sec = s;
  // This weekday and day of the year match none of the dates in the round-trip test, so correct
  // values read back there must have been worked out by the clock.
  r.tm_wday = 6;  // ignored by the clock
  r.tm_yday = 200;
  return r;
}

TEST(Rtc, ReadsHostClockPlusTheBoardsOffsetAsUtc) {
  struct Case {
    const char* content;  // nullptr: no sys/rtc
    std::int64_t offset;
  };
  // Leading blanks and trailing words around the number are accepted. A file without a number, or
  // no file at all, means an offset of 0.
  const Case cases[] = {
      {nullptr, 0}, {"86400\n", 86400}, {"-3600", -3600}, {"garbage\n", 0}, {"  42  extra\n", 42},
      {"-1000000000\n", -1000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    TempBoard b;
    b.write("/dev/rtc", "");
    if (c.content) b.write("/sys/rtc", c.content);
    Dev d("/dev/rtc", O_RDONLY);
    ASSERT_GE(d.fd(), 0);
    rtc_time r{};
    // A value the clock would not give, so that the later check for 0 shows the field was really
    // written.
    r.tm_isdst = 7;
    const std::int64_t before = host_seconds();
    ASSERT_EQ(platform::dev_ioctl(d.fd(), RTC_RD_TIME, &r), 0);
    const std::int64_t after = host_seconds();
    const std::int64_t t = rtc_seconds(r);
    // The request ran between the two host readings, so its time must lie between them once the
    // offset is added to both.
    EXPECT_GE(t, before + c.offset);
    EXPECT_LE(t, after + c.offset);
    EXPECT_EQ(r.tm_isdst, 0);
    std::tm expect{};
    const time_t tt = static_cast<time_t>(t);
    ::gmtime_r(&tt, &expect);
    EXPECT_EQ(r.tm_wday, expect.tm_wday);
    EXPECT_EQ(r.tm_yday, expect.tm_yday);
  }
}

TEST(Rtc, ClockOutsideWhatTheKernelAcceptsReadsAsInvalid) {
  // The first offset takes the clock far before 1970; the second has more digits than 64 bits can
  // hold.
  for (const char* content : {"-99999999999\n", "99999999999999999999999\n"}) {
    SCOPED_TRACE(content);
    TempBoard b;
    b.write("/dev/rtc", "");
    b.write("/sys/rtc", content);
    Dev d("/dev/rtc", O_RDONLY);
    rtc_time r{};
    EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), RTC_RD_TIME, &r)), EINVAL);
  }
}

TEST(Rtc, SetThenReadRoundTripAndBoardLog) {
  struct Case {
    rtc_time set;
    std::int64_t epoch;
    int wday, yday;
    const char* logged;
  };
  // The last date is 2 to the power 31 seconds, one more than a signed 32-bit count can hold.
  const Case cases[] = {
      {make_rtc(2020, 1, 1, 0, 0, 0), 1577836800, 3, 0, "recorder: rtc set to 2020-01-01 00:00:00 UTC (offset "},
      {make_rtc(2024, 2, 29, 23, 59, 58), 1709251198, 4, 59, "recorder: rtc set to 2024-02-29 23:59:58 UTC (offset "},
      {make_rtc(2038, 1, 19, 3, 14, 8), 2147483648, 2, 18, "recorder: rtc set to 2038-01-19 03:14:08 UTC (offset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    TempBoard b;
    b.write("/dev/rtc", "");
    b.write("/dev/rtc0", "");
    const std::int64_t before = host_seconds();
    {
      Dev w("/dev/rtc", O_WRONLY);
      // The request only reads the structure, but the ioctl argument is not const, hence the cast.
      ASSERT_EQ(platform::dev_ioctl(w.fd(), RTC_SET_TIME, const_cast<rtc_time*>(&c.set)), 0);
    }
    Dev r("/dev/rtc0", O_RDONLY);  // same clock behind both names
    rtc_time got{};
    ASSERT_EQ(platform::dev_ioctl(r.fd(), RTC_RD_TIME, &got), 0);
    const std::int64_t after = host_seconds();
    const std::int64_t t = rtc_seconds(got);
    EXPECT_GE(t, c.epoch);
    // The clock runs on between setting and reading, so the time may be later by what the host
    // clock advanced, with one second to spare for rounding.
    EXPECT_LE(t, c.epoch + (after - before) + 1);
    // The expected days hold only for the exact second set: two seconds after 2024-02-29 23:59:58
    // it is already 1 March.
    if (t == c.epoch) {
      EXPECT_EQ(got.tm_wday, c.wday);
      EXPECT_EQ(got.tm_yday, c.yday);
    }
    const std::int64_t offset = std::stoll(b.read("/sys/rtc"));
    // The offset is the time set minus the host time at that moment, so the later host reading
    // gives the lower limit and the earlier one the upper.
    EXPECT_GE(offset, c.epoch - after);
    EXPECT_LE(offset, c.epoch - before);
    const std::string log = b.read("/run/board.log");
    // The log line must quote the very offset found in /sys/rtc, so the expected ending is built
    // from the file's content.
    EXPECT_NE(log.find(std::string(c.logged) + std::to_string(offset) + " s)\n"), std::string::npos) << log;
  }
}

TEST(Rtc, TimesTheKernelWouldRefuseAreRefused) {
  struct Case {
    const char* what;
    rtc_time t;
    int err;
  };
  // Takes the time by value and changes one field of the copy, so each case differs from a valid
  // time in exactly one place.
  auto with = [](rtc_time t, int rtc_time::*field, int v) {
    t.*field = v;
    return t;
  };
  // 2021 is a common year, so the 28th is valid while the 29th in the table is not.
  const rtc_time ok = make_rtc(2021, 2, 28, 12, 0, 0);
  // Year 10000 is a proper calendar date, and it is refused with ERANGE where the impossible dates
  // give EINVAL.
  const Case cases[] = {
      {"month 12", with(ok, &rtc_time::tm_mon, 12), EINVAL},
      {"negative month", with(ok, &rtc_time::tm_mon, -1), EINVAL},
      {"29 February of a common year", with(ok, &rtc_time::tm_mday, 29), EINVAL},
      {"day 0", with(ok, &rtc_time::tm_mday, 0), EINVAL},
      {"before 1970", with(ok, &rtc_time::tm_year, 69), EINVAL},
      {"hour 24", with(ok, &rtc_time::tm_hour, 24), EINVAL},
      {"minute -1", with(ok, &rtc_time::tm_min, -1), EINVAL},
      {"second 60", with(ok, &rtc_time::tm_sec, 60), EINVAL},
      {"year 10000", with(ok, &rtc_time::tm_year, 10000 - 1900), ERANGE},
  };
  TempBoard b;
  b.write("/dev/rtc", "");
  b.write("/sys/rtc", "5\n");
  Dev d("/dev/rtc", O_WRONLY);
  for (const Case& c : cases) {
    rtc_time t = c.t;
    EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), RTC_SET_TIME, &t)), c.err) << c.what;
  }
  EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), RTC_SET_TIME, nullptr)), EFAULT);
  EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), RTC_RD_TIME, nullptr)), EFAULT);
  // The 5 written before the loop must survive all refusals, and the empty log below shows that
  // none of them was reported as a set clock.
  EXPECT_EQ(b.read("/sys/rtc"), "5\n") << "a refused time changes nothing";
  EXPECT_EQ(b.read("/run/board.log"), "");
  // Other requests.
  EXPECT_EQ(platform::dev_ioctl(d.fd(), BLKFLSBUF, nullptr), 0);
  EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), RTC_AIE_ON, nullptr)), ENOTTY);
  i2c_smbus_ioctl_data req{};
  EXPECT_EQ(result_of(platform::dev_ioctl(d.fd(), I2C_SMBUS, &req)), ENOTTY);
}

// ---------------------------------------------------------------------------

TEST(Devices, ConcurrentUsersEachSeeWholeAnswers) {
  TempBoard b;
  with_bus(b, "100 -50 256\n");
  b.write("/dev/rtc", "");
  b.write("/sys/rtc", "3600\n");
  std::vector<std::thread> threads;
  // One counter per thread: each thread touches only its own element and the vector is never
  // resized, so no lock is needed.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 100; ++i) {
        // Threads 0 and 2 use the bus, 1 and 3 the clock, so each device has two users at once.
        if (t % 2 == 0) {
          const int fd = platform::dev_open("/dev/i2c/0", O_RDWR);
          if (fd < 0 || select_slave(fd, 0x18) != 0) {
            ++bad[t];
          } else {
            // Read in ascending order on the thread's own descriptor, so the three words belong to
            // one pass.
            const int w0 = read_word_data(fd, 0x02);
            const int w1 = read_word_data(fd, 0x04);
            const int w2 = read_word_data(fd, 0x06);
            if (w0 < 0 || w1 < 0 || w2 < 0 || decode(w0 & 0xFF, w0 >> 8) != 100 ||
                decode(w1 & 0xFF, w1 >> 8) != -50 || decode(w2 & 0xFF, w2 >> 8) != 256) {
              ++bad[t];
            }
          }
          // Also reached when the selection or a reading failed, so descriptors do not pile up
          // over the hundred rounds.
          if (fd >= 0 && platform::dev_close(fd) != 0) ++bad[t];
        } else {
          const int fd = platform::dev_open("/dev/rtc", O_RDONLY);
          rtc_time r{};
          const std::int64_t before = host_seconds();
          if (fd < 0 || platform::dev_ioctl(fd, RTC_RD_TIME, &r) != 0) {
            ++bad[t];
          } else {
            const std::int64_t v = rtc_seconds(r);
            // The upper limit reads the host clock again after the request, so a second that ticks
            // over in between is not counted as an error.
            if (v < before + 3600 || v > host_seconds() + 3600) ++bad[t];
          }
          if (fd >= 0 && platform::dev_close(fd) != 0) ++bad[t];
        }
      }
    });
  }
  // All threads must have ended before the counters are read, and before the counters and the
  // board they use go out of scope.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
