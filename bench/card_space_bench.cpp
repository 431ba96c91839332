// Start-up listing of a full card: card_space_init over 100000 recording
// files (a third each .mp4, .3gf, .gps). Goal: under a second, and no
// allocation per file (the names go into two growing arrays; the entries
// into the preallocated pool).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "core/config.h"
#include "platform/platform.h"
#include "core/bb_ff.h"
#include "storage/rec_list.h"

// Heap accounting for this benchmark: every operator new of the program goes
// through here (a relaxed add or two; the other benchmarks do not notice).
namespace {
std::atomic<long long> g_allocs{0};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const long long live = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                         static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr int kFiles = 100000;

// Removes the board when the program ends.
struct BoardDir {
  std::string path;
  ~BoardDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// A board root whose card holds kFiles recording files, made once.
const std::string& full_card_board() {
  static const BoardDir board{[] {
    std::string templ = (std::filesystem::temp_directory_path() / "dashcam-bench-card-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return std::string();
    for (const char* d : {"/mnt/mmc/Torvanix/Record", "/mnt/mmc/Torvanix/System", "/mnt/nand/System", "/run"}) {
      std::filesystem::create_directories(templ + d);
    }
    const std::time_t start = 1700000000;
    static const char* const kExt[] = {"3gf", "gps", "mp4"};
    char path[512];
    for (int i = 0; i < kFiles; ++i) {
      const std::time_t t = start + static_cast<std::time_t>(i / 3) * 60;
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::snprintf(path, sizeof path, "%s/mnt/mmc/Torvanix/Record/%04d%02d%02d_%02d%02d%02d_%c.%s", templ.c_str(),
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    "NNNNEP"[(i / 3) % 6], kExt[i % 3]);
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
    return templ;
  }()};
  return board.path;
}

void BM_CardSpaceInit100000Files(benchmark::State& state) {
  const std::string& root = full_card_board();
  if (root.empty()) {
    state.SkipWithError("cannot make the card");
    return;
  }
  platform::set_board_root(root);
  get_default_config();
  BBFileFormat ff;
  ff.overwrite = 1;  // oldest first, and no byte rate: nothing is deleted
  ff.aud_bitrate = 0;
  ff.vid_bitrate = 0;
  // stdout carries the recorder's own timing lines; keep them out of the table.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  long long allocs = 0, peak = 0, held = 0;
  int listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reclist_reset();
    const long long allocs0 = g_allocs.load(), live0 = g_live.load();
    g_peak.store(live0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(card_space_init(&ff));
    state.PauseTiming();
    std::fflush(stdout);
    allocs = g_allocs.load() - allocs0;
    peak = g_peak.load() - live0;
    held = static_cast<long long>(namelist.capacity_bytes());
    listed = reclist_count();
    state.ResumeTiming();
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  reclist_reset();
  state.counters["files_listed"] = listed;
  state.counters["allocations"] = static_cast<double>(allocs);
  state.counters["heap_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["names_kept_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["pool_MiB"] = static_cast<double>(sizeof pRecList) / (1 << 20);
}
BENCHMARK(BM_CardSpaceInit100000Files)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace
