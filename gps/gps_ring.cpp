/*
 * Defines the ring's storage, with one mutex for each slot.
 */
#include "gps/gps_ring.h"

GPSBuf gps_buf[GPS_BUF_COUNT];
std::mutex gps_mutex[GPS_BUF_COUNT];
std::atomic<std::uint32_t> currGPSBufIdx{0};
std::atomic<int> alert_speed{0};
