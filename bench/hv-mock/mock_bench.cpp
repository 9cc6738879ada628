// The demo dataset generator: one whole dataset (13 staff, 120 patients), and
// the ChaCha core of its random source. The core runs beside libsodium's
// ChaCha20 stream (the raw library) over the same number of 64-byte blocks,
// at 20 rounds for the comparison and at the generator's 8.

#include <hv/mock/generator.hpp>

#include "rng.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace {

constexpr std::size_t kBlocks = 1024;  // 64 KiB of keystream

void BM_GenerateDemoDataset(benchmark::State& state) {
  const hv::mock::DemoConfig config{hv::Timestamp{1797386400, 0}};
  for (auto _ : state) {
    hv::mock::DemoDataset dataset = hv::mock::generate_demo_dataset(config);
    benchmark::DoNotOptimize(dataset);
  }
}
BENCHMARK(BM_GenerateDemoDataset)->Unit(benchmark::kMillisecond);

void chacha_blocks(benchmark::State& state, unsigned double_rounds) {
  const std::array<std::uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> out(kBlocks * 64);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      const std::array<std::uint32_t, 4> words{i, 0, 0, 0};
      const auto block = hv::mock::detail::chacha_block(key, words, double_rounds);
      std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(i) * 64);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_OurChaCha20Keystream(benchmark::State& state) { chacha_blocks(state, 10); }
BENCHMARK(BM_OurChaCha20Keystream);

void BM_OurChaCha8Keystream(benchmark::State& state) { chacha_blocks(state, 4); }
BENCHMARK(BM_OurChaCha8Keystream);

void BM_SodiumChaCha20Keystream(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key{1, 2, 3, 4};
  std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
  std::vector<unsigned char> out(kBlocks * 64);
  for (auto _ : state) {
    crypto_stream_chacha20(out.data(), out.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_SodiumChaCha20Keystream);

}  // namespace

BENCHMARK_MAIN();
