// I2C bus 0, where the accelerometer lives. A transfer takes i2c_mutex, runs
// one SMBus transaction per element on the bus and releases the lock. The bus
// ("/dev/i2c/0") is opened at the first transfer and kept: each open checks
// the adapter, the slave is selected when it changes, and a transfer in which
// a transaction failed closes the bus, so that the next one opens it again.
#pragma once

#include <cstdint>

inline constexpr const char* kI2cBusPath = "/dev/i2c/0";

// dev_addr is the 8-bit bus address (7-bit slave address shifted left once).
//
// i2c_read8: one byte per register reg_addr+i. A byte whose transaction fails
// reads 0xFF and the transfer still returns 0.
// i2c_write8: one Write Byte per register; a failed byte is reported on
// stderr, the rest are still written, and the transfer returns 0.
// i2c_read16: one Read Word per word i, from register reg_addr+2i (low byte
// from the lower register); stops at the first failed word and returns its
// result (-1), the words read before it kept.
// All three return -1 when the bus cannot be opened, queried or addressed,
// and end the process (status 1, "Program halted.") when the adapter it
// opens lacks an SMBus function the accelerometer needs.
int i2c_read8(std::uint8_t dev_addr, std::uint8_t reg_addr, std::uint8_t* reg_data, std::uint8_t data_len);
int i2c_write8(std::uint8_t dev_addr, std::uint8_t reg_addr, const std::uint8_t* reg_data, std::uint8_t data_len);
int i2c_read16(std::uint8_t dev_addr, std::uint8_t reg_addr, std::uint16_t* reg_data, std::uint8_t data_len);

// --- one SMBus transaction each, on an open bus descriptor ------------------
// Read helpers return the byte or word (0..255 / 0..65535), -1 on failure;
// write helpers 0 or -1.
int i2c_smbus_access(int fd, std::uint8_t read_write, std::uint8_t command, std::uint32_t size, void* data);
int i2c_smbus_write_byte(int fd, std::uint8_t value);
int i2c_smbus_read_byte(int fd);
int i2c_smbus_write_byte_data(int fd, std::uint8_t command, std::uint8_t value);
int i2c_smbus_read_word_data(int fd, std::uint8_t command);

// The per-element steps of the transfers.
// Sets the chip's register pointer (Send Byte); reports a failure on stderr.
int i2c_write_1b(int fd, std::uint8_t reg);
// Writes one register (Write Byte); reports a failure on stderr.
int i2c_write_2b(int fd, std::uint8_t reg, std::uint8_t value);
// Reads the register the pointer selects (Receive Byte).
int i2c_read_byte(int fd);
// One element of i2c_write8: the register write, then the bus's 10 us pause.
int i2c_write_byte(int fd, std::uint8_t reg, std::uint8_t value);
// Reads the word at reg, reg+1 (Read Word).
int i2c_read_word(int fd, std::uint8_t reg);
