// Where the loopback platform keeps stored parts, and which part folders of
// other servers it removes: CI runs side by side share /tmp, each in a PID
// namespace of its own, so a live server's pid may name no process here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates an upload of one part on `server` and stores `bytes` as that part: the server
// makes its part folder (and sweeps the abandoned ones) on the first part it stores.
// Returns the upload id.
std::string storeOnePart(const test::LocalPlatformProcess& server, const std::string& bytes) {
    const auto http = HttpSession::make();
    const std::string token = server.issueToken();
    const auto call = [&](const std::string& endpoint, const nlohmann::json& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = server.baseURL() + "/api/app/v1/" + endpoint;
        request.headers = {{"Authorization", "Bearer " + token},
                           {"Content-Type", "application/json"}};
        request.body = body.dump();
        request.totalTimeout = 30s;
        const HttpResponse response = http->perform(request);
        EXPECT_EQ(response.status, 200) << endpoint << ": " << response.body;
        return nlohmann::json::parse(response.body);
    };
    const std::string checksum = UploadPolicy::checksum(bytes);
    const auto created = call("upload-create", {{"clientSessionId", "c-" + token},
                                                {"videoBytes", bytes.size()},
                                                {"metadata", nlohmann::json::object()}});
    const std::string uploadId = created.at("uploadId").get<std::string>();
    const auto grant = call(
        "upload-part", {{"uploadId", uploadId}, {"partNumber", 1}, {"checksumSha256", checksum}});
    HttpRequest put;
    put.method = "PUT";
    put.url = grant.at("url").get<std::string>();
    put.headers = {{"x-amz-checksum-sha256", checksum},
                   {"Content-Type", "application/octet-stream"}};
    put.body = bytes;
    put.totalTimeout = 30s;
    EXPECT_EQ(http->perform(put).status, 200);
    return uploadId;
}

// The part folders below `temp`.
std::vector<fs::path> partFolders(const fs::path& temp) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp)) {
        if (entry.path().filename().string().rfind("local-platform-storage-", 0) == 0)
            folders.push_back(entry.path());
    }
    return folders;
}

// An fd holding the flock on `file`, or -1 when another holds it.
int takeLock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
}

// A pid that names no process in this namespace, as the pid of a server in another one may
// (or one that names some other process: the sweep must not look at it either way).
long pidOfNoProcess() {
    long pidMax = 4'194'304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    return pidMax + 1000;
}

// A server removes the part folders whose lock it can take, and no other: not a live server's,
// whatever pid its name shows, and not one that may be being made right now.
TEST(LocalPlatformStorage, OnlyFoldersWhoseLockIsFreeOrThatLongLackOneAreRemoved) {
    test::Sandbox temp;
    const std::string gone = std::to_string(pidOfNoProcess());
    struct Planted {
        const char* what;
        std::string name;
        bool lockFile;  // has a "lock" file
        bool held;      // ... and its lock is held by a live process
        bool stale;     // nothing in it changed for two hours
        bool kept;
    };
    const std::vector<Planted> planted = {
        {"a live server's, its pid from another namespace", gone + "-Live01", true, true, false,
         true},
        {"a live server's, held for hours", "Live02", true, true, true, true},
        {"a killed server's, its lock free", gone + "-Dead01", true, false, false, false},
        {"one being made, no lock file yet", gone + "-Made01", false, false, false, true},
        {"one left without a lock file long ago", gone + "-Left01", false, false, true, false},
    };
    std::vector<int> holders;
    for (const auto& p : planted) {
        const fs::path folder = temp / ("local-platform-storage-" + p.name);
        temp.write(folder.filename().string() + "/up_1.1", "part bytes");
        if (p.lockFile) {
            temp.write(folder.filename().string() + "/lock", "");
            if (p.held) {
                // This process stands for the live server: the server under test is another
                // process, so this lock is as foreign to it as another server's.
                holders.push_back(takeLock(folder / "lock"));
                ASSERT_GE(holders.back(), 0) << p.what;
            }
        }
        if (p.stale) fs::last_write_time(folder, fs::file_time_type::clock::now() - 2h);
    }

    test::LocalPlatformProcess server(temp.path());
    const std::string bytes = "the part of a recording";
    const std::string uploadId = storeOnePart(server, bytes);
    for (const auto& p : planted) {
        EXPECT_EQ(fs::exists(temp / ("local-platform-storage-" + p.name)), p.kept) << p.what;
    }
    EXPECT_EQ(server.storedObject(uploadId), bytes);

    // The server's own folder holds a lock for as long as it runs, so another server (here a
    // second one sharing the temporary folder) leaves it alone; it goes when the server stops.
    std::vector<fs::path> own;
    for (const auto& folder : partFolders(temp.path())) {
        const std::string name = folder.filename().string();
        if (std::none_of(planted.begin(), planted.end(), [&](const Planted& p) {
                return name == "local-platform-storage-" + p.name;
            }))
            own.push_back(folder);
    }
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(fs::exists(own.front() / "lock"));
    EXPECT_EQ(takeLock(own.front() / "lock"), -1) << "the running server's lock is free";
    {
        test::LocalPlatformProcess second(temp.path());
        const std::string other = storeOnePart(second, "another recording");
        EXPECT_EQ(second.storedObject(other), "another recording");
        EXPECT_EQ(server.storedObject(uploadId), bytes);
    }
    server.stop();
    EXPECT_FALSE(fs::exists(own.front()));
    for (const int fd : holders) ::close(fd);
}

}  // namespace
}  // namespace tolvane
