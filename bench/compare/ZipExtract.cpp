// Extraction of a game-sized archive by our reader and extractor beside
// `bsdtar -xf` and `unzip -q`, on the same archive in the same run:
//   - "1 file":  one 512 MiB file (a game's packed data, compresses about 2:1);
//   - "10,000 files": 10,000 files of 4 KiB in 100 folders below one bundle.
// Both archives are made once per run by Info-ZIP at level 6 (about 800 MB
// of $TMPDIR). Every side runs as a process of its own (ours: this program
// again with --extract), so CPU time (user + system) and peak resident
// memory have the same scope on all three. Nobody restores file dates: ours
// never does, bsdtar is given -m and unzip -DD. Rounds alternate the order.
//
//   bench_ZipExtract [--rounds N]     (rows as JSON lines; bench/run.sh)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"
#include "bench/compare/Compare.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane::bench;

constexpr std::uint64_t bigBytes = 512ull << 20;
constexpr int manyFiles = 10'000;

// Bytes that compress about 2:1, like packed game data: runs of noise
// between runs of repeated text.
void writeGameData(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            if ((i / 4096) % 2 == 0) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                block[i] = static_cast<char>(x);
            } else {
                block[i] = "level geometry "[i % 15];
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Work {
    fs::path root;
    fs::path big;
    fs::path many;

    Work() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-zip-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data());
        const fs::path bigSource = root / "big-src";
        fs::create_directories(bigSource / "Big.app/Contents/Resources");
        writeGameData(bigSource / "Big.app/Contents/Resources/data.pak", bigBytes);
        const fs::path manySource = root / "many-src";
        for (int i = 0; i < manyFiles; ++i) {
            const fs::path folder =
                manySource / "Many.app/Contents/Resources" / ("d" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
                << std::string(4096, static_cast<char>('a' + i % 26));
        }
        big = root / "big.zip";
        many = root / "many.zip";
        run("cd " + bigSource.string() + " && zip -q -r -6 " + big.string() + " Big.app");
        run("cd " + manySource.string() + " && zip -q -r -6 " + many.string() + " Many.app");
        fs::remove_all(bigSource);
        fs::remove_all(manySource);
    }
    ~Work() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path freshDestination() const {
        const fs::path destination = root / "out";
        fs::remove_all(destination);
        fs::create_directory(destination);
        return destination;
    }
};

// The child side of our extraction: what the game installer does with a
// downloaded package (read and check the plan, then extract).
int extractHere(const char* archive, const char* destination) {
    const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    const int into = ::open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || into < 0) return 2;
    tolvane::ZipPlan plan = tolvane::ZipArchive::readCentralDirectory(fd, {});
    tolvane::ZipArchive::readLocalHeaders(fd, plan);
    const auto summary =
        tolvane::SafeZipExtractor::extract(fd, plan, {}, into, [] { return false; });
    ::close(fd);
    ::close(into);
    return summary.bytes == plan.unpackedBytes ? 0 : 1;
}

struct Tool {
    std::string name;
    std::vector<std::string> args;  // the destination follows
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--extract") return extractHere(argv[2], argv[3]);
    const int rounds = roundsFrom(argc, argv, 3);
    try {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const Work work;
        struct Case {
            std::string label;
            fs::path archive;
        };
        for (const Case& c :
             {Case{"1 file of 512 MiB", work.big}, Case{"10,000 files", work.many}}) {
            const std::vector<Tool> peers = {
                {"bsdtar", {"bsdtar", "-x", "-m", "-f", c.archive.string(), "-C"}},
                {"unzip", {"unzip", "-q", "-DD", c.archive.string(), "-d"}}};
            for (const Tool& peer : peers) {
                Row cpu{"extract " + c.label + ": CPU", peer.name, "s", false, {}, ""};
                Row wall{"extract " + c.label + ": wall", peer.name, "s", false, {}, ""};
                Row peak{"extract " + c.label + ": peak memory", peer.name, "MiB", false, {}, ""};
                if (!have(peer.name)) {
                    std::fprintf(stderr, "%s is not installed: its rows are left out\n",
                                 peer.name.c_str());
                    continue;
                }
                for (int r = 0; r < rounds; ++r) {
                    Cost ours, theirs;
                    const auto runOurs = [&] {
                        ours = measureChild({self, "--extract", c.archive.string(),
                                             work.freshDestination().string()});
                    };
                    const auto runPeer = [&] {
                        auto args = peer.args;
                        args.push_back(work.freshDestination().string());
                        theirs = measureChild(args);
                    };
                    if (r % 2 == 0) {
                        runOurs();
                        runPeer();
                    } else {
                        runPeer();
                        runOurs();
                    }
                    cpu.rounds.emplace_back(ours.cpuSeconds, theirs.cpuSeconds);
                    wall.rounds.emplace_back(ours.wallSeconds, theirs.wallSeconds);
                    peak.rounds.emplace_back(ours.peakMiB, theirs.peakMiB);
                }
                cpu.print();
                wall.print();
                peak.print();
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ZipExtract: %s\n", e.what());
        return 1;
    }
    return 0;
}
