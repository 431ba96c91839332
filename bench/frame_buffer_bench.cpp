// Cost of the per-frame work of the frame buffer and of its pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "capture/frame_buffer.h"
#include "capture/mem_pool.h"

namespace {

// The recorder's buffer at 4 Mbit/s video plus audio, 15 s: a 7.5 MB pool
// that holds about 250 frames of 30 KB, so once it has filled every new
// frame evicts the oldest. The reader follows right behind the producer, as
// the recording thread does when it keeps up. One iteration is one frame:
// get a free node (with its eviction), publish it, read it.
void BM_FrameBufferSteadyState30KB(benchmark::State& state) {
  constexpr unsigned kFrameSize = 30 * 1024;
  constexpr unsigned kGop = 30;
  BB_BUFFER_INST* buf = nullptr;
  if (BB_BUFFER_Create(&buf, 4'000'000 + 24'000, 15) != 0) {
    state.SkipWithError("BB_BUFFER_Create failed");
    return;
  }
  std::vector<char> frame(kFrameSize, 0x5a);
  unsigned long long ts = 1'700'000'000'000ULL;
  unsigned long long n = 0;
  BB_BUFFER* reader = nullptr;

  auto one_frame = [&]() -> bool {
    BB_BUFFER* node = BB_BUFFER_GetFreeNode(buf, kFrameSize);
    if (node == nullptr) return false;
    const BB_FRAME_TYPE ft = (n++ % kGop == 0) ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME;
    ts += 33;
    BB_BUFFER_PutNode(buf, node, frame.data(), kFrameSize, ts, BB_STYPE_VIDEO, ft);
    BB_BUFFER* next = BB_BUFFER_GetNextNode(buf, reader, 0);
    if (next != nullptr) reader = next;
    benchmark::DoNotOptimize(reader->pData[0]);
    return true;
  };
  // Fill the buffer until frames are evicted (well past one pool's worth).
  for (int i = 0; i < 1000; ++i) {
    if (!one_frame()) {
      state.SkipWithError("refused while filling");
      BB_BUFFER_Delete(buf);
      return;
    }
  }
  for (auto _ : state) {
    if (!one_frame()) {
      state.SkipWithError("refused in steady state");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameSize));
  BB_BUFFER_Delete(buf);
}
BENCHMARK(BM_FrameBufferSteadyState30KB);

// Mixed frame sizes as the capture produces them: a large I-frame, P-frames
// of a few to 40 KB and small audio frames, drawn in advance so the drawing
// is not measured.
std::vector<unsigned> mixed_sizes(std::size_t count) {
  std::mt19937 rng(7);
  std::vector<unsigned> sizes(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned kind = rng() % 16;
    if (i % 38 == 0) {
      sizes[i] = 90'000 + rng() % 40'000;  // I-frame
    } else if (kind < 4) {
      sizes[i] = 200 + rng() % 200;  // audio
    } else {
      sizes[i] = 2'000 + rng() % 38'000;  // P-frame
    }
    sizes[i] = (sizes[i] + 15) & ~15u;  // as the frame buffer asks
  }
  return sizes;
}

constexpr unsigned kChurnPool = 8 * 1024 * 1024;

// Oldest-first freeing, the frame buffer's pattern. One iteration is one
// allocation plus the frees needed to make room for it.
void BM_MemPoolChurnFifo(benchmark::State& state) {
  MEM_POOL_INST* pool = nullptr;
  if (MEM_POOL_Create(&pool, kChurnPool, 32) != 0) {
    state.SkipWithError("MEM_POOL_Create failed");
    return;
  }
  const auto sizes = mixed_sizes(4096);
  std::deque<char*> live;
  std::size_t i = 0;
  for (auto _ : state) {
    const unsigned size = sizes[i++ % sizes.size()];
    char* m;
    while ((m = MEM_POOL_Alloc(pool, size)) == nullptr && !live.empty()) {
      MEM_POOL_Free(pool, live.front());
      live.pop_front();
    }
    benchmark::DoNotOptimize(m);
    live.push_back(m);
  }
  state.SetItemsProcessed(state.iterations());
  MEM_POOL_Delete(pool);
}
BENCHMARK(BM_MemPoolChurnFifo);

// Random-order freeing, which fragments the free list and makes the
// first-fit walk longer: the pool's harder case.
void BM_MemPoolChurnRandom(benchmark::State& state) {
  MEM_POOL_INST* pool = nullptr;
  if (MEM_POOL_Create(&pool, kChurnPool, 32) != 0) {
    state.SkipWithError("MEM_POOL_Create failed");
    return;
  }
  const auto sizes = mixed_sizes(4096);
  std::vector<unsigned> victims(4096);
  std::mt19937 rng(11);
  for (auto& v : victims) v = rng();
  std::vector<char*> live;
  std::size_t i = 0;
  for (auto _ : state) {
    const unsigned size = sizes[i % sizes.size()];
    char* m;
    std::size_t k = i;
    while ((m = MEM_POOL_Alloc(pool, size)) == nullptr && !live.empty()) {
      const std::size_t at = victims[k++ % victims.size()] % live.size();
      MEM_POOL_Free(pool, live[at]);
      live[at] = live.back();
      live.pop_back();
    }
    ++i;
    benchmark::DoNotOptimize(m);
    live.push_back(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["live_blocks"] = static_cast<double>(live.size());
  MEM_POOL_Delete(pool);
}
BENCHMARK(BM_MemPoolChurnRandom);

}  // namespace
