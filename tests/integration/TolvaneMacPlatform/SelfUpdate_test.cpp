// The self-update end to end: version A of the DEV bundle, copied into a
// temporary Applications folder, runs its update self-test against the local
// platform's catalog, which offers version B.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Files/DirectoryIdentity.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "HostKit/Security/BundleSignature.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

#ifndef TOLVANE_DEV_APP_BUNDLE
#error "the build passes the bundles under test"
#endif

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using hostkit::BundleSignature;
using hostkit::SigningKey;

const std::string bundleName = "Tolvane Varirode DEV.app";
// One run of the sanitizer build unpacks, checks and copies a bundle of over 500 MB several
// times and starts a second instance: about 6 s alone, 45 s with every core busy. Four minutes
// is a hang. (Packing each release takes longer still, 12 s alone and up to two minutes busy:
// the suite gives these cases ten minutes each.)
constexpr auto deadline = std::chrono::minutes(4);

std::string versionOf(const fs::path& bundle) {
    const auto strings = hostkit::readInfoPlistStrings(bundle.string());
    return strings && strings->contains("CFBundleShortVersionString")
               ? strings->at("CFBundleShortVersionString")
               : "";
}

void copyBundle(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The new instance is the old one's child; with the old one gone it becomes
// ours (this process is a subreaper), so it is reaped here and never lingers
// as a zombie that still answers kill(pid, 0).
bool processRuns(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return false;
    return ::kill(pid, 0) == 0;
}

class SelfUpdate : public ::testing::Test {
protected:
    test::Sandbox sandbox;
    test::LocalPlatformProcess platform;
    fs::path app = sandbox / "Applications" / bundleName;
    fs::path root = sandbox / "Updates";
    fs::path result = sandbox / "result.json";
    std::string versionA;

    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        copyBundle(TOLVANE_DEV_APP_BUNDLE, app);
        versionA = versionOf(app);
        ASSERT_FALSE(versionA.empty());
        ASSERT_EQ(versionOf(TOLVANE_NEXT_DEV_APP_BUNDLE), TOLVANE_NEXT_VERSION);
    }

    void post(const std::string& path, const std::string& body) const {
        HttpRequest request;
        request.method = "POST";
        request.url = platform.baseURL() + path;
        request.body = body;
        const HttpResponse response = HttpSession::make()->perform(request);
        ASSERT_EQ(response.status, 200) << path << " " << response.body;
    }

    // Version B as the test changes it, packed the way releases are.
    fs::path nextBundle(const std::function<void(const fs::path&)>& change = {}) {
        const fs::path bundle = sandbox / "next" / bundleName;
        fs::remove_all(bundle.parent_path());
        copyBundle(TOLVANE_NEXT_DEV_APP_BUNDLE, bundle);
        if (change) change(bundle);
        return bundle;
    }

    struct Archive {
        std::string url;
        std::int64_t bytes = 0;
        std::string sha256;
    };

    // Packs `bundle` the way releases are packed and hands it to the platform; the folder and
    // the archive are removed then.
    Archive publishArchive(const fs::path& bundle) {
        const fs::path zip = sandbox / "release.zip";
        fs::remove(zip);
        const std::string command = "cd '" + bundle.parent_path().string() + "' && '" +
                                    TOLVANE_CMAKE_COMMAND + "' -E tar cf '" + zip.string() +
                                    "' --format=zip '" + bundleName + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        HttpRequest request;
        request.method = "POST";
        request.url = platform.baseURL() + "/_control/updates/archives?name=recorder-next.zip";
        request.body = test::Sandbox::read(zip);
        // Neither is read again, and the install that follows needs the room: a case holds
        // over 2 GB at once otherwise, and the suite runs several cases side by side.
        fs::remove(zip);
        fs::remove_all(bundle);
        const HttpResponse response = HttpSession::make()->perform(request);
        EXPECT_EQ(response.status, 200);
        const JSONValue reply = JSONValue::parse(response.body);
        return {JSONValue::optString(reply["url"]), reply["bytes"] ? reply["bytes"]->optInt64() : 0,
                JSONValue::optString(reply["sha256"])};
    }

    // The catalog names `archive` as release `version`; `edit` may make it lie.
    void publishCatalog(const Archive& archive, const std::string& version = TOLVANE_NEXT_VERSION,
                        const std::function<void(JSONValue::Object&)>& edit = {}) {
        JSONValue::Object catalog{{"version", version},
                                  {"url", archive.url},
                                  {"bytes", archive.bytes},
                                  {"sha256", archive.sha256}};
        if (edit) edit(catalog);
        post("/_control/updates/catalog", JSONValue(catalog).encoded());
    }

    void publish(const fs::path& bundle) { publishCatalog(publishArchive(bundle)); }

    struct Outcome {
        std::string status;
        std::string version;
        std::int64_t pid = 0;
        pid_t firstPid = 0;
    };

    // Runs the application at `where` until it writes its result and every
    // process of the run has ended.
    Outcome run(const fs::path& where) {
        const fs::path executable = where / "Contents/MacOS/TolvaneVarirodeMac";
        const std::vector<std::string> arguments = {
            executable.string(),
            "--dev-update-catalog",
            platform.baseURL() + "/download/macos/latest.json",
            "--update-selftest-root",
            root.string(),
            "--update-selftest-result",
            result.string()};
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ),
                  0);
        Outcome outcome;
        outcome.firstPid = pid;
        const auto limit = std::chrono::steady_clock::now() + deadline;
        const std::optional<int> status = test::waitOrKill(pid, deadline);
        if (!status) {
            ADD_FAILURE() << "the application did not finish";
            return outcome;
        }
        EXPECT_EQ(test::exitCode(status), 0) << *status;
        // A successful install leaves the new instance to write the result.
        while (!fs::exists(result) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!fs::exists(result)) {
            ADD_FAILURE() << "no result was written";
            return outcome;
        }
        const JSONValue written = JSONValue::parse(test::Sandbox::read(result));
        outcome.status = JSONValue::optString(written["status"]);
        outcome.version = JSONValue::optString(written["version"]);
        outcome.pid = written["pid"] ? written["pid"]->optInt64() : 0;
        if (outcome.pid != pid) {
            while (processRuns(static_cast<pid_t>(outcome.pid))) {
                if (std::chrono::steady_clock::now() > limit) {
                    ::kill(static_cast<pid_t>(outcome.pid), SIGKILL);
                    ADD_FAILURE() << "the new instance did not finish";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return outcome;
    }

    std::vector<std::string> namesIn(const fs::path& folder) const {
        std::vector<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A: same folder, same version, its signature whole, nothing left beside
    // it, no staging folder left.
    void expectUntouched(const std::optional<DirectoryIdentity>& before) {
        EXPECT_EQ(DirectoryIdentity::at(app), before);
        EXPECT_EQ(versionOf(app), versionA);
        EXPECT_NO_THROW(BundleSignature::verify(app));
        EXPECT_EQ(namesIn(app.parent_path()), std::vector<std::string>{bundleName});
        for (const auto& name : namesIn(root)) {
            EXPECT_TRUE(name.ends_with(".lock")) << name << " was left in the update root";
        }
    }
};

TEST_F(SelfUpdate, AInstallsBWhichAcknowledgesAndRemovesTheBackup) {
    const fs::path next = nextBundle();
    publish(next);
    const Outcome outcome = run(app);
    EXPECT_EQ(outcome.status, "launched");
    EXPECT_EQ(outcome.version, TOLVANE_NEXT_VERSION);
    EXPECT_NE(outcome.pid, outcome.firstPid) << "B runs as a process of its own";
    EXPECT_EQ(versionOf(app), TOLVANE_NEXT_VERSION);
    EXPECT_NO_THROW(BundleSignature::verify(app));
    EXPECT_EQ(namesIn(app.parent_path()), std::vector<std::string>{bundleName})
        << "the backup of A is gone";
    std::vector<std::string> staging;
    for (const auto& name : namesIn(root)) {
        if (!name.ends_with(".lock")) staging.push_back(name);
    }
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(namesIn(root / staging[0]),
              (std::vector<std::string>{"activation.json", "first-launch"}));
}

// One release a case: each packs and installs a whole bundle, which on a busy machine takes
// minutes, and a case of its own keeps each within its time.
struct RefusedRelease {
    const char* name;
    std::function<void(const fs::path&)> change;
};

const std::vector<RefusedRelease> refusedReleases = {
    {"SignedByAnotherKey",
     [](const fs::path& b) { BundleSignature::sign(b, SigningKey::generate()); }},
    {"OneChangedByte",
     [](const fs::path& b) {
         std::fstream file(b / "Contents/Info.plist",
                           std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-2, std::ios::end);
         file.put(' ');
     }},
    {"AnExtraFile",
     [](const fs::path& b) { std::ofstream(b / "Contents/MacOS/helper") << "#!/bin/sh\n"; }},
    {"ALinkOutOfTheBundle",
     [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/Resources-link"); }},
};

// Printed by its name: the test list shows the parameter, and the bytes of its function
// would change from build to build.
void PrintTo(const RefusedRelease& row, std::ostream* out) { *out << row.name; }

class RefusedReleases : public SelfUpdate, public ::testing::WithParamInterface<RefusedRelease> {};

INSTANTIATE_TEST_SUITE_P(SelfUpdate, RefusedReleases, ::testing::ValuesIn(refusedReleases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RefusedReleases, LeaveARunningAndUntouched) {
    const auto before = DirectoryIdentity::at(app);
    publish(nextBundle(GetParam().change));
    const Outcome outcome = run(app);
    EXPECT_EQ(outcome.status, "failed");
    EXPECT_EQ(outcome.version, versionA);
    EXPECT_EQ(outcome.pid, outcome.firstPid);
    expectUntouched(before);
}

TEST_F(SelfUpdate, AFailedRelaunchPutsABack) {
    // B is whole and signed by the right key, but its program cannot start.
    const fs::path next = nextBundle([](const fs::path& b) {
        fs::permissions(b / "Contents/MacOS/TolvaneVarirodeMac", fs::perms(0644));
        BundleSignature::sign(b, SigningKey::readPEM(TOLVANE_SIGNING_KEY_PATH));
    });
    publish(next);
    const auto before = DirectoryIdentity::at(app);
    const Outcome outcome = run(app);
    EXPECT_EQ(outcome.status, "failed");
    EXPECT_EQ(outcome.version, versionA);
    // Swapped back: the same folder A started from, with nothing beside it.
    expectUntouched(before);
}

TEST_F(SelfUpdate, BadCatalogsAndArchivesAreRefused) {
    const Archive archive = publishArchive(nextBundle());
    struct Row {
        const char* what;
        std::function<void()> prepare;
        const char* status;
    };
    const std::vector<Row> rows = {
        {"a catalog over 32 KiB",
         [&] {
             publishCatalog(archive);
             platform.addFault(R"({"path":"/download/macos/latest.json","status":200,)"
                               R"("body":")" +
                               std::string(1024, ' ') + R"(","bodyRepeat":33})");
         },
         "noUpdate"},
        {"a redirect",
         [&] {
             publishCatalog(archive);
             platform.addFault(R"({"path":"/download/macos/latest.json","status":302,"body":"",)"
                               R"("headers":{"Location":")" +
                               platform.baseURL() + R"(/download/macos/latest.json"}})");
         },
         "noUpdate"},
        {"upper-case digest",
         [&] {
             publishCatalog(archive, TOLVANE_NEXT_VERSION,
                            [](JSONValue::Object& c) { c["sha256"] = std::string(64, 'A'); });
         },
         "noUpdate"},
        {"a pre-release", [&] { publishCatalog(archive, "9.0.0-beta"); }, "noUpdate"},
        {"an archive that lies about its digest",
         [&] {
             publishCatalog(archive, TOLVANE_NEXT_VERSION,
                            [](JSONValue::Object& c) { c["sha256"] = std::string(64, 'a'); });
         },
         "failed"},
        {"an archive that lies about its size",
         [&] {
             publishCatalog(archive, TOLVANE_NEXT_VERSION,
                            [&](JSONValue::Object& c) { c["bytes"] = archive.bytes - 1; });
         },
         "failed"},
        {"a version the bundle does not carry", [&] { publishCatalog(archive, "9.1.0"); },
         "failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(result);
        platform.clearFaults();
        const auto before = DirectoryIdentity::at(app);
        row.prepare();
        const Outcome outcome = run(app);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.version, versionA);
        expectUntouched(before);
    }
}

TEST_F(SelfUpdate, AnApplicationThatCannotReplaceItselfWhereItLies) {
    // Where the system runs a quarantined copy from: never replaceable.
    const fs::path translocated =
        sandbox / "AppTranslocation" / "3F2504E0-4F89-11D3-9A0C-0305E82C3301" / "d" / bundleName;
    copyBundle(TOLVANE_DEV_APP_BUNDLE, translocated);
    publish(nextBundle());
    const auto before = DirectoryIdentity::at(translocated);
    const Outcome outcome = run(translocated);
    EXPECT_EQ(outcome.status, "moveToApplications");
    EXPECT_EQ(DirectoryIdentity::at(translocated), before);
    EXPECT_EQ(versionOf(translocated), versionA);
    EXPECT_EQ(namesIn(translocated.parent_path()), std::vector<std::string>{bundleName});
}

}  // namespace
}  // namespace tolvane
