// The BMA250 three-axis accelerometer on I2C bus 0: detection, range and
// filter bandwidth, and the 10-bit readings. The descriptors and I2C_ADDR are
// written only by acc_init, before the G-sensor thread starts.
#pragma once

#include <cstdint>

// One reading, each axis a 10-bit two's-complement value sign-extended to
// 16 bits (-512..511).
struct acc_t {
  std::int16_t x;
  std::int16_t y;
  std::int16_t z;
};

inline constexpr std::uint8_t BMA250_BUS_ADDR = 0x30;  // slave 0x18
inline constexpr std::uint8_t BMA250_CHIP_ID = 0x03;
inline constexpr std::uint8_t BMA250_ACC_X_LSB = 0x02;
inline constexpr std::uint8_t BMA250_ACC_Y_LSB = 0x04;
inline constexpr std::uint8_t BMA250_ACC_Z_LSB = 0x06;
inline constexpr char BMA250_RANGE_4G = 5;
inline constexpr char BMA250_BW_125HZ = 12;

// Bus address of the chip: 0 until detection succeeds.
extern std::uint8_t I2C_ADDR;

// Register field descriptors: lowest bit, mask, width, register.
extern std::uint8_t CHIP_ID__POS, CHIP_ID__MSK, CHIP_ID__LEN, CHIP_ID__REG;
extern std::uint8_t RANGE__POS, RANGE__MSK, RANGE__LEN, RANGE__REG;
extern std::uint8_t BANDWIDTH__POS, BANDWIDTH__MSK, BANDWIDTH__LEN, BANDWIDTH__REG;

// Detects the chip and sets the descriptors; the identification read's
// transfer result (0, or -1 when the bus failed). A chip answering with
// another identifier leaves I2C_ADDR at 0.
int acc_init();
// Write the RANGE / BANDWIDTH field; the sum of the read and write results.
int set_range(char range);
int set_bandwidth(char bw);

// All three axes, from one transfer of three words: 0, or negative when the
// transfer failed or an axis had no new data (acc is then untouched). The
// chip's X goes to acc->y and its Y to acc->x: the record follows how the
// unit is mounted in the car.
int read_accel_xyz16(acc_t* acc);

// The rest of the reader family, without the new-data check.
int read_accel_xyz(acc_t* acc);  // six bytes, chip axes as they are
int read_accel_x(std::int16_t* a_x);
int read_accel_y(std::int16_t* a_y);
int read_accel_z(std::int16_t* a_z);
int read_accel_x16(std::int16_t* a_x);
int read_accel_y16(std::int16_t* a_y);
int read_accel_z16(std::int16_t* a_z);

// A reading from the two data registers of an axis.
std::int16_t bma250_reading(std::uint8_t low, std::uint8_t high);
// The new-data flag of an axis (bit 0 of its low register).
inline bool bma250_new_data(std::uint8_t low) { return (low & 0x01) != 0; }
