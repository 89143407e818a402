/*
 * Stands in for the real launcher in tests by keeping a list of made-up running games. open() adds
 * an entry, runningApplications() filters the list by bundle id, and the two terminate calls
 * remove entries by pid. One mutex guards the list and the call records inside these methods.
 */
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "TolvaneMacPlatform/Game/GameLaunching.hpp"

namespace tolvane::test {

// A launcher that starts nothing: `open` lists a new "process" of the bundle it was given (or
// whatever `opened` says), `terminate` ends it unless `ignoresTerminate`, `forceTerminate`
// always does. Every call is recorded.
class FakeGameLauncher final : public GameLaunching {
public:
    std::vector<RunningGameInfo> runningApplications(const std::string& bundleId) override {
        std::lock_guard lock(mutex_);
        std::vector<RunningGameInfo> found;
        for (const RunningGameInfo& app : apps) {
            if (app.bundleId == bundleId) found.push_back(app);
        }
        return found;
    }
    RunningGameInfo open(const std::filesystem::path& applicationAt) override {
        RunningGameInfo info;
        {
            std::lock_guard lock(mutex_);
            openedPaths.push_back(applicationAt);
            info.pid = nextPid++;
        }
        info.bundleId = bundleId;
        info.bundleURL = applicationAt;
        info.executableURL = applicationAt / "Contents" / "MacOS" / executable;
        info.launchDate =
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
        // Runs before the entry is listed, so a changed pid or bundle id is what later lookups and
        // terminations see.
        if (opened) info = opened(info);
        {
            std::lock_guard lock(mutex_);
            apps.push_back(info);
        }
        if (onOpen) onOpen(info);
        return info;
    }
    void terminate(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        // Recorded even when the request is ignored or no entry has this pid.
        terminated.push_back(pid);
        if (!ignoresTerminate) erase(pid);
    }
    void forceTerminate(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        forced.push_back(pid);
        erase(pid);
    }

    void add(const RunningGameInfo& info) {
        std::lock_guard lock(mutex_);
        apps.push_back(info);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        apps.clear();
    }

    // open() reads the names and callbacks without the lock, so set them before another thread can
    // call it.
    std::string bundleId = "com.example.tinygame";
    std::string executable = "Tiny Game";
    bool ignoresTerminate = false;
    std::function<RunningGameInfo(RunningGameInfo)> opened;  // rewrites what opened
    std::function<void(const RunningGameInfo&)> onOpen;  // runs after the open, before it returns

    std::vector<RunningGameInfo> apps;
    std::vector<std::filesystem::path> openedPaths;
    std::vector<std::int32_t> terminated;
    std::vector<std::int32_t> forced;
    std::int32_t nextPid = 4000;

private:
    // The caller must already hold mutex_.
    void erase(std::int32_t pid) {
        std::erase_if(apps, [pid](const RunningGameInfo& app) { return app.pid == pid; });
    }
    std::mutex mutex_;
};

}  // namespace tolvane::test
