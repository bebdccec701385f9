// The SD test's verify pass against memcmp over the same bytes: ten blocks
// read back (10 MiB), each compared with what was written.
#include "sdcard.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times three ways to check ten blocks against a known byte pattern: sd_count_wrong with a
// separate reference, memcmp with a full-size copy, and a plain byte loop. They share one data
// object whose buffers are all filled from the same start value. Each reports its bytes processed,
// so the throughputs can be compared directly.
constexpr int blocks = 10;
constexpr std::uint8_t start = 0xC9;

struct data {
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(sd_block);
    // A second buffer of full size, so memcmp reads two separate blocks of memory.
    std::vector<std::uint8_t> written = std::vector<std::uint8_t>(sd_block);
    std::uint8_t ref[sd_ref];
    data()
    {
        sd_fill_pattern(block.data(), sd_block, start);
        sd_fill_pattern(written.data(), sd_block, start);
        sd_fill_pattern(ref, sd_ref, start);
    }
};

data& d()
{
    // Built on the first call, which each benchmark makes before its timed loop, so the filling is
    // not measured.
    static data x;
    return x;
}

void sd_verify(benchmark::State& state)
{
    auto& x = d();
    for (auto _ : state) {
        int wrong = 0;
        for (int i = 0; i < blocks; ++i) {
            // The same block is checked ten times; this keeps the compiler from doing the work
            // once and reusing the result.
            benchmark::DoNotOptimize(x.block.data());
            wrong += sd_count_wrong(x.block.data(), x.ref);
        }
        benchmark::DoNotOptimize(wrong);
    }
    state.SetBytesProcessed(state.iterations() * blocks * sd_block);
}

void memcmp_written(benchmark::State& state)
{
    auto& x = d();
    for (auto _ : state) {
        int differ = 0;
        for (int i = 0; i < blocks; ++i) {
            benchmark::DoNotOptimize(x.block.data());
            // Counts differing blocks, at most 10 per pass, where the other two count bytes.
            differ += std::memcmp(x.block.data(), x.written.data(), sd_block) != 0;
        }
        benchmark::DoNotOptimize(differ);
    }
    state.SetBytesProcessed(state.iterations() * blocks * sd_block);
}

// The pass read literally: byte i against (s + i) mod 256.
void sd_verify_naive(benchmark::State& state)
{
    auto& x = d();
    for (auto _ : state) {
        int wrong = 0;
        for (int i = 0; i < blocks; ++i) {
            benchmark::DoNotOptimize(x.block.data());
            const std::uint8_t* b = x.block.data();
            // The cast wraps the sum at 256: 0xC9 is 201, so byte 55 must be 0.
            for (std::size_t k = 0; k < sd_block; ++k)
                wrong += b[k] != std::uint8_t(start + k);
        }
        benchmark::DoNotOptimize(wrong);
    }
    state.SetBytesProcessed(state.iterations() * blocks * sd_block);
}

} // namespace

BENCHMARK(sd_verify)->Unit(benchmark::kMillisecond);
BENCHMARK(memcmp_written)->Name("memcmp")->Unit(benchmark::kMillisecond);
BENCHMARK(sd_verify_naive)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
