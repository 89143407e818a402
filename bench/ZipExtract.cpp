// Extraction of a game-sized archive by our reader and extractor, side by side
// with `unzip -q` and `bsdtar -xf` on the same archives in the same run:
//   - one 512 MiB file (a game's packed data), deflated by Info-ZIP at level 6;
//   - 10,000 files of 4 KiB below one bundle (many small resources).
// Measures only; a tool that is missing is reported as skipped.
//
//   build/bench/bench/bench_ZipExtract --benchmark_min_time=1
//
// The archives are made once per run in $TMPDIR (about 1 GiB of disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"

namespace {

namespace fs = std::filesystem;

// This size sets both how much data is written and the byte count behind the reported throughput,
// so changing it keeps the two in step.
constexpr std::uint64_t bigBytes = 512ull << 20;
constexpr int manyFiles = 10'000;

// Bytes that compress about 2:1, like packed game data: runs of noise
// between runs of repeated text.
void writeGameData(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The xorshift state must start nonzero, since zero would stay zero for ever. The fixed seed
    // gives the same data on each run, and the state carries on across blocks, so the noise is not
    // simply repeated per MiB.
    std::uint32_t x = 2463534242u;
    // Whole 1 MiB blocks are written, so a size that is not a multiple of 1 MiB is rounded up; 512
    // MiB takes exactly 512 passes.
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Runs are 4096 bytes long: offsets 0-4095 are noise, 4096-8191 text, 8192-12287 noise
            // again.
            if ((i / 4096) % 2 == 0) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                block[i] = static_cast<char>(x);
            } else {
                // The text has 15 characters, so the modulus leaves out its terminating NUL.
                block[i] = "level geometry "[i % 15];
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Owns the temporary folder: the constructor builds both archives in it, and the destructor
// removes it along with the last extracted output.
struct Work {
    fs::path root;
    fs::path big;
    fs::path many;

    Work() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. The template is a mutable string because mkdtemp
        // overwrites the X's in place.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-zip-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data());
        const fs::path bigSource = root / "big-src";
        fs::create_directories(bigSource / "Big.app/Contents/Resources");
        writeGameData(bigSource / "Big.app/Contents/Resources/data.pak", bigBytes);
        const fs::path manySource = root / "many-src";
        for (int i = 0; i < manyFiles; ++i) {
            const fs::path folder = manySource / "Many.app/Contents/Resources" / ("d" + std::to_string(i / 100));
            // Each folder takes 100 files and is made at the first of them: files 0-99 go to d0,
            // 9900-9999 to d99.
            if (i % 100 == 0) fs::create_directories(folder);
            // The temporary stream closes at the end of the statement, so the file is complete
            // before zip reads it.
            std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
                << std::string(4096, static_cast<char>('a' + i % 26));
        }
        big = root / "big.zip";
        many = root / "many.zip";
        // Changing directory first makes the entry names start at the bundle instead of the
        // temporary path.
        run("cd " + bigSource.string() + " && zip -q -r -6 " + big.string() + " Big.app");
        run("cd " + manySource.string() + " && zip -q -r -6 " + many.string() + " Many.app");
        fs::remove_all(bigSource);
        fs::remove_all(manySource);
    }
    ~Work() { fs::remove_all(root); }

    // Aborts on a nonzero exit status, so a failed command never yields a timing.
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) std::abort();
    }
};

// Built on the first call, which the benchmarks make while forming their arguments, before any
// timed loop starts.
Work& work() {
    static Work instance;
    return instance;
}

// Empties the one output folder shared by all benchmarks. Leftover files would make unzip ask
// about overwriting them.
fs::path freshDestination() {
    const fs::path destination = work().root / "out";
    fs::remove_all(destination);
    fs::create_directory(destination);
    return destination;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// `bytes` is the uncompressed size, so the throughput counts data written out, not archive size.
void extractOurs(benchmark::State& state, const fs::path& archive, std::uint64_t bytes) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path destination = freshDestination();
        state.ResumeTiming();
        // Opening and parsing the archive are timed too, because the command-line tools do the
        // same within their measured run.
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        const int into = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The order matters: the central directory yields the plan, the local headers are read
        // against it, and only then does extraction use it.
        tolvane::ZipPlan plan = tolvane::ZipArchive::readCentralDirectory(fd, {});
        tolvane::ZipArchive::readLocalHeaders(fd, plan);
        const auto summary = tolvane::SafeZipExtractor::extract(fd, plan, {}, into, [] { return false; });
        benchmark::DoNotOptimize(summary);
        ::close(fd);
        ::close(into);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The destination is appended last, so `arguments` must end with the option that takes a folder,
// as in "unzip -q big.zip -d" followed by the path. The time includes starting the shell and the
// tool.
void extractWith(benchmark::State& state, const char* tool, const std::string& arguments, std::uint64_t bytes) {
    if (!have(tool)) {
        state.SkipWithError((std::string(tool) + " is not installed").c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path destination = freshDestination();
        state.ResumeTiming();
        Work::run(std::string(tool) + " " + arguments + " " + destination.string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Big_Ours(benchmark::State& s) { extractOurs(s, work().big, bigBytes); }
void BM_Big_Unzip(benchmark::State& s) { extractWith(s, "unzip", "-q " + work().big.string() + " -d", bigBytes); }
void BM_Big_Bsdtar(benchmark::State& s) { extractWith(s, "bsdtar", "-xf " + work().big.string() + " -C", bigBytes); }
// 10,000 files of 4096 bytes make 40,960,000 bytes per iteration.
void BM_Many_Ours(benchmark::State& s) { extractOurs(s, work().many, manyFiles * 4096ull); }
void BM_Many_Unzip(benchmark::State& s) {
    extractWith(s, "unzip", "-q " + work().many.string() + " -d", manyFiles * 4096ull);
}
void BM_Many_Bsdtar(benchmark::State& s) {
    extractWith(s, "bsdtar", "-xf " + work().many.string() + " -C", manyFiles * 4096ull);
}

// Wall time is used because the tools' work happens in child processes, which this process's own
// CPU time would miss. The fixed count gives each contender three extractions.
BENCHMARK(BM_Big_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Big_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Big_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Many_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Many_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Many_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
