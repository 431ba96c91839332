/*
 * Turns pairs of chip registers into signed axis readings and sets the chip's range and bandwidth
 * fields. acc_init has to run first, because it fills the globals from which the setters take
 * their field layout and the readers their bus address. Both setters share write_field. The
 * readers fetch single bytes or whole words, and all of them build the value in bma250_reading.
 */
#include "gsensor/accelerometer.h"

#include <cstdio>

#include "gsensor/i2c_bus.h"

std::uint8_t I2C_ADDR = 0;
std::uint8_t CHIP_ID__POS = 0, CHIP_ID__MSK = 0, CHIP_ID__LEN = 0, CHIP_ID__REG = 0;
std::uint8_t RANGE__POS = 0, RANGE__MSK = 0, RANGE__LEN = 0, RANGE__REG = 0;
std::uint8_t BANDWIDTH__POS = 0, BANDWIDTH__MSK = 0, BANDWIDTH__LEN = 0, BANDWIDTH__REG = 0;

namespace {

// Read-modify-write of one register field.
int write_field(std::uint8_t reg, std::uint8_t pos, std::uint8_t msk, char value) {
  std::uint8_t data = 0;
  const int r = i2c_read8(I2C_ADDR, reg, &data, 1);
  // Bits outside the mask keep their old value. With mask 0x1F, position 0 and value 12, an old
  // 0xEF becomes 0xE0 | 0x0C = 0xEC.
  data = static_cast<std::uint8_t>((data & static_cast<std::uint8_t>(~msk)) |
                                   (static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) << pos) & msk));
  const int w = i2c_write8(I2C_ADDR, reg, &data, 1);
  return r + w;
}

int read_axis8(std::uint8_t reg, std::int16_t* out) {
  std::uint8_t raw[2] = {0, 0};
  const int r = i2c_read8(I2C_ADDR, reg, raw, 2);
  // On a failed transfer *out keeps its old value, so callers must check the result first.
  if (r == 0) *out = bma250_reading(raw[0], raw[1]);
  return r;
}

int read_axis16(std::uint8_t reg, std::int16_t* out, const char* name) {
  std::uint16_t word = 0;
  const int r = i2c_read16(I2C_ADDR, reg, &word, 1);
  if (r < 0) return r;
  const auto low = static_cast<std::uint8_t>(word & 0xFF);
  const auto high = static_cast<std::uint8_t>(word >> 8);
  std::printf("[%s] raw 0x%02x 0x%02x\n", name, low, high);
  *out = bma250_reading(low, high);
  return r;
}

}  // namespace

std::int16_t bma250_reading(std::uint8_t low, std::uint8_t high) {
  // The low register holds the two lowest bits in its bits 7..6, the high register the upper
  // eight. Low 0x40 and high 0x80 give 1 | 0x200 = 0x201; shifted up by 6 that is 0x8040, or
  // -32704 as signed, and shifted back it is -511.
  const auto v = static_cast<std::uint16_t>(((low & 0xC0u) >> 6) | (static_cast<unsigned>(high) << 2));
  // Sign extension from bit 9.
  return static_cast<std::int16_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v << 6)) >> 6);
}

int acc_init() {
  I2C_ADDR = 0;
  CHIP_ID__POS = CHIP_ID__MSK = CHIP_ID__LEN = CHIP_ID__REG = 0;
  RANGE__POS = RANGE__MSK = RANGE__LEN = RANGE__REG = 0;
  BANDWIDTH__POS = BANDWIDTH__MSK = BANDWIDTH__LEN = BANDWIDTH__REG = 0;

  // Stays 0 when the transfer fails, which cannot match the chip identifier.
  std::uint8_t id = 0;
  // Uses the constant address because I2C_ADDR is still 0 here and is set only once the identifier
  // matches.
  const int r = i2c_read8(BMA250_BUS_ADDR, 0x00, &id, 1);
  if (r == 0 && id == BMA250_CHIP_ID) {
    I2C_ADDR = BMA250_BUS_ADDR;
    std::printf("[%s:%d]BMA250\n", __func__, 1);
  }

  CHIP_ID__POS = 0;
  CHIP_ID__MSK = 0xFF;
  CHIP_ID__LEN = 8;
  CHIP_ID__REG = 0x00;
  RANGE__POS = 0;
  RANGE__MSK = 0x0F;
  RANGE__LEN = 4;
  RANGE__REG = 0x0F;
  BANDWIDTH__POS = 0;
  BANDWIDTH__MSK = 0x1F;
  BANDWIDTH__LEN = 5;
  BANDWIDTH__REG = 0x10;

  const unsigned chip_id = static_cast<unsigned>((id & CHIP_ID__MSK) >> CHIP_ID__POS);
  std::printf("[%s:%d]chip id : 0x%02x\n", __func__, 2, chip_id);
  return r;
}

int set_range(char range) { return write_field(RANGE__REG, RANGE__POS, RANGE__MSK, range); }

int set_bandwidth(char bw) { return write_field(BANDWIDTH__REG, BANDWIDTH__POS, BANDWIDTH__MSK, bw); }

int read_accel_xyz16(acc_t* acc) {
  std::uint16_t words[3] = {0, 0, 0};
  const int r = i2c_read16(I2C_ADDR, BMA250_ACC_X_LSB, words, 3);
  if (r < 0) {
    std::printf("[%s:%d] accelerometer read failed (%d)\n", __func__, 1, r);
    return r;
  }
  // Collected here first, so a stale second or third axis cannot leave acc half updated.
  std::int16_t v[3];
  for (int i = 0; i < 3; ++i) {
    const auto low = static_cast<std::uint8_t>(words[i] & 0xFF);
    if (!bma250_new_data(low)) return -1;
    v[i] = bma250_reading(low, static_cast<std::uint8_t>(words[i] >> 8));
  }
  acc->y = v[0];
  acc->x = v[1];
  acc->z = v[2];
  return 0;
}

int read_accel_xyz(acc_t* acc) {
  std::uint8_t raw[6] = {0, 0, 0, 0, 0, 0};
  // One transfer covers the low and high registers of the three axes, 0x02 to 0x07, in the order
  // X, Y, Z.
  const int r = i2c_read8(I2C_ADDR, BMA250_ACC_X_LSB, raw, 6);
  if (r < 0) {
    std::printf("[%s:%d] accelerometer read failed (%d)\n", __func__, 1, r);
    return r;
  }
  acc->x = bma250_reading(raw[0], raw[1]);
  acc->y = bma250_reading(raw[2], raw[3]);
  acc->z = bma250_reading(raw[4], raw[5]);
  return r;
}

int read_accel_x(std::int16_t* a_x) { return read_axis8(BMA250_ACC_X_LSB, a_x); }
int read_accel_y(std::int16_t* a_y) { return read_axis8(BMA250_ACC_Y_LSB, a_y); }
int read_accel_z(std::int16_t* a_z) { return read_axis8(BMA250_ACC_Z_LSB, a_z); }
int read_accel_x16(std::int16_t* a_x) { return read_axis16(BMA250_ACC_X_LSB, a_x, "read_accel_x16"); }
int read_accel_y16(std::int16_t* a_y) { return read_axis16(BMA250_ACC_Y_LSB, a_y, "read_accel_y16"); }
int read_accel_z16(std::int16_t* a_z) { return read_axis16(BMA250_ACC_Z_LSB, a_z, "read_accel_z16"); }
