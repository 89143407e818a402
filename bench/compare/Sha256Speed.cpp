// SHA-256 throughput over an 8 MiB buffer (one upload part): ours beside
// `openssl speed -evp sha256` with the same buffer size and the same time per
// round, in alternating rounds. Both go through OpenSSL's EVP layer, so a
// ratio well below 1.0 means overhead of ours (copies, per-call fetches),
// not a slower algorithm.
//
//   bench_Sha256Speed [--rounds N]     (rows as JSON lines; bench/run.sh)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TolvaneCore/Base/SHA256Hasher.hpp"
#include "bench/compare/Compare.hpp"

namespace {

using namespace tolvane::bench;

constexpr std::size_t partBytes = 8u << 20;
constexpr double secondsPerRound = 2.0;

// GB/s of our one-shot hash over `part` for about secondsPerRound.
double ours(const std::vector<std::uint8_t>& part) {
    const double start = now();
    std::uint64_t bytes = 0;
    double elapsed = 0;
    do {
        auto digest = tolvane::SHA256Hasher::hash(part);
        asm volatile("" : : "r"(digest.data()) : "memory");
        bytes += part.size();
        elapsed = now() - start;
    } while (elapsed < secondsPerRound);
    return static_cast<double>(bytes) / elapsed / 1e9;
}

// GB/s that `openssl speed` reports (it prints thousands of bytes per second,
// e.g. "sha256  1934567.42k").
double openssl() {
    const std::string command = "openssl speed -evp sha256 -bytes " + std::to_string(partBytes) +
                                " -seconds " + std::to_string(static_cast<int>(secondsPerRound)) +
                                " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("openssl cannot be started");
    char line[512];
    double thousands = -1;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string text(line);
        if (text.rfind("sha256", 0) != 0 && text.rfind("SHA256", 0) != 0) continue;
        const auto end = text.find_last_of('k');
        const auto begin = text.find_last_of(" \t", end);
        if (end != std::string::npos && begin != std::string::npos) {
            thousands = std::stod(text.substr(begin + 1, end - begin - 1));
        }
    }
    if (pclose(out) != 0 || thousands < 0) throw std::runtime_error("no result from openssl speed");
    return thousands * 1000 / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = roundsFrom(argc, argv, 4);
    try {
        std::vector<std::uint8_t> part(partBytes);
        std::uint32_t x = 2463534242u;  // xorshift: bytes no layer can compress away
        for (auto& b : part) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        Row row{"SHA-256 of 8 MiB parts: throughput", "openssl speed", "GB/s", true, {}, ""};
        for (int r = 0; r < rounds; ++r) {
            double a = 0, b = 0;
            if (r % 2 == 0) {
                a = ours(part);
                b = openssl();
            } else {
                b = openssl();
                a = ours(part);
            }
            row.rounds.emplace_back(a, b);
        }
        row.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_Sha256Speed: %s\n", e.what());
        return 1;
    }
    return 0;
}
