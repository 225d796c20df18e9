// Throughput of the sliced CRC-16 against the plain byte-table routine.
#include "model/crc16.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The fixed seed gives the same bytes for the same n in every run, so both routines are timed on
// identical input.
std::vector<uint8_t> RandomBytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

template <uint16_t (*Fn)(const void*, size_t, uint16_t)>
void Crc(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
    // DoNotOptimize consumes the checksum, which keeps the compiler from dropping a call whose
    // result is otherwise unused.
    for (auto _ : state) benchmark::DoNotOptimize(Fn(data.data(), data.size(), kv::kCrc16Start));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Crc<kv::Crc16Bytewise>)->Name("Crc16Bytewise")->Arg(64)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(Crc<kv::Crc16>)->Name("Crc16Sliced")->Arg(64)->Arg(64 << 10)->Arg(4 << 20);

} // namespace

BENCHMARK_MAIN();
