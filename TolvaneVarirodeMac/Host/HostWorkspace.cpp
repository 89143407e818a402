#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "HostKit/Session/DisplaySleepInhibitor.hpp"
#include "HostKit/Session/FileManagerItems.hpp"
#include "HostKit/Session/IdleSleepInhibitor.hpp"
#include "HostKit/Workspace/OpenURL.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "HostKit/Workspace/WindowFocus.hpp"

namespace tolvane {

struct HostWorkspace::Hold {
    explicit Hold(std::string application) : application(std::move(application)) {}

    const std::string application;
    std::mutex mutex;
    std::condition_variable changed;
    // Each request is a reason to hold for, or none to release; the worker takes them in order,
    // so a release never overtakes the hold it ends.
    std::deque<std::optional<std::string>> requests;
    std::uint64_t asked = 0;     // requests made
    std::uint64_t answered = 0;  // requests carried out
    bool stopping = false;       // no more requests: release and end
    bool finished = false;       // the worker has released everything and ends

    // The worker's own: only its thread makes and drops them.
    std::unique_ptr<hostkit::DisplaySleepInhibitor> display;
    std::unique_ptr<hostkit::IdleSleepInhibitor> idle;

    void carryOut(const std::optional<std::string>& reason) {
        if (!reason) {
            display.reset();
            idle.reset();
            return;
        }
        // A second request while one is held keeps the first.
        if (display) return;
        try {
            display = std::make_unique<hostkit::DisplaySleepInhibitor>(application, *reason);
            idle = std::make_unique<hostkit::IdleSleepInhibitor>(application, *reason);
        } catch (...) {
            // Out of memory: the recording goes on without the rest of the hold.
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [this] { return !requests.empty() || stopping; });
            if (requests.empty()) break;
            const std::optional<std::string> reason = std::move(requests.front());
            requests.pop_front();
            lock.unlock();
            carryOut(reason);
            lock.lock();
            ++answered;
            changed.notify_all();
        }
        lock.unlock();
        carryOut(std::nullopt);
        lock.lock();
        finished = true;
        changed.notify_all();
    }
};

HostWorkspace::HostWorkspace(std::string application)
    : hold_(std::make_shared<Hold>(std::move(application))) {}

HostWorkspace::~HostWorkspace() {
    if (!worker_.joinable()) return;
    bool finished = false;
    {
        std::unique_lock lock(hold_->mutex);
        hold_->stopping = true;
        hold_->changed.notify_all();
        finished = hold_->changed.wait_for(lock, releaseLimit, [this] { return hold_->finished; });
    }
    // A worker still waiting for a service keeps its share of the hold and ends on its own, or
    // with the process, whose end closes the connections and the descriptor that hold.
    if (finished) {
        worker_.join();
    } else {
        worker_.detach();
    }
}

std::optional<AppWorkspace::App> HostWorkspace::frontmost() {
    const std::optional<std::int32_t> pid = hostkit::activeWindowProcess();
    if (!pid) return std::nullopt;
    if (auto app = running(*pid)) return app;
    return App{*pid, std::string()};
}

std::optional<AppWorkspace::App> HostWorkspace::running(std::int32_t processID) {
    const std::optional<hostkit::RunningApplication> app = hostkit::runningApplication(processID);
    if (!app) return std::nullopt;
    return App{app->pid, app->bundleIdentifier.value_or(std::string())};
}

std::optional<AppWorkspace::Instance> HostWorkspace::instance(std::int32_t processID) {
    const std::optional<hostkit::RunningApplication> app = hostkit::runningApplication(processID);
    if (!app) return std::nullopt;
    return Instance{app->bundleIdentifier.value_or(std::string()), app->bundlePath,
                    app->launchDate};
}

void HostWorkspace::activate(std::int32_t processID) {
    (void)hostkit::activateProcessWindow(processID);
}

void HostWorkspace::keepDisplayAwake(bool keep, const std::string& reason) {
    {
        std::lock_guard lock(hold_->mutex);
        hold_->requests.push_back(keep ? std::optional<std::string>(reason) : std::nullopt);
        ++hold_->asked;
    }
    hold_->changed.notify_all();
    if (worker_.joinable()) return;
    try {
        worker_ = std::thread([hold = hold_] { hold->run(); });
    } catch (const std::system_error&) {
        // No thread to be had: the recording goes on without the hold, and the next request
        // tries again with every request so far still in order.
    }
}

bool HostWorkspace::awaitHold(std::chrono::milliseconds limit) {
    std::unique_lock lock(hold_->mutex);
    return hold_->changed.wait_for(lock, limit, [this] { return hold_->answered == hold_->asked; });
}

void HostWorkspace::reveal(const std::filesystem::path& file) {
    std::thread([file] {
        if (!hostkit::FileManagerItems::show(file)) (void)openURL(file.parent_path().string());
    }).detach();
}

void HostWorkspace::openFolder(const std::filesystem::path& folder) {
    (void)openURL(folder.string());
}

}  // namespace tolvane
