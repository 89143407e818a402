// Upload of a recording to the loopback platform's object storage: our upload
// worker beside a libcurl program doing the same work the plain way, in
// alternating rounds in one run. Both sides, inside their timing: create the
// upload, then for each 8 MiB part read it from the file, take its SHA-256
// (the peer with OpenSSL's EVP one-shot and Base64), ask for its grant and
// PUT it; then complete. The peer sends every part over one kept-alive
// connection of one libcurl handle. Each upload runs in a process of its
// own (this program again with --upload), so CPU time, wall time and peak
// resident memory have the same scope; the storage side (the local
// platform, which hashes and writes every part) is a separate process and
// counted for neither. Rounds alternate the order.
//
//   bench_Upload [--rounds N] [--mib M]     (rows as JSON lines; bench/run.sh)
//
// Needs the local-platform binary (found beside the bench folder, or named by
// TOLVANE_LOCAL_PLATFORM_BIN); about M MiB of $TMPDIR plus what the storage
// keeps per round.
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
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "bench/compare/Compare.hpp"

extern "C" {
#include <curl/curl.h>
#include <openssl/evp.h>
}

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::bench;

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

UploadWorker makeWorker(int port) {
    auto api = std::make_shared<APIClient>(ServerConfig::localPlatform("127.0.0.1", port),
                                           ClientInfo{"3.1.0", 14, "en", "macos"});
    return UploadWorker(api, nullptr, std::make_shared<URLSessionPartTransport>(), "3.1.0", 14,
                        nullptr, nullptr, "window", {}, {});
}

struct Peer {
    CURL* curl = curl_easy_init();
    ~Peer() { curl_easy_cleanup(curl); }

    static std::string checksum(const std::string& part) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(part.data(), part.size(), digest, &length, EVP_sha256(), nullptr);
        std::string text(4 * ((length + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                      static_cast<int>(length));
        text.resize(static_cast<std::size_t>(n));
        return text;
    }

    void put(const PartGrant& grant, const std::string& body) {
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        for (const auto& [name, value] : grant.headers) {
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
        const std::string url = grant.url.absoluteString();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK || status < 200 || status > 299)
            throw std::runtime_error("peer PUT failed");
    }

    void upload(const APIClient& api, const std::string& token, const std::string& clip,
                const fs::path& path, std::int64_t bytes) {
        const auto created =
            api.uploadCreate(token, clip, bytes, {}, std::nullopt, std::nullopt, std::nullopt);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (std::int64_t n = 1; n <= UploadPolicy::partCount(bytes); ++n) {
            std::string part(static_cast<std::size_t>(UploadPolicy::partLength(n, bytes)), '\0');
            std::size_t done = 0;
            while (done < part.size()) {
                const ssize_t got = ::read(fd, part.data() + done, part.size() - done);
                if (got <= 0) throw std::runtime_error("short read");
                done += static_cast<std::size_t>(got);
            }
            put(api.uploadPart(token, created.uploadId, n, checksum(part)), part);
        }
        ::close(fd);
        api.uploadComplete(token, created.uploadId);
    }
};

std::int64_t argument(int argc, char** argv, const std::string& name, std::int64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::atoll(argv[i + 1]);
    }
    return fallback;
}

// The child side: one upload by ours or by the peer, then exit.
int uploadOnce(const std::string& who, int port, const std::string& token, const std::string& clip,
               const fs::path& path, std::int64_t bytes) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (who == "ours") {
        const UploadWorker worker = makeWorker(port);
        Video video;
        video.bytes = bytes;
        video.clip = clip;
        worker.upload(video, token, path, std::nullopt, true, {}, {}, {}, {});
    } else {
        const APIClient api(ServerConfig::localPlatform("127.0.0.1", port),
                            ClientInfo{"3.1.0", 14, "en", "macos"});
        Peer peer;
        peer.upload(api, token, clip, path, bytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 8 && std::string(argv[1]) == "--upload") {
            return uploadOnce(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6],
                              std::atoll(argv[7]));
        }
        const int rounds = roundsFrom(argc, argv, 4);
        const std::int64_t bytes = argument(argc, argv, "--mib", 256) * mib;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const fs::path path = files().video(bytes);
        auto platform = std::make_unique<Platform>();
        const std::string label = std::to_string(bytes / mib) + " MiB";
        const std::string peer = "libcurl, kept alive";
        Row speed{"upload " + label + ": throughput", peer, "MiB/s", true, {}, ""};
        Row cpu{"upload " + label + ": CPU", peer, "s", false, {}, ""};
        Row peak{"upload " + label + ": peak memory", peer, "MiB", false, {}, "whole process"};
        std::int64_t clip = 100000000000;
        // Each side uploads from a process of its own, so CPU and peak
        // memory have the same scope and nothing stays cached between rounds.
        const auto once = [&](const char* who) {
            return measureChild({self, "--upload", who, std::to_string(platform->port),
                                 platform->token,
                                 "6f9619ff-8b86-d011-b42d-" + std::to_string(++clip), path.string(),
                                 std::to_string(bytes)});
        };
        // One upload each first, not counted: the storage's first files and
        // the page cache are warm for both sides after it.
        once("ours");
        once("peer");
        for (int r = 0; r < rounds; ++r) {
            if (r > 0) {
                // A fresh storage each round: the stored parts (512 MiB a
                // round) go with the old one.
                platform.reset();
                platform = std::make_unique<Platform>();
            }
            Cost ours, theirs;
            if (r % 2 == 0) {
                ours = once("ours");
                theirs = once("peer");
            } else {
                theirs = once("peer");
                ours = once("ours");
            }
            const double mb = static_cast<double>(bytes) / mib;
            speed.rounds.emplace_back(mb / ours.wallSeconds, mb / theirs.wallSeconds);
            cpu.rounds.emplace_back(ours.cpuSeconds, theirs.cpuSeconds);
            peak.rounds.emplace_back(ours.peakMiB, theirs.peakMiB);
        }
        speed.print();
        cpu.print();
        peak.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_Upload: %s\n", e.what());
        return 1;
    }
    return 0;
}
