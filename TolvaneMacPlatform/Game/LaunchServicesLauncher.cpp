/*
 * Starts a bundle's executable as a detached process, lists running bundle applications and
 * signals them. Both open and runningApplications record a process's start time through remember,
 * and signal compares it with the present one, because a pid alone may have passed to another
 * process. The table of start times is the shared state and is accessed under mutex_.
 */
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"

#include <cerrno>
#include <system_error>

#include "HostKit/Bundle/BundleExecutable.hpp"
#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Workspace/DetachedProcess.hpp"
#include "HostKit/Workspace/Processes.hpp"

namespace tolvane {

namespace {

RunningGameInfo gameInfo(const hostkit::RunningApplication& running) {
    RunningGameInfo info;
    info.pid = running.pid;
    info.bundleId = running.bundleIdentifier;
    info.bundleURL = running.bundlePath;
    info.executableURL = running.executablePath;
    info.launchDate = running.launchDate;
    return info;
}

const char* const failedReason = "the game could not be opened";

}  // namespace

// Takes an errno value: EACCES, for instance from a file without execute permission, gives
// launchBlocked, while ENOENT gives launchFailed.
GameError LaunchServicesLauncher::classify(int spawnErrno) {
    if (spawnErrno == EACCES || spawnErrno == EPERM) {
        return GameError(GameErrorCode::launchBlocked, "the system did not allow the game to open");
    }
    return GameError(GameErrorCode::launchFailed, failedReason);
}

std::optional<RunningGameInfo> LaunchServicesLauncher::info(std::int32_t pid) {
    const std::optional<hostkit::RunningApplication> running = hostkit::runningApplication(pid);
    if (!running) return std::nullopt;
    return gameInfo(*running);
}

std::vector<RunningGameInfo> LaunchServicesLauncher::runningApplications(
    const std::string& bundleId) {
    std::vector<RunningGameInfo> found;
    for (const hostkit::RunningApplication& running : hostkit::runningApplications()) {
        if (running.bundleIdentifier != bundleId) continue;
        // Being reported here is enough for a later terminate to recognise the process, even if
        // this launcher did not start it.
        remember(running.pid);
        found.push_back(gameInfo(running));
    }
    return found;
}

RunningGameInfo LaunchServicesLauncher::open(const std::filesystem::path& applicationAt) {
    const auto strings =
        hostkit::readInfoPlistStrings(applicationAt.string(), hostkit::maxGameInfoPlistBytes);
    // The plist names the executable, so without a readable one there is nothing to start.
    if (!strings) throw GameError(GameErrorCode::launchFailed, failedReason);
    const auto executablePath = hostkit::BundleExecutable::of(applicationAt, *strings);
    if (!executablePath) throw GameError(GameErrorCode::launchFailed, failedReason);
    const std::string executable = executablePath->string();

    std::int32_t child = 0;
    try {
        child = hostkit::DetachedProcess::start(executable, {});
    } catch (const std::system_error& failure) {
        // The code of the system_error is read as the errno of the failed spawn.
        throw classify(failure.code().value());
    }
    // Recorded straight after the spawn, to leave little time in which the child could end and its
    // pid be reused.
    remember(child);

    RunningGameInfo running;
    running.pid = child;
    // Without an identifier the field stays empty and the launch still succeeds; the caller has to
    // judge that.
    if (const auto id = strings->find("CFBundleIdentifier"); id != strings->end())
        running.bundleId = id->second;
    running.bundleURL = applicationAt;
    running.executableURL = executable;
    // A child that has already ended has no status, and its launch date stays empty.
    if (const auto status = hostkit::processStatus(child)) {
        running.launchDate = hostkit::launchDate(status->startTicks);
    }
    return running;
}

void LaunchServicesLauncher::remember(std::int32_t pid) {
    const std::optional<hostkit::ProcessStatus> status = hostkit::processStatus(pid);
    if (!status) return;
    std::lock_guard lock(mutex_);
    // A later sighting overwrites the earlier start time, so a reused pid that is listed again
    // counts as the new process.
    startTicks_[pid] = status->startTicks;
}

void LaunchServicesLauncher::signal(std::int32_t pid, hostkit::ProcessSignal signal) {
    // The predicate tells whether the pid still means the same process: recorded at 5000 ticks and
    // now showing 9000, it answers false.
    hostkit::signalProcess(pid, signal, [&] {
        const std::optional<hostkit::ProcessStatus> status = hostkit::processStatus(pid);
        if (!status) return false;
        std::lock_guard lock(mutex_);
        const auto known = startTicks_.find(pid);
        if (known != startTicks_.end()) return known->second == status->startTicks;
        // Reached for a pid with no record. info does not take mutex_, so calling it under the
        // lock cannot deadlock.
        return info(pid).has_value();  // only ever signal bundle applications
    });
}

void LaunchServicesLauncher::terminate(std::int32_t pid) {
    signal(pid, hostkit::ProcessSignal::terminate);
}

void LaunchServicesLauncher::forceTerminate(std::int32_t pid) {
    signal(pid, hostkit::ProcessSignal::kill);
}

}  // namespace tolvane
