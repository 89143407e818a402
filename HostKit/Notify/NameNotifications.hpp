#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::hostkit {

// Notifications that carry nothing but a name, between any processes of one user, without a
// daemon: posting closes a file of that name opened for writing in a shared 0700 folder, and
// every observer watches the folder with inotify. A post reaches every observer registered at
// that moment; one that registers later does not see it.
//
// Names are limited to ASCII letters, digits, '.', '-' and '_' (at most 200 bytes) so a name can
// never step outside the folder; any other name is neither posted nor observed.
struct NameNotifications final {
    NameNotifications() = delete;

    // "<per-user temporary root>/notifications", created 0700 on first use.
    static std::filesystem::path defaultFolder();
    static bool isValidName(std::string_view name);

    // Best effort: a failure to post is not reported, as the reader falls back to polling.
    static void post(std::string_view name, const std::filesystem::path& folder = defaultFolder());
};

// Calls `onPost` on its own watcher thread once for each post of `name` seen. Destruction (or
// `stop`) waits for a running call to finish and makes sure no call starts afterwards.
class NameObserver final {
public:
    NameObserver(std::string name, std::function<void()> onPost,
                 const std::filesystem::path& folder = NameNotifications::defaultFolder());
    ~NameObserver();
    NameObserver(const NameObserver&) = delete;
    NameObserver& operator=(const NameObserver&) = delete;

    // False when the watch could not be set up (the name is invalid, the folder is unusable).
    bool isWatching() const;
    void stop();

private:
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace tolvane::hostkit
