// Cost of one G-sensor sample: the three-word transfer through the device
// seam (here the host's BMA250 model), 20 x 3 comparisons, the history shift
// and the ring write. The monitor takes ten a second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "gsensor/accelerometer.h"
#include "gsensor/sen3g_monitor.h"
#include "gsensor/sen3g_ring.h"
#include "platform/board_root.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

void BM_Sen3GSample(benchmark::State& state) {
  std::string dir = (fs::temp_directory_path() / "dashcam-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::create_directories(dir + "/dev/i2c");
  fs::create_directories(dir + "/sys");
  std::ofstream(dir + "/dev/i2c/0").put('\0');
  std::ofstream(dir + "/sys/bma250") << "3 -2 128\n";
  std::ofstream(dir + "/" + platform::kBoardMarkFile) << "bench\n";
  platform::set_board_root(dir);
  get_default_config();
  main_bb.bb_config.no_auto_parking = 1;
  acc_init();
  set_range(BMA250_RANGE_4G);

  Sen3GMonitor m;
  std::uint64_t t = 1'700'000'000'000ULL;
  for (auto _ : state) {
    t += 100;
    const Sen3GPass p = sen_3g_step(m, &main_bb, t);
    if (!p.sampled) {
      state.SkipWithError("no sample");
      break;
    }
    sen_3g_buf[curr3GBufIdx.load()].buffer_status = 0;
  }
  platform::set_board_root("");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Sen3GSample);

}  // namespace
