#include "TolvaneMacPlatform/Update/MacRecorderUpdateInstaller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Files/FileLock.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Update/AtomicUpdateBundleSwap.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Code = UpdateInstallError::Code;

const std::string appID = "com.example.recorder";

void writeBundle(const fs::path& bundle, const std::string& id, const std::string& version) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << id << "</string><key>CFBundleShortVersionString</key><string>" << version
        << "</string></dict></plist>";
}

std::string versionOf(const fs::path& bundle) {
    const auto strings = hostkit::readInfoPlistStrings(bundle.string());
    return strings ? strings->at("CFBundleShortVersionString") : "";
}

// Unpacks a bundle with the configured identifier and version.
struct FakeArtifact final : UpdateArtifactExtracting {
    std::string id = appID;
    std::string version = "1.3.0";
    mutable int calls = 0;
    fs::path extract(const RecorderRelease&, const UpdateSource&, const fs::path& staging,
                     std::stop_token) const override {
        ++calls;
        const fs::path bundle = staging / "Extracted" / "New.app";
        writeBundle(bundle, id, version);
        return bundle;
    }
};

struct FakeSignature final : UpdateBundleSignatureChecking {
    bool refuses = false;
    void verify(const fs::path&) const override {
        if (refuses) throw UpdateInstallError(Code::failed);
    }
};

// The real exchange, with refusals on demand.
struct Swapper final : UpdateBundleSwapping {
    std::optional<Code> preflightRefusal;
    std::optional<Code> swapRefusal;
    void preflight(const fs::path& app) const override {
        if (preflightRefusal) throw UpdateInstallError(*preflightRefusal);
        AtomicUpdateBundleSwap().preflight(app);
    }
    void swap(const fs::path& a, const fs::path& b) const override {
        if (swapRefusal) throw UpdateInstallError(*swapRefusal);
        AtomicUpdateBundleSwap().swap(a, b);
    }
};

struct FakeLauncher final : UpdateRelaunching {
    std::function<void(const fs::path&)> behaviour;  // none: the new instance runs
    mutable std::vector<std::string> arguments;
    void relaunch(const fs::path& app, const std::string&,
                  const std::vector<std::string>& args) const override {
        arguments = args;
        if (behaviour) behaviour(app);
    }
};

class Installer : public ::testing::Test {
protected:
    test::Sandbox sandbox;
    fs::path apps = sandbox / "Applications";
    fs::path app = apps / "Recorder.app";
    fs::path root = sandbox / "Updates";
    std::shared_ptr<FakeArtifact> artifact = std::make_shared<FakeArtifact>();
    std::shared_ptr<FakeSignature> signature = std::make_shared<FakeSignature>();
    std::shared_ptr<Swapper> swapper = std::make_shared<Swapper>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    const UpdateSource source = UpdateSource::production();

    void SetUp() override { writeBundle(app, appID, "1.2.0"); }

    std::unique_ptr<MacRecorderUpdateInstaller> installer(const std::string& version = "1.2.0",
                                                          std::string id = appID) {
        return std::make_unique<MacRecorderUpdateInstaller>(MacRecorderUpdateInstaller::Parts{
            app, id, version, root, artifact, signature, swapper, launcher, {"--relaunch-me"}});
    }

    static RecorderRelease release(const std::string& version = "1.3.0") {
        return {version, "https://varirode.tolvane.com/download/macos/bin/recorder.zip", 100,
                std::string(64, 'a')};
    }

    std::optional<Code> install(MacRecorderUpdateInstaller& target,
                                const RecorderRelease& offered = release(),
                                int* restarts = nullptr) {
        try {
            target.install(offered, source, [restarts] {
                if (restarts) ++*restarts;
            });
        } catch (const UpdateInstallError& error) {
            return error.code;
        }
        return std::nullopt;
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
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> names;
        for (const auto& name : namesIn(root)) {
            if (!name.ends_with(".lock")) names.push_back(name);
        }
        return names;
    }
    std::vector<std::string> copyFolders() const {
        std::vector<std::string> names;
        for (const auto& name : namesIn(apps)) {
            if (name.starts_with(".tolvane-update-")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(Installer, RefusesBeforeAnyFolderIsMade) {
    struct Row {
        const char* what;
        std::string runningVersion;
        RecorderRelease offered;
    };
    RecorderRelease elsewhere = release();
    elsewhere.url = "https://example.com/download/macos/bin/recorder.zip";
    const std::vector<Row> rows = {
        {"the same version", "1.3.0", release("1.3.0")},
        {"an older version", "1.4.0", release("1.3.0")},
        {"a pre-release", "1.2.0", release("1.3.0-rc.1")},
        {"an archive elsewhere", "1.2.0", elsewhere},
    };
    for (const auto& row : rows) {
        auto target = installer(row.runningVersion);
        EXPECT_EQ(install(*target, row.offered), Code::failed) << row.what;
    }
    fs::rename(app, apps / "Recorder");
    app = apps / "Recorder";
    EXPECT_EQ(install(*installer()), Code::failed) << "not a .app";
    EXPECT_EQ(artifact->calls, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Installer, CannotReplaceItselfWhereItLies) {
    swapper->preflightRefusal = Code::moveToApplications;
    EXPECT_EQ(install(*installer()), Code::moveToApplications);
    EXPECT_EQ(artifact->calls, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Installer, RefusesAnUpdateRootThatIsNotPrivate) {
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    EXPECT_EQ(install(*installer()), Code::failed);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms(0755)) << "not repaired";
    EXPECT_EQ(artifact->calls, 0);
}

TEST_F(Installer, RefusedBundlesLeaveNoFolderBehind) {
    struct Row {
        const char* what;
        std::function<void()> prepare;
        Code expected;
    };
    const std::vector<Row> rows = {
        {"another identifier", [&] { artifact->id = "com.example.other"; }, Code::failed},
        {"another version", [&] { artifact->version = "1.3.1"; }, Code::failed},
        {"signed by someone else", [&] { signature->refuses = true; }, Code::failed},
        {"an exchange refused where the application lies",
         [&] { swapper->swapRefusal = Code::moveToApplications; }, Code::moveToApplications},
        {"another process holds the update lock", [] {}, Code::failed},
    };
    for (const auto& row : rows) {
        artifact = std::make_shared<FakeArtifact>();
        signature = std::make_shared<FakeSignature>();
        swapper = std::make_shared<Swapper>();
        row.prepare();
        auto target = installer();
        const bool locked = std::string(row.what).starts_with("another process");
        if (locked) {
            fs::create_directories(root);
            fs::permissions(root, fs::perms(0700));
        }
        const auto held = locked ? hostkit::FileLock::tryAcquire(target->lockFile()) : std::nullopt;
        if (locked) {
            ASSERT_TRUE(held);
        }
        const auto before = DirectoryIdentity::at(app);
        EXPECT_EQ(install(*target), row.expected) << row.what;
        EXPECT_EQ(DirectoryIdentity::at(app), before) << row.what;
        EXPECT_EQ(versionOf(app), "1.2.0") << row.what;
        EXPECT_TRUE(stagingFolders().empty()) << row.what;
        EXPECT_TRUE(copyFolders().empty()) << row.what;
    }
}

TEST_F(Installer, InstallsAndTheNewVersionConfirmsItsFirstLaunch) {
    const auto old = DirectoryIdentity::at(app);
    int restarts = 0;
    auto running = installer();
    EXPECT_FALSE(running->acknowledgeFirstLaunch()) << "no update yet";
    ASSERT_EQ(install(*running, release(), &restarts), std::nullopt);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(launcher->arguments, std::vector<std::string>{"--relaunch-me"});
    EXPECT_EQ(versionOf(app), "1.3.0");
    ASSERT_EQ(copyFolders().size(), 1u);
    const fs::path copies = apps / copyFolders()[0];
    EXPECT_EQ(DirectoryIdentity::at(copies / "Recorder.app"), old)
        << "the backup is the old bundle";
    ASSERT_EQ(stagingFolders().size(), 1u);
    const fs::path stage = root / stagingFolders()[0];
    EXPECT_EQ(copies.filename().string(), ".tolvane-update-" + stage.filename().string());
    EXPECT_EQ(namesIn(stage), std::vector<std::string>{"activation.json"});

    // A process of the old version finds nothing to confirm.
    EXPECT_FALSE(running->acknowledgeFirstLaunch());
    EXPECT_TRUE(fs::exists(copies));

    auto relaunched = installer("1.3.0");
    EXPECT_TRUE(relaunched->acknowledgeFirstLaunch());
    EXPECT_TRUE(copyFolders().empty());
    EXPECT_EQ(namesIn(stage), (std::vector<std::string>{"activation.json", "first-launch"}));
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch()) << "only once";
}

TEST_F(Installer, AFailedRelaunchSwapsBack) {
    const auto old = DirectoryIdentity::at(app);
    launcher->behaviour = [](const fs::path&) { throw std::runtime_error("did not start"); };
    EXPECT_EQ(install(*installer()), Code::failed);
    EXPECT_EQ(DirectoryIdentity::at(app), old);
    EXPECT_EQ(versionOf(app), "1.2.0");
    EXPECT_TRUE(copyFolders().empty());
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(Installer, ARelaunchThatFailsAfterTheNewVersionConfirmedIsASuccess) {
    launcher->behaviour = [this](const fs::path&) {
        EXPECT_TRUE(installer("1.3.0")->acknowledgeFirstLaunch());
        throw std::runtime_error("the answer came too late");
    };
    EXPECT_EQ(install(*installer()), std::nullopt);
    EXPECT_EQ(versionOf(app), "1.3.0");
}

TEST_F(Installer, ABackupWithAStrangerBesideItIsNeverRemoved) {
    ASSERT_EQ(install(*installer()), std::nullopt);
    ASSERT_EQ(copyFolders().size(), 1u);
    const fs::path copies = apps / copyFolders()[0];
    std::ofstream(copies / "stranger") << "x";
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    EXPECT_TRUE(fs::exists(copies / "Recorder.app"));

    // Neither an upper-case name nor a lock file is taken for a staging folder.
    const fs::path stage = root / stagingFolders()[0];
    fs::remove(copies / "stranger");
    std::string upper = stage.filename().string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    fs::rename(stage, root / upper);
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    fs::rename(root / upper, stage);
    EXPECT_TRUE(installer("1.3.0")->acknowledgeFirstLaunch());
}

TEST(InstallerForBundle, OnlyTheDevBuildTakesAnUpdateRootFromOutside) {
    test::Sandbox sandbox;
    ::setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
    const fs::path given = sandbox / "harness" / ".." / "harness-root";
    struct Row {
        std::string_view bundleID;
        fs::path expected;
    };
    const std::vector<Row> rows = {
        {BuildMetadata::devBundleId, sandbox / "harness-root"},
        {BuildMetadata::releaseBundleId, sandbox / "data/Tolvane/Varirode/Updates"},
    };
    for (const auto& row : rows) {
        const fs::path bundle = sandbox / std::string(row.bundleID) / "Recorder.app";
        writeBundle(bundle, std::string(row.bundleID), "1.2.0");
        const auto installer = MacRecorderUpdateInstaller::forBundle(bundle, {}, given);
        EXPECT_EQ(installer->root(), row.expected) << row.bundleID;
        EXPECT_FALSE(fs::exists(installer->root())) << "nothing is created";
    }
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tolvane
