/*
 * Tests whether a pid exists and watches a process for its end. The watch's thread sleeps in poll
 * on a pidfd, readable once the process exits, and on an eventfd that the destructor writes to
 * cancel the wait.
 */
#include "HostKit/Workspace/ProcessWatch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace tolvane::hostkit {

bool processExists(std::int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

struct ProcessExitWatch::State {
    int pidfd = -1;
    int wake = -1;
    std::thread thread;
};

ProcessExitWatch::ProcessExitWatch(std::int32_t pid, std::function<void()> exited)
    : state_(std::make_unique<State>()) {
    state_->pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    state_->wake = ::eventfd(0, EFD_CLOEXEC);
    // The thread gets copies of the descriptors, so it never reads State.
    const int pidfd = state_->pidfd;
    const int wake = state_->wake;
    state_->thread = std::thread([pidfd, wake, exited = std::move(exited)] {
        // Without a pidfd the process was gone already (ESRCH).
        if (pidfd < 0) {
            if (exited) exited();
            return;
        }
        std::array<pollfd, 2> fds{pollfd{pidfd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        while (true) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Cancellation is tested first: when both descriptors are ready, exited is not called.
            if ((fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                if (exited) exited();
                return;
            }
        }
    });
}

ProcessExitWatch::~ProcessExitWatch() {
    if (state_->wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
    }
    if (state_->thread.joinable()) {
        // True when exited itself destroys the watch; a thread cannot join itself, so it is
        // detached.
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();
        } else {
            state_->thread.join();
        }
    }
    // Closed only after the join, so the thread cannot poll a descriptor number that was closed or
    // reused.
    if (state_->pidfd >= 0) ::close(state_->pidfd);
    if (state_->wake >= 0) ::close(state_->wake);
}

}  // namespace tolvane::hostkit
