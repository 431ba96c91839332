// What the recorder relies on from the CPU and the C library it is built for,
// checked where the tests run: on the PC, and for the board's 32-bit ARMv5
// under qemu-user. Atomics that signal handlers touch take no lock, and dates
// after 2038 still name recordings and stamp their headers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "core/bb_ff.h"
#include "record/mp4_writer.h"
#include "record/recording_file.h"
#include "support/process.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"

using testing_support::ClockScope;
using testing_support::read_file;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

template <typename T>
void expect_claim_holds(const char* name) {
  if (!signal_safe_atomic_v<T>) return;
  std::atomic<T> a{};
  EXPECT_TRUE(a.is_lock_free()) << name << " is taken as signal-safe but locks on this CPU";
}

TEST(BoardAbi, AtomicsTakenAsSignalSafeTakeNoLockAtRunTime) {
  // The compile-time claim (which ARMv5 cannot make with is_always_lock_free)
  // against what the atomics library answers on the running CPU.
  expect_claim_holds<std::uint8_t>("uint8_t");
  expect_claim_holds<std::uint16_t>("uint16_t");
  expect_claim_holds<std::uint32_t>("uint32_t");
  expect_claim_holds<std::uint64_t>("uint64_t");
  expect_claim_holds<pid_t>("pid_t");
  expect_claim_holds<void (*)()>("function pointer");
  // What the fault handler writes.
  EXPECT_TRUE(closeapp_flag.is_lock_free());
}

// Local time zone for the life of the object (POSIX rule, no zone files).
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2040-01-01 00:00:00 in a zone nine hours ahead of UTC, in ms since 1970:
// 25567 days to 2040-01-01 UTC, less nine hours. Written out because mktime
// cannot give it where time_t is 32 bits wide.
constexpr std::uint64_t k2040LocalMidnightMs = (25567ull * 86400u - 9u * 3600u) * 1000u;

class After2038 : public ::testing::Test {
 protected:
  After2038() : zone_("KST-9"), clock_(k2040LocalMidnightMs + 500), scope_(&clock_) {}

  TempBoard board_;
  ZoneScope zone_;
  ScriptedClock clock_;
  ClockScope scope_;
};

TEST_F(After2038, RecordingIsNamedAfterItsLocalStartTime) {
  closeapp_flag = 0;
  Gps_enable = 0;
  get_default_config();
  bb_ff.~BBFileFormat();
  new (&bb_ff) BBFileFormat();
  qnd_parameter_init(&main_bb, &bb_ff);
  recording_type = NORMAL_RECORDING_FILE;

  ASSERT_EQ(recfile_start(&bb_ff, 1, k2040LocalMidnightMs + 250), 0);
  const bool opened = bb_ff.curr_fp >= 0;
  if (bb_ff.curr_fp >= 0) ::close(bb_ff.curr_fp);
  if (bb_ff.fp_3g >= 0) ::close(bb_ff.fp_3g);
  bb_ff.curr_fp = bb_ff.fp_3g = -1;
  recording_type = 0;
  ASSERT_TRUE(opened);

  EXPECT_STREQ(bb_ff.file_date, "/mnt/mmc/Torvanix/Record/20400101_000000_N");
  EXPECT_TRUE(board_.exists("/mnt/mmc/Torvanix/Record/20400101_000000_N.mp4"));
  EXPECT_TRUE(board_.exists("/mnt/mmc/Torvanix/Record/20400101_000000_N.3gf"));
  // The day's log is the new year's too.
  EXPECT_NE(board_.sd_log("20400101").find("OPEN FILE 20400101_000000_N"), std::string::npos) << board_.all_sd_logs();
}

TEST_F(After2038, HeaderStartTimeIsLocalMilliseconds) {
  ML_MP4_INST inst;
  const std::string path = board_.path("/header.mp4");
  inst.curr_fp = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(inst.curr_fp, 0);
  const std::uint64_t start = k2040LocalMidnightMs + 250;
  const int r = WriteMP4Header(&inst, start);
  ::close(inst.curr_fp);
  ASSERT_EQ(r, 0);

  const std::string bytes = read_file(path);
  const size_t at = bytes.find("sttm");
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(bytes.size(), at + 12);
  std::uint64_t sttm = 0;
  for (int i = 0; i < 8; ++i) sttm = sttm << 8 | static_cast<unsigned char>(bytes[at + 4 + i]);
  // The local wall-clock time: UTC plus the zone's nine hours.
  EXPECT_EQ(sttm, start + 9u * 3600u * 1000u);
}

}  // namespace
