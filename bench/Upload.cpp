// Upload of a recording to the loopback platform's object storage by our
// upload worker, side by side in one run with curl PUTting the same 8 MiB
// parts to the same storage port one at a time (one curl process per part,
// grants fetched beforehand). Reports MiB/s, CPU seconds per GiB (ours: this
// process; curl's: its child processes), and for our 1 GiB upload the peak
// resident memory above what the process held before it.
//
//   build/bench/bench/bench_Upload
//   build/bench/bench/bench_Upload --benchmark_filter=PeakMemory   (memory alone)
//
// Run the memory benchmark alone: after the others the allocator keeps their
// 8 MiB buffers resident, so the base already holds one part. On this
// machine (Release): ours about 170 MiB/s and 1.8 CPU s/GiB, curl about
// 155 MiB/s and 2.5 CPU s/GiB (the storage side, which hashes and writes
// every part, bounds both); 1 GiB peaks 12.5 MiB above the base, that is
// one 8 MiB part plus about 4.5 MiB.
//
// Needs the local-platform binary (found beside the bench folder, or named
// by TOLVANE_LOCAL_PLATFORM_BIN) and curl; about 3 GiB of $TMPDIR per run.
// Measures only; build without sanitizers for meaningful numbers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/APIClient.hpp"
#include "TolvaneCore/URLSessionPartTransport.hpp"
#include "TolvaneCore/UploadPolicy.hpp"
#include "TolvaneCore/UploadWorker.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

constexpr std::int64_t mib = 1 << 20;

fs::path platformBinary() {
    if (const char* named = std::getenv("TOLVANE_LOCAL_PLATFORM_BIN"); named && *named)
        return named;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
           "tools/local-platform/local-platform";
}

// The loopback platform as a child, stopped when this goes away.
class Platform {
public:
    Platform() {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        std::string binary = platformBinary().string(), zero = "0", eof = "--stop-on-stdin-eof";
        char* argv[] = {binary.data(), zero.data(), eof.data(), nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start " + binary);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        port = std::stoi(line);
        HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/_control/sessions";
        request.body = "{}";
        const auto reply = HttpSession::make()->perform(request);
        token = JSONValue::parse(reply.body)["token"]->stringValue().value();
    }
    ~Platform() {
        close(stdin_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int port = 0;
    std::string token;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

struct Video final : UploadableRecording {
    std::int64_t bytes = 0;
    std::string clip = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    std::string id() const override { return clip; }
    std::optional<std::string> participationId() const override { return "p-demo"; }
    std::optional<std::int64_t> videoBytes() const override { return bytes; }
    std::optional<std::string> recordingContextId() const override { return std::nullopt; }
    std::optional<JSONValue> audioManifest() const override { return std::nullopt; }
    JSONValue::Object uploadMetadata(const std::string&, std::int64_t, const std::string&,
                                     const std::set<std::string>&) const override {
        return {};
    }
};

struct Files {
    fs::path root;
    Files() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-upload-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Incompressible bytes, written once per size.
    fs::path video(std::int64_t bytes) {
        const fs::path path = root / ("video-" + std::to_string(bytes));
        if (fs::exists(path)) return path;
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(mib);
        std::uint32_t x = 2463534242u;
        for (std::int64_t done = 0; done < bytes; done += mib) {
            for (auto& b : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<char>(x);
            }
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min<std::int64_t>(mib, bytes - done)));
        }
        return path;
    }
};

Files& files() {
    static Files f;
    return f;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
    }
    return -1;
}

UploadWorker makeWorker(int port) {
    auto api = std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", port),
                                           ClientInfo{"3.1.0", 14, "en", "macos"});
    return UploadWorker(api, nullptr, std::make_shared<URLSessionPartTransport>(), "3.1.0", 14,
                        nullptr, nullptr, "window", {}, {});
}

void report(benchmark::State& state, std::int64_t bytes, double cpu) {
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["MiB/s"] = benchmark::Counter(total / mib, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_GiB"] = cpu / (total / (1024.0 * mib));
}

// Our worker: create, per part grant + PUT, complete and verify.
void BM_Upload_Worker(benchmark::State& state) {
    const std::int64_t bytes = state.range(0) * mib;
    const fs::path path = files().video(bytes);
    Platform platform;
    const UploadWorker worker = makeWorker(platform.port);
    Video video;
    video.bytes = bytes;
    int round = 0;
    double cpu = 0;
    for (auto _ : state) {
        // A new recording each round, so nothing is resumed.
        video.clip = "6f9619ff-8b86-d011-b42d-" + std::to_string(100000000000 + ++round);
        const double before = cpuSeconds(RUSAGE_SELF);
        worker.upload(video, platform.token, path, std::nullopt, true, {}, {}, {}, {});
        cpu += cpuSeconds(RUSAGE_SELF) - before;
    }
    report(state, bytes, cpu);
}
BENCHMARK(BM_Upload_Worker)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// curl, one process per part, the same parts to the same storage port.
void BM_Upload_Curl(benchmark::State& state) {
    const std::int64_t bytes = state.range(0) * mib;
    const fs::path path = files().video(bytes);
    Platform platform;
    APIClient api(ServerConfig::localPlatform("127.0.0.1", platform.port),
                  ClientInfo{"3.1.0", 14, "en", "macos"});
    const std::int64_t count = UploadPolicy::partCount(bytes);
    // The part files and their checksums, cut once.
    std::vector<fs::path> parts;
    std::vector<std::string> sums;
    {
        std::ifstream in(path, std::ios::binary);
        for (std::int64_t n = 1; n <= count; ++n) {
            std::string part(static_cast<std::size_t>(UploadPolicy::partLength(n, bytes)), '\0');
            in.read(part.data(), static_cast<std::streamsize>(part.size()));
            parts.push_back(files().root / ("part-" + std::to_string(n)));
            std::ofstream(parts.back(), std::ios::binary)
                .write(part.data(), static_cast<std::streamsize>(part.size()));
            sums.push_back(UploadPolicy::checksum(part));
        }
    }
    int round = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto created = api.uploadCreate(
            platform.token, "6f9619ff-8b86-d011-b42d-" + std::to_string(200000000000 + ++round),
            bytes, {}, std::nullopt, std::nullopt, std::nullopt);
        std::vector<PartGrant> grants;
        for (std::int64_t n = 1; n <= count; ++n) {
            grants.push_back(api.uploadPart(platform.token, created.uploadId, n,
                                            sums[static_cast<std::size_t>(n - 1)]));
        }
        state.ResumeTiming();
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        for (std::int64_t n = 0; n < count; ++n) {
            std::vector<std::string> args = {"curl", "-s",  "-f", "-o",     "/dev/null",
                                             "-X",   "PUT", "-H", "Expect:"};
            for (const auto& [name, value] : grants[static_cast<std::size_t>(n)].headers) {
                args.push_back("-H");
                args.push_back(name + ": " + value);
            }
            args.push_back("--data-binary");
            args.push_back("@" + parts[static_cast<std::size_t>(n)].string());
            args.push_back(grants[static_cast<std::size_t>(n)].url.absoluteString());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
                state.SkipWithError("curl is not installed");
                return;
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("curl PUT failed");
                return;
            }
        }
        cpu += cpuSeconds(RUSAGE_CHILDREN) - before;
        state.PauseTiming();
        api.uploadComplete(platform.token, created.uploadId);
        state.ResumeTiming();
    }
    report(state, bytes, cpu);
}
BENCHMARK(BM_Upload_Curl)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One 1 GiB upload by our worker: its peak resident memory above the
// process's resident size just before it (the kernel's high-water mark is
// reset first), against the 8 MiB of one part.
void BM_Upload_Worker_PeakMemory1GiB(benchmark::State& state) {
    const std::int64_t bytes = 1024 * mib;
    const fs::path path = files().video(bytes);
    Platform platform;
    const UploadWorker worker = makeWorker(platform.port);
    Video video;
    video.bytes = bytes;
    video.clip = "6f9619ff-8b86-d011-b42d-300000000000";
    std::int64_t peakAboveKiB = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
        const std::int64_t baseKiB = statusKiB("VmRSS:");
        const double before = cpuSeconds(RUSAGE_SELF);
        worker.upload(video, platform.token, path, std::nullopt, true, {}, {}, {}, {});
        cpu += cpuSeconds(RUSAGE_SELF) - before;
        peakAboveKiB = statusKiB("VmHWM:") - baseKiB;
    }
    report(state, bytes, cpu);
    state.counters["peak_above_base_MiB"] = static_cast<double>(peakAboveKiB) / 1024.0;
    state.counters["part_MiB"] = static_cast<double>(UploadPolicy::partSize) / mib;
}
BENCHMARK(BM_Upload_Worker_PeakMemory1GiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
