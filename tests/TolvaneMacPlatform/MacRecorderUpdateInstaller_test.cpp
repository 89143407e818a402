/*
 * Runs whole update installs on bundles in a sandbox and judges them mainly by what lies on disk
 * afterwards. An install unpacks into a staging folder under the update root, copies the bundle
 * into a folder beside the application, writes activation.json, exchanges the two bundles and
 * relaunches. The new version then confirms its first launch, which removes the backup; a relaunch
 * that fails before that swaps the bundles back. Fakes stand in for unpacking, signature check and
 * relaunch, while the exchange is real unless told to refuse. One test near the end uses the real
 * signature check and relaunch instead.
 */
#include "TolvaneMacPlatform/Update/MacRecorderUpdateInstaller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/FileLock.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Security/BundleSignature.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Update/AtomicUpdateBundleSwap.hpp"
#include "TolvaneMacPlatform/Update/LaunchServicesUpdateRelaunch.hpp"
#include "TolvaneMacPlatform/Update/RunningRecorderSignature.hpp"
#include "tests/support/DeepPropertyList.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Code = UpdateInstallError::Code;

const std::string appID = "com.example.recorder";

// Writes a bundle with just the two strings the installer compares. Both are put into the XML as
// they stand, so they must hold no markup characters. Calling it on an existing bundle replaces
// the Info.plist.
void writeBundle(const fs::path& bundle, const std::string& id, const std::string& version) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << id << "</string><key>CFBundleShortVersionString</key><string>" << version
        << "</string></dict></plist>";
}

// An unreadable Info.plist gives empty text, which then fails the comparison in the test; a
// readable one without the version makes `at` throw.
std::string versionOf(const fs::path& bundle) {
    const auto strings = hostkit::readInfoPlistStrings(bundle.string());
    return strings ? strings->at("CFBundleShortVersionString") : "";
}

// Unpacks a bundle with the configured identifier and version, which
// `finish` may change further.
struct FakeArtifact final : UpdateArtifactExtracting {
    std::string id = appID;
    std::string version = "1.3.0";
    std::function<void(const fs::path&)> finish;
    // Mutable because extract is const. A count of 0 proves that a refusal came before anything
    // was unpacked.
    mutable int calls = 0;
    fs::path extract(const RecorderRelease&, const UpdateSource&, const fs::path& staging,
                     std::stop_token) const override {
        ++calls;
        // The name differs from that of the installed bundle, so the installer has to use the
        // returned path and put the content in place as Recorder.app.
        const fs::path bundle = staging / "Extracted" / "New.app";
        writeBundle(bundle, id, version);
        // Runs once the bundle is complete, so a test can overwrite its Info.plist, add files or
        // set mode bits without any of it being undone.
        if (finish) finish(bundle);
        return bundle;
    }
};

// Every entry below `folder` (not following links): its kind, permission
// bits and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        // The status of the entry itself, not of what a link points to; otherwise a link would be
        // described as its target, and a dangling one as not found.
        const auto status = it->symlink_status();
        std::string described = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
        if (fs::is_symlink(status)) {
            described += "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            described += "file " + test::Sandbox::read(it->path());
        } else {
            described += "folder";
        }
        // Relative keys leave the folder's own location out of the comparison. The folder itself
        // has no entry, so a change of its own mode bits would not show.
        entries[fs::relative(it->path(), folder).string()] = described;
    }
    return entries;
}

// The argument is ignored: the answer depends on `refuses` alone, so no bundle needs a real
// signature.
struct FakeSignature final : UpdateBundleSignatureChecking {
    bool refuses = false;
    void verify(int) const override {
        if (refuses) throw UpdateInstallError(Code::failed);
    }
};

// The real exchange, with refusals on demand.
struct Swapper final : UpdateBundleSwapping {
    // The two refusals strike at different times: preflight before anything is unpacked, swap when
    // the copy already lies beside the application and has to be cleared away.
    std::optional<Code> preflightRefusal;
    std::optional<Code> swapRefusal;
    void preflight(const fs::path& app) const override {
        if (preflightRefusal) throw UpdateInstallError(*preflightRefusal);
        AtomicUpdateBundleSwap().preflight(app);
    }
    void swap(const fs::path& a, const fs::path& b,
              const DirectoryIdentity& expected) const override {
        // Thrown before the real exchange runs, so both folders are still where they were.
        if (swapRefusal) throw UpdateInstallError(*swapRefusal);
        AtomicUpdateBundleSwap().swap(a, b, expected);
    }
};

// Returning normally stands for a new instance that started, throwing for a relaunch that failed.
struct FakeLauncher final : UpdateRelaunching {
    std::function<void(const fs::path&)> behaviour;  // none: the new instance runs
    mutable std::vector<std::string> arguments;
    void relaunch(const fs::path& app, const std::string&,
                  const std::vector<std::string>& args) const override {
        // Noted before the behaviour runs, so the arguments are known even when it throws.
        arguments = args;
        if (behaviour) behaviour(app);
    }
};

// Holds the paths and fakes of one test. installer() reads these members when it is called, so a
// test that replaces a fake or changes the application path has to do so first.
class Installer : public ::testing::Test {
protected:
    // Has to stay the first member: the paths below are initialised from it in the order of
    // declaration.
    test::Sandbox sandbox;
    fs::path apps = sandbox / "Applications";
    fs::path app = apps / "Recorder.app";
    fs::path root = sandbox / "Updates";
    std::shared_ptr<FakeArtifact> artifact = std::make_shared<FakeArtifact>();
    std::shared_ptr<FakeSignature> signature = std::make_shared<FakeSignature>();
    std::shared_ptr<Swapper> swapper = std::make_shared<Swapper>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    const UpdateSource source = UpdateSource::production();
    std::function<void(const fs::path&)> beforeExchange;

    // Every test starts with 1.2.0 installed, against the 1.3.0 that release() offers by default.
    void SetUp() override { writeBundle(app, appID, "1.2.0"); }

    // The version is that of the running process, not of the bundle on disk. After an install, an
    // installer made with "1.3.0" plays the relaunched program, and one made with "1.2.0" the old
    // process that is still running.
    std::unique_ptr<MacRecorderUpdateInstaller> installer(const std::string& version = "1.2.0",
                                                          std::string id = appID) {
        return std::make_unique<MacRecorderUpdateInstaller>(
            MacRecorderUpdateInstaller::Parts{app,
                                              id,
                                              version,
                                              root,
                                              artifact,
                                              signature,
                                              swapper,
                                              launcher,
                                              {"--relaunch-me"},
                                              beforeExchange});
    }

    // FakeArtifact ignores the release, so size and digest need not match an archive. The address
    // does count: the same path on another host is refused.
    static RecorderRelease release(const std::string& version = "1.3.0") {
        return {version, "https://varirode.tolvane.com/download/macos/bin/recorder.zip", 100,
                std::string(64, 'a')};
    }

    // Turns the outcome into a value that can be compared: nullopt for success, otherwise the code
    // of the error. Other exception types pass through and fail the test, so the installer has to
    // translate them itself. `restarts` counts the calls of the restart callback and may be null.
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
        // A folder that was never made counts as empty; the directory iterator would throw on it.
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, and callers compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> names;
        for (const auto& name : namesIn(root)) {
            // The lock file shares the root with the staging folders but belongs to no single
            // install.
            if (!name.ends_with(".lock")) names.push_back(name);
        }
        return names;
    }
    std::vector<std::string> copyFolders() const {
        std::vector<std::string> names;
        for (const auto& name : namesIn(apps)) {
            // Copies lie beside the application, not under the update root, and are known by this
            // prefix followed by the id of their staging folder.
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
    // Only the host differs from the valid address, so the host alone causes the refusal.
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
    // The content stays the same and only the .app ending goes, so the refusal rests on the name.
    // `app` is changed as well, because the next installer() takes its path from there.
    fs::rename(app, apps / "Recorder");
    app = apps / "Recorder";
    EXPECT_EQ(install(*installer()), Code::failed) << "not a .app";
    // The count never goes down, so one look here covers all five attempts above.
    EXPECT_EQ(artifact->calls, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Installer, CannotReplaceItselfWhereItLies) {
    // This code has to reach the caller unchanged and not be folded into the general failure.
    swapper->preflightRefusal = Code::moveToApplications;
    EXPECT_EQ(install(*installer()), Code::moveToApplications);
    EXPECT_EQ(artifact->calls, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Installer, RefusesAnUpdateRootThatIsNotPrivate) {
    // The mode is set in a separate step because create_directories leaves it to the umask. With
    // 0755 others can read and enter the folder, and the installer refuses it instead of
    // tightening it.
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
    // The unpacked bundle has to match the offer exactly: 1.3.1 is newer than the running 1.2.0
    // and is still refused, because 1.3.0 was announced.
    const std::vector<Row> rows = {
        {"another identifier", [&] { artifact->id = "com.example.other"; }, Code::failed},
        {"another version", [&] { artifact->version = "1.3.1"; }, Code::failed},
        {"signed by someone else", [&] { signature->refuses = true; }, Code::failed},
        {"an exchange refused where the application lies",
         [&] { swapper->swapRefusal = Code::moveToApplications; }, Code::moveToApplications},
        {"another process holds the update lock", [] {}, Code::failed},
    };
    for (const auto& row : rows) {
        // Fresh fakes for each row; otherwise the refusal set by one row would still act in the
        // next and hide what that row tests.
        artifact = std::make_shared<FakeArtifact>();
        signature = std::make_shared<FakeSignature>();
        swapper = std::make_shared<Swapper>();
        // The lambdas reach the fakes through the fixture when they run, so they have to be called
        // after the replacement above and before installer() hands the fakes on.
        row.prepare();
        auto target = installer();
        // The row is recognised by its text, so rewording it would run the row without the lock.
        const bool locked = std::string(row.what).starts_with("another process");
        if (locked) {
            fs::create_directories(root);
            // Without 0700 the root itself would be refused, with the same code, and the lock
            // would go untested.
            fs::permissions(root, fs::perms(0700));
        }
        // Stays alive until the end of the iteration, so the lock is held during the whole
        // install.
        const auto held = locked ? hostkit::FileLock::tryAcquire(target->lockFile()) : std::nullopt;
        if (locked) {
            ASSERT_TRUE(held);
        }
        // Device and inode tell the original folder from an equal copy: an exchange that was
        // undone passes, a bundle that was written anew does not.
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
    // Asking early has to be harmless: the install that follows uses the same object and must
    // still succeed.
    EXPECT_FALSE(running->acknowledgeFirstLaunch()) << "no update yet";
    ASSERT_EQ(install(*running, release(), &restarts), std::nullopt);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(launcher->arguments, std::vector<std::string>{"--relaunch-me"});
    EXPECT_EQ(versionOf(app), "1.3.0");
    ASSERT_EQ(copyFolders().size(), 1u);
    const fs::path copies = apps / copyFolders()[0];
    // The exchange moves folders instead of copying them, so the folder that was the application
    // is now found, with its old identity, at the place of the copy.
    EXPECT_EQ(DirectoryIdentity::at(copies / "Recorder.app"), old)
        << "the backup is the old bundle";
    ASSERT_EQ(stagingFolders().size(), 1u);
    const fs::path stage = root / stagingFolders()[0];
    // Staging folder and copy folder share one id, which lets a later process find the backup that
    // belongs to a record.
    EXPECT_EQ(copies.filename().string(), ".tolvane-update-" + stage.filename().string());
    // The unpacked release is already gone; only the record stays, for the new version to read.
    EXPECT_EQ(namesIn(stage), std::vector<std::string>{"activation.json"});

    // A process of the old version finds nothing to confirm.
    EXPECT_FALSE(running->acknowledgeFirstLaunch());
    EXPECT_TRUE(fs::exists(copies));

    auto relaunched = installer("1.3.0");
    EXPECT_TRUE(relaunched->acknowledgeFirstLaunch());
    EXPECT_TRUE(copyFolders().empty());
    // Confirming removes the backup but not the staging folder, which keeps the record and gains a
    // marker.
    EXPECT_EQ(namesIn(stage), (std::vector<std::string>{"activation.json", "first-launch"}));
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch()) << "only once";
}

// The launcher runs after the exchange, so the original identity at `app` shows that the bundles
// were swapped a second time. Unlike a successful install, this one leaves no record behind
// either.
TEST_F(Installer, AFailedRelaunchSwapsBack) {
    const auto old = DirectoryIdentity::at(app);
    // Not an UpdateInstallError, so the test also needs the installer to turn foreign exceptions
    // into its own error.
    launcher->behaviour = [](const fs::path&) { throw std::runtime_error("did not start"); };
    EXPECT_EQ(install(*installer()), Code::failed);
    EXPECT_EQ(DirectoryIdentity::at(app), old);
    EXPECT_EQ(versionOf(app), "1.2.0");
    EXPECT_TRUE(copyFolders().empty());
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(Installer, ARelaunchThatFailsAfterTheNewVersionConfirmedIsASuccess) {
    // The new version confirms while install() is still waiting for the launcher, so confirming
    // must not wait for anything install() holds until it returns. A confirmation outweighs the
    // later error: swapping back would replace a version that has already started.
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
    // The copy folder should hold the old bundle and nothing else. With an unknown entry in it,
    // confirming refuses and leaves the backup where it is.
    std::ofstream(copies / "stranger") << "x";
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    // Asked twice, because a first refusal must not make the second attempt go ahead.
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    EXPECT_TRUE(fs::exists(copies / "Recorder.app"));

    // Neither an upper-case name nor a lock file is taken for a staging folder.
    const fs::path stage = root / stagingFolders()[0];
    // With the stranger gone, the folder name is the only thing left that can stop the
    // confirmation.
    fs::remove(copies / "stranger");
    std::string upper = stage.filename().string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    fs::rename(stage, root / upper);
    EXPECT_FALSE(installer("1.3.0")->acknowledgeFirstLaunch());
    fs::rename(root / upper, stage);
    // Succeeds once the name is restored, so none of the refusals above used up the record.
    EXPECT_TRUE(installer("1.3.0")->acknowledgeFirstLaunch());
}

// libplist overflowed the install thread's stack on this Info.plist, read
// before the signature was checked; each crash left the unpacked release in
// the update root.
TEST_F(Installer, ADeeplyNestedInfoPlistIsRefusedAndLeavesNothing) {
    // With the signature refused the install would fail in any case; the accepted round shows that
    // the Info.plist alone is enough for a refusal.
    for (const bool signed_ : {false, true}) {
        SCOPED_TRACE(signed_ ? "signature accepted" : "signature refused");
        // The list carries the expected identifier and version, so neither of them can be the
        // reason for the refusal.
        artifact->finish = [](const fs::path& bundle) {
            std::ofstream(bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc)
                << test::deepBinaryPropertyList(110'000, {{"CFBundleIdentifier", appID},
                                                          {"CFBundleShortVersionString", "1.3.0"}});
        };
        signature->refuses = !signed_;
        const auto before = snapshot(app);
        EXPECT_EQ(install(*installer()), Code::failed);
        EXPECT_EQ(snapshot(app), before);
        EXPECT_TRUE(stagingFolders().empty());
        EXPECT_TRUE(copyFolders().empty());
    }
}

// Builds by hand what an install leaves at four points of its course, then lets the next start
// tidy up. Three of the leftovers have no living owner and have to go; the fourth is still locked
// and has to stay complete.
TEST_F(Installer, TheNextStartSweepsWhatInstallsThatDiedLeftBehind) {
    // makeDirectory answers 0 on success. The mode has to be 0700, as a root open to others is
    // refused.
    ASSERT_EQ(PrivatePlaces::makeDirectory(root, 0700), 0);
    const auto stage = [&](const std::string& id) {
        const fs::path folder = root / id;
        EXPECT_EQ(PrivatePlaces::makeDirectory(folder, 0700), 0);
        writeBundle(folder / "Extracted/New.app", appID, "1.3.0");
        return folder;
    };
    // Returns the bundle inside the copy folder, not the folder, because the record needs the
    // identity of the bundle.
    const auto copyOf = [&](const std::string& id) {
        const fs::path copies = apps / (".tolvane-update-" + id);
        EXPECT_EQ(PrivatePlaces::makeDirectory(copies, 0700), 0);
        writeBundle(copies / "Recorder.app", appID, "1.3.0");
        return copies / "Recorder.app";
    };
    // The form in which the record names a folder. The optional is read unchecked, so the folder
    // has to exist.
    const auto identity = [](const fs::path& folder) {
        const auto found = *DirectoryIdentity::at(folder);
        return "{\"device\":" + std::to_string(found.device) +
               ",\"inode\":" + std::to_string(found.inode) + "}";
    };
    // Killed while unpacking, and while copying.
    stage(UUID::random().string());
    const std::string copying = UUID::random().string();
    stage(copying);
    copyOf(copying);
    // Killed after writing its record, before the exchange.
    const std::string recorded = UUID::random().string();
    const fs::path recordedStage = stage(recorded);
    // "previous" is the bundle still at the destination and "installed" the copy still beside it,
    // which is how things stand before an exchange. copyOf makes that copy while the line is being
    // written.
    std::ofstream(recordedStage / "activation.json")
        << "{\"destination\":\"" << app.string()
        << "\",\"version\":\"1.3.0\",\"previous\":" << identity(app)
        << ",\"installed\":" << identity(copyOf(recorded)) << "}";
    // Still running: it holds its staging folder.
    const std::string running = UUID::random().string();
    const fs::path runningStage = stage(running);
    // Has to live until the end of the test: closing the descriptor would drop the lock and make
    // the folder look abandoned.
    const FileDescriptor held = PosixFiles::openDirectory(runningStage);
    ASSERT_TRUE(PosixFiles::tryLockExclusive(held.get()));

    const auto before = snapshot(app);
    // The sweep is part of this call, even though the answer is false because there is nothing to
    // confirm.
    EXPECT_FALSE(installer()->acknowledgeFirstLaunch());
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{running});
    EXPECT_TRUE(fs::exists(runningStage / "Extracted/New.app/Contents/Info.plist"));
    EXPECT_TRUE(copyFolders().empty());
    EXPECT_EQ(snapshot(app), before);
}

// The unpacked release may carry set-user-ID, set-group-ID and sticky bits;
// the installed copy keeps none of them.
TEST_F(Installer, TheCopyKeepsNoSpecialModeBits) {
    // The bits are set after the content is written, since writing to a file may clear them. 04755
    // is set-user-ID, 03755 set-group-ID plus sticky, and 02644 set-group-ID.
    artifact->finish = [](const fs::path& bundle) {
        std::ofstream(bundle / "Contents/MacOS/Recorder") << "#!/bin/sh\n";
        fs::permissions(bundle / "Contents/MacOS/Recorder", fs::perms(04755));
        fs::permissions(bundle / "Contents/MacOS", fs::perms(03755));
        fs::permissions(bundle / "Contents/Info.plist", fs::perms(02644));
    };
    ASSERT_EQ(install(*installer()), std::nullopt);
    // Just the lower nine bits survive: 04755 and 03755 both become 0755, and 02644 becomes 0644.
    EXPECT_EQ(fs::status(app / "Contents/MacOS/Recorder").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(app / "Contents/MacOS").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(app / "Contents/Info.plist").permissions(), fs::perms(0644));
}

// A bundle the real relaunch would start: its program is a copy of touch,
// which leaves the file it is given, so a start is seen afterwards.
void makeLaunchable(const fs::path& bundle, const std::string& version,
                    const hostkit::SigningKey& key) {
    // The bundle has to exist already, as writeBundle leaves it. The new list adds
    // CFBundleExecutable, which names the program to start.
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << appID << "</string><key>CFBundleShortVersionString</key><string>" << version
        << "</string><key>CFBundleExecutable</key><string>Recorder</string></dict></plist>";
    fs::copy_file("/usr/bin/touch", bundle / "Contents/MacOS/Recorder",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents/MacOS/Recorder", fs::perms(0755));
    // Signing comes last: a change to the list or the program after it would break the signature.
    hostkit::BundleSignature::sign(bundle, key);
}

// Between the last check of the copy and the exchange, the copy is changed
// as another program of the user could: the exchange refuses a folder it did
// not check, and the relaunch refuses a bundle whose signature no longer
// verifies; either way nothing starts and the installed bundle stays as it
// was.
TEST_F(Installer, WhatIsExchangedIsWhatWasChecked) {
    // One key signs both the installed bundle and the update, so the unpacked release passes the
    // real check and the install gets as far as the change.
    const hostkit::SigningKey key = hostkit::SigningKey::generate();
    makeLaunchable(app, "1.2.0", key);
    artifact->finish = [&](const fs::path& bundle) { makeLaunchable(bundle, "1.3.0", key); };
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const fs::path moved = sandbox / "moved.app";
    const fs::path started = sandbox / "started";
    // An added file leaves the folder's device and inode as they were, so only the signature can
    // reveal it, after the exchange. The other two rows put a different file system object at the
    // same path, which the identity shows before the exchange.
    const std::vector<Row> rows = {
        {"a file added",
         [](const fs::path& copy) { std::ofstream(copy / "Contents/helper") << "#!/bin/sh\n"; }},
        {"the copy replaced by a link to it",
         [&](const fs::path& copy) {
             fs::rename(copy, moved);
             fs::create_symlink(moved, copy);
         }},
        {"the copy replaced by another folder",
         [&](const fs::path& copy) {
             fs::rename(copy, moved);
             fs::copy(moved, copy, fs::copy_options::recursive);
             std::ofstream(copy / "Contents/helper") << "#!/bin/sh\n";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder moved away by the previous row would otherwise make the next rename fail.
        fs::remove_all(moved);
        // The installer and the launcher share this check, so the bundle is judged by the same
        // rule before the exchange and again before the start.
        const auto checks = std::make_shared<RunningRecorderSignature>(app);
        int changes = 0;
        // Built here and not with installer(), because it needs the real check, the real launcher
        // and a hook of its own. The path in `started` is the argument that touch would receive.
        MacRecorderUpdateInstaller target(MacRecorderUpdateInstaller::Parts{
            app,
            appID,
            "1.2.0",
            root,
            artifact,
            checks,
            swapper,
            std::make_shared<LaunchServicesUpdateRelaunch>(checks),
            {started.string()},
            [&](const fs::path& copy) {
                ++changes;
                row.change(copy);
            }});
        const auto before = snapshot(app);
        const auto identity = DirectoryIdentity::at(app);
        EXPECT_EQ(install(target), Code::failed);
        // Proves that the hook ran. Without it, a refusal at an earlier step would satisfy the
        // remaining checks.
        EXPECT_EQ(changes, 1);
        EXPECT_FALSE(fs::exists(started)) << "the changed bundle was started";
        ASSERT_EQ(DirectoryIdentity::at(app), identity);
        EXPECT_EQ(snapshot(app), before);
        // The installed bundle has to verify still, even after being exchanged and brought back.
        EXPECT_NO_THROW(hostkit::BundleSignature::verify(app));
        EXPECT_TRUE(stagingFolders().empty());
        EXPECT_TRUE(copyFolders().empty());
    }
}

TEST(InstallerForBundle, OnlyTheDevBuildTakesAnUpdateRootFromOutside) {
    // XDG_DATA_HOME is set for the whole process; the end of the test unsets it so that later
    // tests do not see this sandbox.
    test::Sandbox sandbox;
    ::setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
    // Paths compare by their text, so the root has to come out normalised: harness/../harness-root
    // becomes harness-root, although no folder named harness exists.
    const fs::path given = sandbox / "harness" / ".." / "harness-root";
    struct Row {
        std::string_view bundleID;
        fs::path expected;
    };
    // Both rows pass the same `given` path. The release identifier ignores it and takes the folder
    // below XDG_DATA_HOME.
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
