#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// The running applications of this desktop as the flow model asks for them: the owner of the
// active window, a process as an application bundle, activation through the window manager,
// the display and the machine held awake, and the file manager.
class HostWorkspace final : public AppWorkspace {
public:
    // `application` is the name the desktop shows beside the reason the display and the
    // machine stay awake.
    explicit HostWorkspace(std::string application = "Tolvane Varirode");
    // Releases a hold still taken (what `keepDisplayAwake(false)` does), waiting at most
    // `releaseLimit` for the desktop's services; past it the process's end releases the rest.
    ~HostWorkspace() override;
    HostWorkspace(const HostWorkspace&) = delete;
    HostWorkspace& operator=(const HostWorkspace&) = delete;

    // The active window's process; its bundle identifier is empty when it runs from no bundle.
    std::optional<App> frontmost() override;
    // None when the process has ended or runs from no application bundle.
    std::optional<App> running(std::int32_t processID) override;
    std::optional<Instance> instance(std::int32_t processID) override;
    void activate(std::int32_t processID) override;
    // From `keep` true until `keep` false: the desktop's screen saver inhibited, or else the X
    // server's own screen saver suspended; and the machine's idle sleep held off through the
    // login manager and, where the session has one, the desktop's power manager (a sleep the
    // user asks for still happens). Every hold ends with this process. The services are asked
    // on a worker thread of this object, one request after the other in the order they came,
    // so this returns at once however long a service takes to answer.
    void keepDisplayAwake(bool keep, const std::string& reason) override;
    // Waits up to `limit` until the services have been asked everything requested so far;
    // false when the worker is still at it.
    bool awaitHold(std::chrono::milliseconds limit);
    // The file manager selects the file (on its own thread, so a slow file manager never holds
    // the window); where none answers, the desktop's opener shows the folder that holds it.
    void reveal(const std::filesystem::path& file) override;
    void openFolder(const std::filesystem::path& folder) override;

    // A release at destruction waits no longer than this: a quit is never held up for long by
    // a service that does not answer.
    static constexpr std::chrono::milliseconds releaseLimit{2'000};

private:
    struct Hold;  // the requests and the holds, shared with the worker
    std::shared_ptr<Hold> hold_;
    std::thread worker_;  // started by the first request
};

}  // namespace tolvane
