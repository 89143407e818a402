/*
 * Turns the windows and displays reported by the host into plain values. Window queries go to the
 * system on each call and are filtered by process, while display queries go through one shared
 * cache. That cache keeps a list until displaysChanged drops it, and uses a change counter to spot
 * a list that went stale while it was being read.
 */
#include "TolvaneMacCapture/CaptureSources.hpp"

#include "HostKit/Capture/ShareableContent.hpp"

namespace tolvane {

namespace {

// More displays than this are not looked at; no desk has them.
constexpr std::size_t maxDisplays = 16;

ScreenRect screenRect(const hostkit::PixelRect& frame) {
    return ScreenRect{static_cast<double>(frame.x), static_cast<double>(frame.y),
                      static_cast<double>(frame.width), static_cast<double>(frame.height)};
}

std::optional<std::vector<DisplayInfo>> systemDisplays() {
    std::optional<std::vector<hostkit::ShareableDisplay>> found = hostkit::shareableDisplays();
    if (!found) return std::nullopt;
    std::vector<DisplayInfo> displays;
    for (const hostkit::ShareableDisplay& display : *found) {
        if (displays.size() == maxDisplays) break;
        displays.push_back(DisplayInfo{display.displayID, screenRect(display.frame)});
    }
    return displays;
}

}  // namespace

std::vector<WindowCandidate> WindowServer::windows(std::int32_t pid) {
    std::vector<hostkit::ShareableWindow> all;
    try {
        all = hostkit::shareableWindows(true);
    } catch (const hostkit::WindowServerError&) {
        return {};
    }
    std::vector<WindowCandidate> windows;
    for (const hostkit::ShareableWindow& window : all) {
        if (window.processID != pid || window.windowID == 0) continue;
        windows.push_back(WindowCandidate{window.windowID, window.processID,
                                          screenRect(window.frame), window.layer, window.alpha,
                                          window.isOnScreen});
    }
    return windows;
}

std::vector<DisplayInfo> WindowServer::displays() { return DisplayCache::shared().displays(); }

DisplayCache& DisplayCache::shared() {
    static DisplayCache cache;
    return cache;
}

DisplayCache::DisplayCache() : query_(systemDisplays) {
    // The callback may run before this constructor ends. It touches only the mutex, the counter
    // and the cached list, which are already built by then.
    monitor_ = std::make_unique<hostkit::DisplayChangeMonitor>([this] { displaysChanged(); });
    std::lock_guard lock(mutex_);
    registered_ = monitor_->isWatching();
}

DisplayCache::DisplayCache(Query query, bool registered)
    : query_(std::move(query)), registered_(registered) {}

// Defined here because the header only forward-declares the monitor. Being declared last, monitor_
// is destroyed first, before the mutex and list its callback uses.
DisplayCache::~DisplayCache() = default;

std::vector<DisplayInfo> DisplayCache::displays() {
    std::int64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        if (registered_ && cached_) return *cached_;
        seen = counter_;
    }
    // Runs without the lock, so a change can be announced meanwhile. If the counter was 4 before
    // and is 5 afterwards, the list is returned but not cached.
    std::optional<std::vector<DisplayInfo>> fresh = query_();
    if (!fresh) return {};
    if (fresh->size() > maxDisplays) fresh->resize(maxDisplays);
    std::lock_guard lock(mutex_);
    // A list read while the displays were changing is handed out but not
    // kept; the next call asks again.
    if (registered_ && counter_ == seen) cached_ = *fresh;
    return *fresh;
}

std::int64_t DisplayCache::counter() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

void DisplayCache::displaysChanged() {
    // The count and the drop share one lock, so no reader sees a new count beside the old list.
    std::lock_guard lock(mutex_);
    ++counter_;
    cached_.reset();
}

}  // namespace tolvane
