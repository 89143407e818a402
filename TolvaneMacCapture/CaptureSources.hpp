#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"

namespace tolvane {

namespace hostkit {
class DisplayChangeMonitor;
}

// The window server seen as plain values: the on-screen windows of one
// process and the active displays.
struct WindowServer final {
    WindowServer() = delete;

    // The process's on-screen top-level windows, front to back; empty for
    // every failure.
    static std::vector<WindowCandidate> windows(std::int32_t pid);
    // The same as DisplayCache::shared().displays().
    static std::vector<DisplayInfo> displays();
};

// The display list, held until the X server announces a display change. The
// follow loop asks for it ten times a second; with the list cached that costs
// one lock. `counter` counts the announced changes, so a reader that saw
// another value knows the displays changed.
class DisplayCache final {
public:
    // Asks the system; none when it cannot be asked.
    using Query = std::function<std::optional<std::vector<DisplayInfo>>()>;

    // The one instance of the process, watching the display from first use.
    static DisplayCache& shared();

    // A cache over `query`; `registered` says whether change announcements
    // reach `displaysChanged` (without them nothing is ever cached).
    DisplayCache(Query query, bool registered);
    ~DisplayCache();
    DisplayCache(const DisplayCache&) = delete;
    DisplayCache& operator=(const DisplayCache&) = delete;

    // The cached list or a fresh one (at most the first 16 displays); empty
    // when the system cannot be asked, which is not cached.
    std::vector<DisplayInfo> displays();
    std::int64_t counter() const;
    // A display change was announced.
    void displaysChanged();

private:
    DisplayCache();

    Query query_;
    mutable std::mutex mutex_;
    std::optional<std::vector<DisplayInfo>> cached_;
    std::int64_t counter_ = 0;
    bool registered_ = false;
    std::unique_ptr<hostkit::DisplayChangeMonitor> monitor_;
};

}  // namespace tolvane
