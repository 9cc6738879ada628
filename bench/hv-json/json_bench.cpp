// The parse of a 1 MiB object of 80,000 members in a scrambled key order (held as a map, that is
// sorted by key, and as read) beside that of a 1 MiB array of 80,000 numbers: the same bytes and
// the same count of values, so the ratio is the cost of the keys and of their order.
#include <hv/json/json.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMembers = 80000;
constexpr std::size_t kBytes = 1024 * 1024;

std::string padded(std::string text, char close) {
  if (text.size() + 1 > kBytes) std::abort();
  text.append(kBytes - text.size() - 1, ' ');
  text += close;
  return text;
}

// {"k<5 digits>":<3 digits>,...}, the keys a fixed shuffle of 0..79999.
const std::string& large_object() {
  static const std::string text = [] {
    std::vector<std::uint32_t> order(kMembers);
    std::iota(order.begin(), order.end(), 0u);
    std::uint64_t state = 12345;
    for (std::size_t i = kMembers; i > 1; --i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(order[i - 1], order[(state >> 33) % i]);
    }
    std::string out = "{";
    for (std::size_t i = 0; i < kMembers; ++i) {
      std::string key = std::to_string(order[i]);
      key.insert(0, 5 - key.size(), '0');
      if (i != 0) out += ',';
      out += "\"k" + key + "\":" + std::to_string(100 + i % 900);
    }
    return padded(std::move(out), '}');
  }();
  return text;
}

// [<12 digits>,...]
const std::string& large_array() {
  static const std::string text = [] {
    std::string out = "[";
    for (std::size_t i = 0; i < kMembers; ++i) {
      if (i != 0) out += ',';
      out += std::to_string(100000000000ULL + i * 7919);
    }
    return padded(std::move(out), ']');
  }();
  return text;
}

void parse(benchmark::State& state, const std::string& text, hv::json::ObjectMode mode) {
  for (auto _ : state) {
    auto value =
        hv::json::read_document(text, [&](hv::json::Reader& r) { return r.read_value(mode); });
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ObjectAsMap(benchmark::State& state) {
  parse(state, large_object(), hv::json::ObjectMode::Map);
}
void BM_ObjectAsRead(benchmark::State& state) {
  parse(state, large_object(), hv::json::ObjectMode::KeepAll);
}
void BM_ArrayOfNumbers(benchmark::State& state) {
  parse(state, large_array(), hv::json::ObjectMode::KeepAll);
}

}  // namespace

BENCHMARK(BM_ObjectAsMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectAsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayOfNumbers)->Unit(benchmark::kMillisecond);
