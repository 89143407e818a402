/*
 * Signals between processes through files: posting opens and closes a file named after the
 * notification, and the kernel reports that close to the inotify watch each observer holds on the
 * folder. An observer owns a heap-allocated watcher whose thread sleeps in poll on two
 * descriptors, one for folder events and one eventfd that stop() uses to wake it. The watch covers
 * the whole folder, so the thread filters events by name before calling the callback. The callback
 * runs with the watcher's lock held, and stop() relies on that to wait for a running call.
 */
#include "HostKit/Notify/NameNotifications.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "HostKit/Files/FileDescriptor.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Paths/StandardPaths.hpp"

namespace tolvane::hostkit {

namespace {

constexpr std::size_t maxNameBytes = 200;

// Turns the exception into a result, so that a post is dropped and an observer stays without a
// watcher when the folder can't be made.
bool prepareFolder(const std::filesystem::path& folder) {
    try {
        PosixFiles::makeDirectories(folder, 0700);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::filesystem::path NameNotifications::defaultFolder() {
    return StandardPaths::temporaryRoot() / "notifications";
}

// The slash is not in the allowed set, so a name can't hold a path separator. "." and ".." consist
// of allowed characters and need their own test, since they would name folders.
bool NameNotifications::isValidName(std::string_view name) {
    if (name.empty() || name.size() > maxNameBytes || name == "." || name == "..") return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

void NameNotifications::post(std::string_view name, const std::filesystem::path& folder) {
    if (!isValidName(name) || !prepareFolder(folder)) return;
    const std::filesystem::path file = folder / std::string(name);
    // Closing a file opened for writing is the event observers wait for; nothing is written, so
    // the file stays empty however often the name is posted. O_NONBLOCK keeps a FIFO planted at
    // the name from blocking the poster.
    FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
}

struct NameObserver::Watcher {
    std::string name;
    std::function<void()> onPost;
    FileDescriptor inotify;
    FileDescriptor wake;
    std::mutex lock;
    bool stopped = false;
    bool ownsItself = false;  // set when stopped from inside `onPost`
    std::thread thread;

    // The flag is copied in an inner block so that the guard has released the mutex before delete
    // destroys it.
    static void main(Watcher* watcher) {
        watcher->run();
        bool ownsItself = false;
        {
            std::lock_guard guard(watcher->lock);
            ownsItself = watcher->ownsItself;
        }
        if (ownsItself) delete watcher;
    }

    void run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the folder events, so a stop wins over posts that arrived in the same
            // wake-up.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            const ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            std::size_t seen = 0;
            // One read can return several events of different sizes, each a fixed header followed
            // by event.len bytes of name. The name is padded with NULs, hence strnlen: with a
            // 16-byte header and len 16, a 5-byte name fills 5 bytes and the offset moves on by
            // 32.
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* eventName = buffer + offset + sizeof(inotify_event);
                if ((event.mask & IN_CLOSE_WRITE) != 0 && event.len > 0 &&
                    name == std::string_view(eventName, ::strnlen(eventName, event.len))) {
                    ++seen;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
            // The lock is taken anew for each call, so a stop from another thread can get in
            // between two calls and the remaining ones are dropped.
            for (std::size_t i = 0; i < seen; ++i) {
                std::lock_guard guard(lock);
                if (stopped) return;
                onPost();
            }
        }
    }
};

NameObserver::NameObserver(std::string name, std::function<void()> onPost,
                           const std::filesystem::path& folder) {
    if (!NameNotifications::isValidName(name) || !prepareFolder(folder)) return;
    auto watcher = std::make_unique<Watcher>();
    watcher->name = std::move(name);
    watcher->onPost = std::move(onPost);
    watcher->inotify = FileDescriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    watcher->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Returning before watcher_ is set is what makes isWatching() false; the local pointer frees
    // the descriptors.
    if (!watcher->inotify || !watcher->wake) return;
    if (::inotify_add_watch(watcher->inotify.get(), folder.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) <
        0) {
        return;
    }
    // Started last, since the thread reads the fields without the lock. The raw pointer stays
    // valid because moving the unique_ptr leaves the watcher where it is. Posts made after the
    // watch was added are queued until the thread reads them.
    watcher->thread = std::thread(&Watcher::main, watcher.get());
    watcher_ = std::move(watcher);
}

NameObserver::~NameObserver() { stop(); }

bool NameObserver::isWatching() const { return watcher_ != nullptr; }

void NameObserver::stop() {
    if (!watcher_) return;
    // A thread can't join itself, and locking here would take a mutex this thread already holds.
    if (watcher_->thread.get_id() == std::this_thread::get_id()) {
        // Called from inside `onPost`, which holds the lock: the loop ends once it returns, and
        // the thread, still inside the watcher, frees it on its way out.
        watcher_->stopped = true;
        watcher_->ownsItself = true;
        watcher_->thread.detach();
        static_cast<void>(watcher_.release());
        return;
    }
    {
        // Blocks until a running onPost returns; from then on the loop sees the flag before it
        // would call again.
        std::lock_guard guard(watcher_->lock);
        watcher_->stopped = true;
    }
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which ends a poll that has no time-out. The join must come
    // before the reset, as the thread uses the watcher until it returns.
    static_cast<void>(::write(watcher_->wake.get(), &one, sizeof one));
    if (watcher_->thread.joinable()) watcher_->thread.join();
    watcher_.reset();
}

}  // namespace tolvane::hostkit
