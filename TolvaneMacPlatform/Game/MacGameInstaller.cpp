/*
 * Installs, launches, quits and removes private copies of the game. prepare downloads and unpacks
 * a package into a staging folder, fingerprints the files that matter for launching and publishes
 * the folder; prepareWithRetries repeats that with fresh links. launch checks the copy before
 * opening it and checks the started process and its files again afterwards, stopping the process
 * on a mismatch. The PreparedGame carries the phase that launch and release share, so a release
 * requested during a launch is put off and completed by the failing launch.
 */
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Log/Log.hpp"
#include "HostKit/Paths/StandardPaths.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Game/GameDownloadRetryPolicy.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/ZipArchive.hpp"

namespace tolvane {

namespace {

constexpr double pollInterval = 0.1;  // seconds between looks at a quitting game
constexpr double forceGrace = 2;      // seconds granted after a forced quit
// Seconds between looks at a deferred release in releaseAndWait.
constexpr double releasePoll = 0.02;

// The variable becomes -1 before the close, so a second call cannot close a number that the system
// has since given to another file.
void closeIfOpen(int& fd) { FileDescriptor(std::exchange(fd, -1)).reset(); }

// Owns one descriptor for a scope. It cannot be copied, as two owners would close the same number
// twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { closeIfOpen(fd); }
};

std::optional<std::string> realPath(const std::filesystem::path& path) {
    return PosixFiles::realPath(path);
}

// Device and inode name the file itself, not its path: a rename keeps the pair, while another file
// put under the same name has a different one.
GameStore::FileIdentity identityOf(const FileStatus& info) { return {info.device, info.inode}; }

// The status of `fd`, or nullopt when it cannot be read.
std::optional<FileStatus> statusOf(int fd) {
    try {
        return PosixFiles::status(fd);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Empty pieces vanish: "Contents//MacOS/" gives "Contents" and "MacOS", and an empty path gives no
// pieces, which callers must handle before using back().
std::vector<std::string> splitDroppingEmpty(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        std::string piece =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// The caller owns the returned descriptor and has to close it.
int openGameFolder(const PreparedGame& game) {
    return GameFiles::openDirectory(game.staging->directory(), "game", false).release();
}

// A wait nobody cancels; the polls below count their time in seconds.
void pause(Sleeper& sleeper, double seconds) {
    sleeper.sleep(std::chrono::milliseconds(std::llround(seconds * 1000)), {});
}

}  // namespace

// What was checked just before opening. Both descriptors stay open on purpose: a file system does
// not reuse the inode of an open file, so an equal device and inode after the launch really means
// the same file.
struct MacGameInstaller::LaunchCheck {
    std::filesystem::path url;
    int executableFD = -1;
    GameStore::FileIdentity executable;
    int bundleFD = -1;
    GameStore::FileIdentity bundle;

    LaunchCheck() = default;
    LaunchCheck(const LaunchCheck&) = delete;
    LaunchCheck& operator=(const LaunchCheck&) = delete;
    // The source is left with -1 in both descriptors, so its destructor closes nothing that now
    // belongs to this object.
    LaunchCheck(LaunchCheck&& other) noexcept
        : url(std::move(other.url)),
          executableFD(std::exchange(other.executableFD, -1)),
          executable(other.executable),
          bundleFD(std::exchange(other.bundleFD, -1)),
          bundle(other.bundle) {}
    ~LaunchCheck() {
        closeIfOpen(executableFD);
        closeIfOpen(bundleFD);
    }
};

// Only the free-space query and the sleeper have defaults. The store, the downloader and the
// launcher are used without a check and must be supplied.
MacGameInstaller::MacGameInstaller(Parts parts)
    : store(std::move(parts.store)),
      policy(parts.policy),
      downloader(std::move(parts.downloader)),
      launcher(std::move(parts.launcher)),
      host(parts.host),
      freeSpace(parts.freeSpace ? std::move(parts.freeSpace)
                                : std::function<std::optional<std::int64_t>()>(freeBytes)),
      terminateGraceSeconds(parts.terminateGraceSeconds),
      sleeper(parts.sleeper ? std::move(parts.sleeper) : std::make_shared<RealSleeper>()) {}

namespace {
MacGameInstaller::Parts productionParts(const std::optional<std::string>& bundleId,
                                        std::shared_ptr<GameStore> store,
                                        std::shared_ptr<GameLaunching> launcher) {
    // The same policy goes to the installer and the downloader, so the check in prepare and the
    // one before the transfer apply the same rules.
    const DownloadUrlPolicy policy{BuildMetadata::isDev(bundleId), false, std::nullopt};
    MacGameInstaller::Parts parts;
    parts.store = store ? std::move(store) : std::make_shared<GameStore>(std::nullopt, bundleId);
    parts.policy = policy;
    parts.downloader = std::make_shared<MacGameDownloader>(policy, 60);
    parts.launcher = std::move(launcher);
    return parts;
}
}  // namespace

MacGameInstaller::MacGameInstaller(std::optional<std::string> bundleId,
                                   std::shared_ptr<GameStore> store,
                                   std::shared_ptr<GameLaunching> launcher)
    : MacGameInstaller(productionParts(bundleId, std::move(store), std::move(launcher))) {}

std::optional<std::int64_t> MacGameInstaller::freeBytes() {
    // Measured where application support lives. No answer means unknown, which prepare does not
    // treat as a full disk.
    const auto bytes = PosixFiles::availableBytes(StandardPaths::applicationSupport());
    if (!bytes) return std::nullopt;
    // The count is unsigned; capping it at INT64_MAX keeps a huge value from turning negative in
    // the cast.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX));
}

std::int64_t MacGameInstaller::requiredFreeBytes(const MacGamePackage& package) {
    // The archive and the unpacked files are on disk together until prepare deletes the archive,
    // so both sizes count: 400 MB packed and 900 MB unpacked need 1300 MB plus the spare. prepare
    // bounds both sizes before it calls this.
    return package.bytes + package.unpackedBytes + spareBytes;
}

MacGameInstaller::Delay MacGameInstaller::delayWith(Sleeper& sleeper, std::stop_token stop) {
    // The sleeper is captured by reference and must outlive the returned function. A wait of 1.5
    // becomes 1500 ms, and an interrupted sleep turns into a CancellationError.
    return [&sleeper, stop](double seconds) {
        const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
        if (!sleeper.sleep(duration, stop)) throw CancellationError{};
    };
}

GameStore::SweepResult MacGameInstaller::sweepStale() { return store->sweepStale(); }

// Each pass of the loop either makes an attempt or fetches a new descriptor for the next one. A
// failure of either kind uses up one retry, waits and goes back to the refresh, so a failed link
// is not tried again unless the refresh returns it. With a limit of two retries there are at most
// three attempts.
std::shared_ptr<PreparedGame> MacGameInstaller::prepareWithRetries(
    const MacGamePackage& package, const Refresh& refresh, const Progress& progress,
    const OnRetry& onRetry, const Delay& delay, std::stop_token stop) {
    int retries = 0;
    std::optional<MacGamePackage> current = package;
    bool needAttempt = true;
    while (true) {
        std::exception_ptr failure;
        try {
            if (needAttempt) return prepare(*current, progress, stop);
            needAttempt = true;
            current = refresh();
            // A refresh without a descriptor ends the work quietly: the caller gets a null
            // pointer, not an exception.
            if (!current) return nullptr;
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        // Decide on the failure of an attempt or of a refresh.
        try {
            // Rethrown to sort it by type: a cancellation leaves at once and is not counted or
            // retried.
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // Every other failure is decided below.
        }
        // A transfer cut short by a stop may surface as some other error; the caller still gets a
        // cancellation.
        if (stop.stop_requested()) throw CancellationError{};
        // With the retries used up, or a failure that waiting cannot cure, the caller receives the
        // original exception.
        if (retries == GameDownloadRetryPolicy::autoRetries ||
            !GameDownloadRetryPolicy::isTransient(failure)) {
            std::rethrow_exception(failure);
        }
        std::optional<std::int64_t> retryAfter;
        try {
            std::rethrow_exception(failure);
        } catch (const GameError& error) {
            retryAfter = error.retryAfterSeconds;
        } catch (...) {
            // Only a GameError carries a Retry-After.
        }
        const double wait = GameDownloadRetryPolicy::waitFor(retryAfter);
        if (onRetry) {
            // Retries are numbered from 1 for the notice, which goes out before the wait so that
            // the host can show it.
            onRetry(GameRetryNotice{retries + 1, GameDownloadRetryPolicy::autoRetries, wait,
                                    GameDownloadRetryPolicy::isLinkExpired(failure)});
        }
        delay(wait);
        ++retries;
        needAttempt = false;  // ask for a fresh link first
    }
}

// Turns a package description into a published, fingerprinted copy. The checks up to createStaging
// leave nothing on disk; a failure after it goes through the outer catch, which deletes the
// staging folder.
std::shared_ptr<PreparedGame> MacGameInstaller::prepare(const MacGamePackage& package,
                                                        const Progress& progress,
                                                        std::stop_token stop) {
    const GameError invalid(GameErrorCode::invalidPackage,
                            "the game package description is not valid");
    if (!policy.validate(package.downloadURL.absoluteString())) throw invalid;
    if (!Hex::isLowerHex64(package.sha256)) throw invalid;
    if (!MacGamePackage::isBundlePath(package.executable)) throw invalid;
    if (package.bytes < 1 || package.bytes > MacGamePackage::maxBytes ||
        package.unpackedBytes < 1 || package.unpackedBytes > MacGamePackage::maxUnpackedBytes) {
        throw invalid;
    }
    // An unknown amount of free space lets the installation go on; only a known shortage stops it.
    if (const auto free = freeSpace ? freeSpace() : std::nullopt;
        free && *free < requiredFreeBytes(package)) {
        throw GameError(GameErrorCode::diskSpace, "there is not enough free disk space");
    }
    throwIfCancelled(stop);

    std::shared_ptr<GameStore::Staging> staging = store->createStaging();
    int archive = -1;
    try {
        // One descriptor, open for reading and writing, serves the download and the unpacking. The
        // bytes that were verified are thus the bytes unpacked, even if the name download.zip came
        // to point elsewhere.
        archive = GameFiles::mappingErrors(GameErrorCode::unsafePath, [&] {
                      return PosixFiles::createFileAt(staging->directory(), "download.zip", 0600,
                                                      PosixFiles::Access::readWrite);
                  }).release();
        downloader->download(package, archive, progress, stop);
        throwIfCancelled(stop);

        // Unpacking blocks this thread; a cancel is seen by the extractor before each entry.
        const ZipLimits limits{package.executable,
                               static_cast<std::uint64_t>(package.unpackedBytes)};
        // The plan comes from the central directory, and the local headers are read against it
        // before any entry is extracted.
        ZipPlan plan = ZipArchive::readCentralDirectory(archive, limits);
        ZipArchive::readLocalHeaders(archive, plan);
        int gameFD = GameFiles::openDirectory(staging->directory(), "game", true).release();
        BundleIdentity identity;
        std::vector<GuardedFile> guarded;
        try {
            const ExtractionSummary summary = SafeZipExtractor::extract(
                archive, plan, limits, gameFD, [&stop] { return stop.stop_requested(); });
            // Inspects what is now on disk, not what the archive announced.
            identity = GameBundle::inspect(gameFD, package.executable, host);
            std::set<std::string> paths;
            for (const GuardedFile& file : summary.guarded) paths.insert(file.relativePath);
            // Later checks compare only the guarded files. Without the Info.plist and the main
            // executable among them, a change to either could slip past verifyGuardedFiles.
            if (!paths.count("Contents/Info.plist") ||
                !paths.count(identity.executableRelativePath)) {
                throw GameError(GameErrorCode::archiveInvalid,
                                "the files that launch the application were not fingerprinted");
            }
            guarded = summary.guarded;
        } catch (...) {
            // gameFD is a plain number in this scope, so the error path has to close it before
            // passing the error on.
            closeIfOpen(gameFD);
            throw;
        }
        closeIfOpen(gameFD);
        throwIfCancelled(stop);

        GameFiles::mappingErrors(GameErrorCode::unsafePath, [&] {
            // The archive goes before the copy is published. A false result means the name had
            // already vanished, which is reported as an error because this method created it.
            if (!PosixFiles::removeFileAt(staging->directory(), "download.zip")) {
                throw std::system_error(ENOENT, std::generic_category(), "unlinkat");
            }
        });
        store->publish(*staging);
        // The PreparedGame shares the staging object, whose directory descriptor and identity
        // later checks and the deletion rely on.
        auto prepared =
            std::make_shared<PreparedGame>(staging->id, package.sha256, identity, guarded, staging);
        closeIfOpen(archive);
        return prepared;
    } catch (...) {
        closeIfOpen(archive);
        try {
            store->deleteCopy(staging->id, true, staging->identity);
        } catch (...) {
            // A failed clean-up is only logged, so that the rethrow below still delivers the error
            // that stopped the installation.
            hostkit::Log::failure("game", "a game copy could not be deleted after a failed install",
                                  std::current_exception());
        }
        throw;
    }
}

// Symbolic links are resolved because verifyLaunched and quitProcess compare this text with
// resolved bundle paths.
std::string MacGameInstaller::folderRealPath(const PreparedGame& game) const {
    const auto resolved = realPath(store->rootPath() / game.id);
    if (!resolved) throw GameError(GameErrorCode::unsafePath, "the game folder is gone");
    return *resolved;
}

// Hashes each guarded file again and compares it with the record from unpacking. Folders are
// opened from descriptors instead of full paths, so renaming a parent folder cannot redirect the
// check. gameFD stays the caller's.
void MacGameInstaller::verifyGuardedFiles(const PreparedGame& game, int gameFD) const {
    const Descriptor bundle(GameBundle::openDirectory(gameFD, game.appSegments()));
    for (const GuardedFile& file : game.guarded) {
        std::vector<std::string> pieces = splitDroppingEmpty(file.relativePath);
        if (pieces.empty()) throw GameError(GameErrorCode::unsafePath, "a launch file is missing");
        const std::string last = pieces.back();
        pieces.pop_back();
        // For "Contents/MacOS/Play" the folder opened is Contents/MacOS inside the bundle, and the
        // file fingerprinted in it is Play.
        const Descriptor folder(GameBundle::openDirectory(bundle.fd, pieces));
        const GameBundle::Fingerprint now = GameBundle::fingerprint(folder.fd, last);
        if (now.size != file.size || now.sha256 != file.sha256) {
            throw GameError(GameErrorCode::unsafePath, "a file changed after it was checked");
        }
    }
}

// Ties the open staging folder to its name, inspects the bundle again, hashes the guarded files,
// and then records which bundle and executable were approved. The order matters: the identities
// are taken last, from a copy that has just passed.
MacGameInstaller::LaunchCheck MacGameInstaller::verifyBeforeLaunch(const PreparedGame& game) const {
    const auto folder = statusOf(game.staging->directory());
    if (!folder) throw GameError(GameErrorCode::unsafePath, "the game folder is gone");
    store->withRoot([&](int root) {
        std::optional<FileStatus> named;
        try {
            named = PosixFiles::statusAt(root, game.id);
        } catch (const std::system_error&) {
        }
        // The launch goes by path while the checks use the descriptor, so both must lead to the
        // same folder. A missing name and a different folder are refused alike.
        if (!named || !named->isDirectory() || identityOf(*named) != identityOf(*folder)) {
            throw GameError(GameErrorCode::unsafePath, "the game folder was replaced");
        }
        return 0;
    });
    const Descriptor gameFD(openGameFolder(game));
    if (GameBundle::inspect(gameFD.fd, game.appName, host) != game.identity) {
        throw GameError(GameErrorCode::unsafePath, "the application changed after it was checked");
    }
    verifyGuardedFiles(game, gameFD.fd);

    LaunchCheck check;
    check.url = store->rootPath() / game.id / "game" / game.appName;
    check.bundleFD = GameBundle::openDirectory(gameFD.fd, game.appSegments());
    std::vector<std::string> pieces = splitDroppingEmpty(game.identity.executableRelativePath);
    const std::string last = pieces.empty() ? std::string() : pieces.back();
    if (!pieces.empty()) pieces.pop_back();
    const Descriptor executableFolder(GameBundle::openDirectory(check.bundleFD, pieces));
    try {
        // With an empty path, or a file that cannot be opened, the descriptor stays -1 and the
        // check below reports a missing launch file.
        if (!last.empty()) {
            check.executableFD =
                PosixFiles::openExistingAt(executableFolder.fd, last, PosixFiles::Access::read)
                    .release();
        }
    } catch (const std::system_error&) {
    }
    const auto executable = check.executableFD < 0 ? std::nullopt : statusOf(check.executableFD);
    const auto bundle = statusOf(check.bundleFD);
    if (!executable || !bundle) {
        throw GameError(GameErrorCode::unsafePath, "a launch file is missing");
    }
    check.executable = identityOf(*executable);
    check.bundle = identityOf(*bundle);
    return check;
}

// Returns the given entry when its bundle identifier and both resolved paths match the copy
// exactly, and none otherwise. With the folder /g/7 and the name Play.app, the bundle has to be
// /g/7/game/Play.app. The folder must already be resolved.
std::optional<RunningGameInfo> MacGameInstaller::verifyLaunched(
    const std::optional<RunningGameInfo>& info, const PreparedGame& game,
    const std::string& folder) {
    if (!info || info->bundleId != game.bundleId || !info->bundleURL || !info->executableURL)
        return std::nullopt;
    const auto bundle = realPath(*info->bundleURL);
    const auto executable = realPath(*info->executableURL);
    if (!bundle || !executable) return std::nullopt;
    const std::string expectedBundle = folder + "/game/" + game.appName;
    if (*bundle != expectedBundle ||
        *executable != expectedBundle + "/" + game.identity.executableRelativePath) {
        return std::nullopt;
    }
    return info;
}

// Closes the gap between the check and the opening: the paths must still lead to the recorded
// files, and the guarded files must still have the same content.
void MacGameInstaller::verifyLaunchedFiles(const RunningGameInfo& opened, const PreparedGame& game,
                                           const LaunchCheck& check) const {
    const auto bundle = opened.bundleURL ? realPath(*opened.bundleURL) : std::nullopt;
    const auto executable = opened.executableURL ? realPath(*opened.executableURL) : std::nullopt;
    if (!bundle || !executable) {
        throw GameError(GameErrorCode::launchFailed,
                        "the application that opened is not the downloaded copy");
    }
    const auto identityAt = [](const std::string& path) -> std::optional<GameStore::FileIdentity> {
        try {
            if (const auto info = PosixFiles::status(std::filesystem::path(path))) {
                return identityOf(*info);
            }
        } catch (const std::system_error&) {
        }
        return std::nullopt;
    };
    // A path without a readable status gives no identity, which differs from a recorded one and so
    // counts as changed.
    if (identityAt(*bundle) != check.bundle || identityAt(*executable) != check.executable) {
        throw GameError(GameErrorCode::unsafePath, "the application changed while it was opening");
    }
    const Descriptor gameFD(openGameFolder(game));
    verifyGuardedFiles(game, gameFD.fd);
}

namespace {

// Asks the process to quit, forces it after `grace` seconds and waits up to 2 s more. A listed
// application counts only with the pid and, unless `folder` is empty, a bundle inside `folder`.
void quitProcess(GameLaunching& launcher, const std::string& bundleId, std::int32_t pid,
                 const std::string& folder, double grace, Sleeper& sleeper) {
    // The trailing slash keeps /g/7 from matching /g/71. An empty folder gives "/", which fits
    // every absolute path.
    const std::string prefix = folder + "/";
    const auto listed = [&] {
        for (const RunningGameInfo& info : launcher.runningApplications(bundleId)) {
            if (info.pid != pid || !info.bundleURL) continue;
            const auto resolved = realPath(*info.bundleURL);
            if (resolved && resolved->rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    // A process that does not match, or has already ended, is not signalled.
    if (!listed()) return;
    launcher.terminate(pid);
    double waited = 0;
    while (listed()) {
        // Only the pauses are counted, so slow listings stretch the real time. A grace of 0 leads
        // to the forced quit without a pause.
        if (waited >= grace) break;
        pause(sleeper, pollInterval);
        waited += pollInterval;
    }
    // Looked up once more, so a process that ended at the last moment is not sent the forced quit.
    if (!listed()) return;
    launcher.forceTerminate(pid);
    waited = 0;
    // About 20 looks at most. The function then returns even if the process is still listed, and
    // the caller is not told.
    while (listed() && waited < forceGrace) {
        pause(sleeper, pollInterval);
        waited += pollInterval;
    }
}

}  // namespace

void MacGameInstaller::quit(const RunningGame& running, const PreparedGame& game) {
    std::string folder;
    try {
        folder = folderRealPath(game);
    } catch (...) {
        // Without the copy's folder (already gone) the pid and the bundle identifier alone pick the
        // process.
    }
    quitProcess(*launcher, game.bundleId, running.pid, folder, terminateGraceSeconds, *sleeper);
}

RunningGame MacGameInstaller::launch(PreparedGame& game) {
    // The player may have quit the game on their own. Noting that its pid is gone clears the old
    // run before beginLaunch.
    if (const auto running = game.runningGame()) {
        const auto listed = launcher->runningApplications(game.bundleId);
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const RunningGameInfo& info) { return info.pid == running->pid; })) {
            game.markExited();
        }
    }
    game.beginLaunch();
    try {
        // Any process with the same bundle identifier counts, including one started from another
        // copy.
        if (!launcher->runningApplications(game.bundleId).empty()) {
            throw GameError(GameErrorCode::alreadyRunning, "a copy of the game is already running");
        }
        // Stays in scope until the launch is settled, which keeps the checked files open while
        // they are compared.
        const LaunchCheck check = verifyBeforeLaunch(game);
        const RunningGameInfo opened = launcher->open(check.url);
        // Whatever opened was started by us; when it cannot be shown to be this copy it must not
        // keep running unchecked, so it is stopped by its pid alone.
        const auto stopUnverified = [&] {
            quitProcess(*launcher, opened.bundleId.value_or(game.bundleId), opened.pid, "",
                        terminateGraceSeconds, *sleeper);
        };
        std::string folder;
        try {
            folder = folderRealPath(game);
        } catch (...) {
            // Without a resolved folder the process cannot be tied to this copy, so it is stopped
            // before the error goes on.
            stopUnverified();
            throw;
        }
        if (!verifyLaunched(opened, game, folder)) {
            stopUnverified();
            throw GameError(GameErrorCode::launchFailed,
                            "the application that opened is not the downloaded copy");
        }
        RunningGame running{opened.pid, game.bundleId, std::nullopt};
        if (const auto bundlePath = realPath(opened.bundleURL ? *opened.bundleURL : check.url)) {
            // An unresolvable path leaves the identity empty; pid and bundle identifier are
            // recorded either way.
            running.identity = GameProcessIdentity{*bundlePath, opened.launchDate};
        }
        try {
            verifyLaunchedFiles(opened, game, check);
        } catch (...) {
            quit(running, game);
            throw;
        }
        // A false answer means a release was requested while the game was opening. The process is
        // stopped, and the throw leads to the catch below, which completes that release.
        if (game.endLaunch(running)) return running;
        quit(running, game);
        throw GameError(GameErrorCode::launchFailed,
                        "the game copy was released while it was opening");
    } catch (...) {
        // Failures after beginLaunch end here, so the launching phase does not outlive this call.
        if (game.failLaunch()) finishDeferredRelease(game);
        throw;
    }
}

// A matching pid alone is not accepted: the listed process must also run from this copy's folder,
// since the pid may have gone to another process. If the folder cannot be resolved, the answer is
// none.
std::optional<RunningGame> MacGameInstaller::runningInstance(PreparedGame& game) {
    const auto running = game.runningGame();
    if (!running) return std::nullopt;
    std::optional<RunningGameInfo> entry;
    for (const RunningGameInfo& info : launcher->runningApplications(game.bundleId)) {
        if (info.pid == running->pid) {
            entry = info;
            break;
        }
    }
    if (!entry) return std::nullopt;
    try {
        if (!verifyLaunched(entry, game, folderRealPath(game))) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return running;
}

void MacGameInstaller::release(PreparedGame& game) {
    const PreparedGame::ReleaseStep step = game.beginRelease();
    // Any other step leaves nothing to do here, as when a launch is under way and will finish the
    // release itself.
    if (step.kind != PreparedGame::ReleaseStep::Kind::proceed) return;
    // The game is stopped before its files are deleted.
    if (step.game) quit(*step.game, game);
    try {
        store->deleteCopy(game.id, false, game.staging->identity);
    } catch (...) {
        // Back to idle, so that the copy is not stuck in the releasing phase and a later release
        // can try again.
        game.setPhase(PreparedGame::Phase::idle);
        throw;
    }
    game.setPhase(PreparedGame::Phase::released);
}

// Runs inside launch's error path, so a failed deletion is logged and not thrown; otherwise it
// would replace the launch error. The result goes to finishRelease, where releaseAndWait can see
// it.
void MacGameInstaller::finishDeferredRelease(PreparedGame& game) {
    game.setPhase(PreparedGame::Phase::releasing);
    bool deleted = false;
    try {
        store->deleteCopy(game.id, false, game.staging->identity);
        deleted = true;
    } catch (...) {
        hostkit::Log::failure("game", "a released game copy could not be deleted",
                              std::current_exception());
    }
    game.finishRelease(deleted);
}

void MacGameInstaller::releaseAndWait(PreparedGame& game, double timeoutSeconds) {
    release(game);
    // No launch was in the way, so release has already done its work or thrown.
    if (!game.releaseRequestedWhileLaunching()) return;
    double waited = 0;
    while (!game.deferredReleaseFinished()) {
        // With a timeout of 0.05 the total goes 0, 0.02, 0.04, 0.06 and the fourth look gives up.
        // A timeout of 0 allows a single look.
        if (waited >= timeoutSeconds)
            throw GameError(GameErrorCode::cleanupFailed, "the game copy is still being opened");
        pause(*sleeper, releasePoll);
        waited += releasePoll;
    }
    // A finished release may still have failed to delete the copy; the phase tells the two apart.
    if (game.phase() != PreparedGame::Phase::released) {
        throw GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed");
    }
}

}  // namespace tolvane
