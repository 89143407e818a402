#pragma once

#include <chrono>
#include <optional>

namespace tolvane::hostkit {

// SIGTERM and SIGINT as something a loop reads. They are blocked in the calling thread, and so
// in every thread started after it: call `block` first thing in `main`. A blocked signal stays
// pending until read, so one sent while the process is still starting is not lost; a handler
// or an ignored disposition would lose it.
class TerminationSignals final {
public:
    // Blocks both signals in the calling thread. Never fails.
    static void block();

    // Opens a signalfd on both signals (non-blocking, close-on-exec). Throws std::system_error.
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The descriptor becomes readable when a signal is pending; for an event loop's notifier.
    int descriptor() const { return fd_; }

    // The number of one pending signal, without waiting; nothing when none is pending.
    std::optional<int> take();

    // Waits for a signal or for `wakeup` to be set, up to `limit` (none: without limit). The
    // signal's number; nothing when woken or the limit passed.
    std::optional<int> wait(const class Wakeup& wakeup,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    int fd_ = -1;
};

// A flag another thread raises to end a `TerminationSignals::wait` (an eventfd). Once set it
// stays set.
class Wakeup final {
public:
    Wakeup();  // throws std::system_error
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void set();  // from any thread
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace tolvane::hostkit
