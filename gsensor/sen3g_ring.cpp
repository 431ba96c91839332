/*
 * Defines the shared ring storage; zeroed at start, so every slot begins free.
 */
#include "gsensor/sen3g_ring.h"

Sen3GBuf sen_3g_buf[SEN_3G_BUF_COUNT];
std::mutex sen_3g_mutex[SEN_3G_BUF_COUNT];
std::atomic<std::uint32_t> curr3GBufIdx{0};
std::uint8_t sen_3g_event_flag = 0;
std::mutex sen_3g_event_mutex;
