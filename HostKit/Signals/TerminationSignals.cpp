/*
 * Turns SIGTERM and SIGINT into reads on a signalfd and lets another thread end a wait through an
 * eventfd. The signals have to be blocked before they arrive, since an unblocked one is acted on
 * by its disposition instead of staying pending for the read. `wait` alternates between a
 * non-blocking `take` and a poll on both descriptors.
 */
#include "HostKit/Signals/TerminationSignals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tolvane::hostkit {

namespace {

// Shared by the thread mask and the signalfd, which must agree: a signal that is blocked but not
// watched would stay pending unread.
sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void TerminationSignals::block() {
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals() {
    const sigset_t set = terminationSet();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

TerminationSignals::~TerminationSignals() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> TerminationSignals::take() {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_, &info, sizeof info);
    // With nothing pending the non-blocking read fails and gives -1, which ends here as "none".
    if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
    return static_cast<int>(info.ssi_signo);
}

std::optional<int> TerminationSignals::wait(const Wakeup& wakeup,
                                            std::optional<std::chrono::milliseconds> limit) {
    // Fixed once, so rounds repeated after an interrupted poll do not stretch the limit.
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                                : std::chrono::steady_clock::time_point::max();
    while (true) {
        if (const auto signal = take()) return signal;
        int timeout = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A remainder below one millisecond truncates to 0 and ends the wait; a limit of 0
            // therefore means a single `take`.
            if (left.count() <= 0) return std::nullopt;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup.descriptor(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        // EINTR leaves `ready` at -1, which skips the next test and starts another round.
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            // The signal wins when both are ready, so a stop is never mistaken for the end.
            if (const auto signal = take()) return signal;
            return std::nullopt;
        }
    }
}

Wakeup::Wakeup() {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::set() {
    const std::uint64_t one = 1;
    // The counter only grows; reading it never happens, so the descriptor stays readable.
    (void)!::write(fd_, &one, sizeof one);
}

}  // namespace tolvane::hostkit
