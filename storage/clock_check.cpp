/*
 * Compares the wall clock with the start time held in the newest listed recording's name and moves
 * the clock forward when it is behind. check_RTC copies the path under reclist_mutex, has
 * parse_start_time turn its digits into a broken-down local time, and compares both as epoch
 * seconds. Only a clock earlier than that start is changed, to the start plus a clip length chosen
 * by the recording's type. The lists must already be built, since an empty list ends the check
 * with the clock untouched.
 */
#include "storage/clock_check.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/rec_list.h"

namespace {

constexpr std::size_t kFolderPrefix = 25;  // "/mnt/mmc/Torvanix/Record/"

// Reads "YYYYMMDD_HHMMSS" at the start of name; false when it is not one
// (a file of the user's own, say).
bool parse_start_time(const char* name, std::tm* tm) {
  // A name shorter than 15 characters fails at its terminating zero, which is neither a digit nor
  // '_', so nothing beyond it is read.
  for (int i = 0; i < 15; ++i) {
    const char c = name[i];
    if (i == 8 ? c != '_' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  auto num = [name](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (name[at + i] - '0');
    return v;
  };
  *tm = std::tm{};
  // std::tm counts years from 1900 and months from 0: "20240309_101500" gives tm_year 124, tm_mon
  // 2 and tm_mday 9.
  tm->tm_year = num(0, 4) - 1900;
  tm->tm_mon = num(4, 2) - 1;
  tm->tm_mday = num(6, 2);
  tm->tm_hour = num(9, 2);
  tm->tm_min = num(11, 2);
  tm->tm_sec = num(13, 2);
  // The name doesn't say whether daylight saving applied, so -1 leaves that to the conversion.
  tm->tm_isdst = -1;
  return true;
}

}  // namespace

int check_RTC(BBFileFormat* ff) {
  platform::Clock& clk = platform::clock();
  std::tm now_tm = platform::local_tm(static_cast<std::time_t>(clk.now_ms() / 1000));
  const long gmtoff = now_tm.tm_gmtoff;
  const std::int64_t C = static_cast<std::int64_t>(platform::local_mktime(&now_tm));
  std::printf("[Current %lld] %04d-%02d-%02d %02d:%02d:%02d \n", static_cast<long long>(C), now_tm.tm_year + 1900,
              now_tm.tm_mon + 1, now_tm.tm_mday, now_tm.tm_hour, now_tm.tm_min, now_tm.tm_sec);

  char last[REC_PATH_SIZE];
  {
    // The path is copied because the pool entry can be freed and reused once the lock is released.
    std::lock_guard<std::mutex> lock(reclist_mutex);
    if (pLast_RecList == nullptr) return 0;
    std::memcpy(last, pLast_RecList->file, sizeof last);
  }
  std::tm file_tm{};
  if (std::strlen(last) < kFolderPrefix + 15 || !parse_start_time(last + kFolderPrefix, &file_tm)) {
    std::printf("[%s:%d] newest file %s carries no start time\n", __func__, 1, last);
    std::fflush(stdout);
    return 0;
  }
  std::int64_t F = static_cast<std::int64_t>(platform::local_mktime(&file_tm));
  std::printf("[Lastfiletime %lld] %04d-%02d-%02d %02d:%02d:%02d %s\n", static_cast<long long>(F),
              file_tm.tm_year + 1900, file_tm.tm_mon + 1, file_tm.tm_mday, file_tm.tm_hour, file_tm.tm_min,
              file_tm.tm_sec, last);
  if (C >= F) {
    std::fflush(stdout);
    return 0;
  }

  std::printf("[%s:%d]lastfile:%s\n", __func__, 2, last);
  // The configured length is in minutes: a normal recording started at 10:15:00 with a length of 3
  // moves F to 10:18:00.
  if (std::strstr(last, "_N") != nullptr) {
    F += static_cast<std::int64_t>(ff->normal_recording_filesize) * 60;
    log_write(LogDest::NAND, "[%s:%d] lastfile is N...[gaptime %d]\n", __func__, 3, ff->normal_recording_filesize);
  } else if (std::strstr(last, "_P") != nullptr || std::strstr(last, "_E") != nullptr) {
    F += static_cast<std::int64_t>(ff->g3_event_recording_filesize) * 60;
    log_write(LogDest::NAND, "[%s:%d] lastfile is P/E...[gaptime %d]\n", __func__, 4, ff->g3_event_recording_filesize);
  } else {
    F += 60;
    log_write(LogDest::NAND, "[%s:%d] lastfile is unknown...[gaptime 1]\n", __func__, 5);
  }
  log_write(LogDest::SD, "Currenttime[%lu](%d) <<< Lastfiletime[%lu]\n", static_cast<unsigned long>(C),
            static_cast<int>(gmtoff), static_cast<unsigned long>(F));

  // The board's clock moves (never the PC's, on the host build).
  if (static_cast<std::int64_t>(clk.now_ms() / 1000) != F) {
    platform::set_system_time_ms(static_cast<std::uint64_t>(F) * 1000u);
    clk.sleep_us(100);
    const std::tm set_tm = platform::local_tm(static_cast<std::time_t>(clk.now_ms() / 1000));
    std::printf("[%s:%d] clock now %04d-%02d-%02d %02d:%02d:%02d\n", __func__, 6, set_tm.tm_year + 1900,
                set_tm.tm_mon + 1, set_tm.tm_mday, set_tm.tm_hour, set_tm.tm_min, set_tm.tm_sec);
  }
  clk.sleep_ms(1);
  std::fflush(stdout);
  return 0;
}
