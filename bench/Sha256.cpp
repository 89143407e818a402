// SHA-256 throughput over an 8 MiB buffer, the size of one upload part. Measures only;
// bench_Sha256Speed (bench/run.sh) sets the one-shot figure beside `openssl speed`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "TolvaneCore/Base/SHA256Hasher.hpp"

namespace {

constexpr std::size_t partBytes = 8u << 20;

std::vector<std::uint8_t> makePart() {
    std::vector<std::uint8_t> part(partBytes);
    std::uint32_t x = 2463534242u;  // xorshift: cheap bytes that no layer can compress away
    for (auto& b : part) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return part;
}

// One call over the whole part, as the checksum of a part in memory is taken.
void BM_SHA256_OneShot8MiB(benchmark::State& state) {
    const auto part = makePart();
    for (auto _ : state) {
        auto digest = tolvane::SHA256Hasher::hash(part);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(partBytes));
}
BENCHMARK(BM_SHA256_OneShot8MiB)->Unit(benchmark::kMillisecond);

// Fed in reads of range(0) bytes, as a recording is hashed while it is read from disk.
void BM_SHA256_Incremental8MiB(benchmark::State& state) {
    const auto part = makePart();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        tolvane::SHA256Hasher hasher;
        for (std::size_t offset = 0; offset < part.size(); offset += chunk) {
            hasher.update(part.data() + offset, std::min(chunk, part.size() - offset));
        }
        auto digest = hasher.finalize();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(partBytes));
}
BENCHMARK(BM_SHA256_Incremental8MiB)
    ->Arg(4096)
    ->Arg(64 * 1024)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
