#pragma once

// Here: DarwinNotify and DarwinObserver are name-only notifications through files in a shared 0700
// folder watched with inotify (HostKit/Notify).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HostKit/Dispatch/SerialQueue.hpp"
#include "HostKit/Notify/NameNotifications.hpp"

namespace tolvane {

// The names by which the mobile recorder and its broadcast extension wake each other; the content
// always travels through the shared files, a notification only prompts a read.
struct DarwinNotificationName final {
    DarwinNotificationName() = delete;
    static constexpr std::string_view control = "com.tolvane.varirode.broadcast.control";
    static constexpr std::string_view state = "com.tolvane.varirode.broadcast.state";
};

struct DarwinNotify final {
    DarwinNotify() = delete;
    // Posts the bare name to every observer of it, in any process of this user. `folder` is the
    // rendezvous folder of the notifications (tests pass a sandbox).
    static void post(std::string_view name, const std::filesystem::path& folder =
                                                hostkit::NameNotifications::defaultFolder());
};

// Runs `handler` on `queue` for each notification of `name`, until invalidated or destroyed.
// `queue` must outlive the observer. One notification leads to at most one handler call; a
// notification posted after `invalidate()` returned never runs it, and when `invalidate()` runs
// on `queue` itself no handler runs after it.
class DarwinObserver final {
public:
    DarwinObserver(
        std::string name, SerialQueue& queue, std::function<void()> handler,
        const std::filesystem::path& folder = hostkit::NameNotifications::defaultFolder());
    ~DarwinObserver() { invalidate(); }
    DarwinObserver(const DarwinObserver&) = delete;
    DarwinObserver& operator=(const DarwinObserver&) = delete;

    const std::string& name() const { return name_; }
    void invalidate();

private:
    struct Box;
    const std::string name_;
    std::shared_ptr<Box> box_;
    std::unique_ptr<hostkit::NameObserver> registration_;
};

}  // namespace tolvane
