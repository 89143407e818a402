#pragma once

#include <atomic>
#include <cstdint>

#include "TolvaneCore/Base/TimeSource.hpp"

namespace tolvane {

// A settable clock for tests and rehearsals, shared by reference. Its readings change only when
// a field is assigned; nothing advances them. One driver sets it between steps; the fields are
// atomic so a reader on a worker thread never races that driver.
class ManualTimeSource final : public TimeSource {
public:
    ManualTimeSource(std::int64_t unix, std::int64_t elapsed) : unix(unix), elapsed(elapsed) {}
    ManualTimeSource(const ManualTimeSource&) = delete;
    ManualTimeSource& operator=(const ManualTimeSource&) = delete;

    std::int64_t unixMs() const override { return unix.load(); }
    std::int64_t elapsedMs() const override { return elapsed.load(); }

    std::atomic<std::int64_t> unix;
    std::atomic<std::int64_t> elapsed;
};

}  // namespace tolvane
