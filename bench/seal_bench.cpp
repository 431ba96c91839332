// What a seal costs the recorder: hashing the bytes as they are written
// (SHA-256, per frame of a 20 Mbit/s and a 5 Mbit/s stream, in the writer's
// gathered writes of record and sample), and the signature at each close.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "storage/seal_format.h"

namespace {

// One video frame's bytes at a bit rate and 30 frames a second, behind its
// 16-byte recovery record.
void BM_SealStreamFrame(benchmark::State& state) {
  seal_crypto_init();
  const auto frame = static_cast<std::size_t>(state.range(0) * 1000 / 8 / 30);
  std::vector<std::uint8_t> rec(16, 1), data(frame, 0x5a);
  SealStream s(true);
  std::vector<std::uint8_t> head(400, 2);
  s.written(0, head.data(), head.size());
  std::uint64_t at = head.size();
  for (auto _ : state) {
    struct iovec iov[2] = {{rec.data(), rec.size()}, {data.data(), data.size()}};
    s.written(at, iov, 2);
    at += rec.size() + data.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame + 16));
}
BENCHMARK(BM_SealStreamFrame)->Arg(5000)->Arg(20000)->Repetitions(5)->ReportAggregatesOnly(true);

// The same bytes through libsodium's other hash (BLAKE2b), for the choice.
void BM_Blake2bFrame(benchmark::State& state) {
  seal_crypto_init();
  const auto frame = static_cast<std::size_t>(state.range(0) * 1000 / 8 / 30);
  std::vector<std::uint8_t> data(frame + 16, 0x5a);
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  for (auto _ : state) crypto_generichash_update(&h, data.data(), data.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame + 16));
}
BENCHMARK(BM_Blake2bFrame)->Arg(20000)->Repetitions(5)->ReportAggregatesOnly(true);

// The close: the hashes finished, the seal encoded and signed.
void BM_SealSign(benchmark::State& state) {
  seal_crypto_init();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  SealRecord r;
  r.seq = 1;
  r.counts[SEAL_CAT_NORMAL] = 1;
  r.category = 'N';
  for (auto _ : state) {
    std::uint8_t raw[SEAL_SIZE];
    seal_encode(r, raw);
    benchmark::DoNotOptimize(seal_sign(raw, sk));
  }
}
BENCHMARK(BM_SealSign)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
