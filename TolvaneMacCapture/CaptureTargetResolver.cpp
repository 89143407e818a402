/*
 * Works out what to capture for a process: its application, the display that holds its main
 * window, the output size and the first framing. resolve repeats resolveOnce until it succeeds,
 * the selection proves stale or time runs out. All system reads, the clock and the sleep come
 * through Sources, so they can be replaced together. Each attempt reads everything afresh and
 * carries nothing over from the one before.
 */
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"

#include <filesystem>
#include <limits>
#include <stop_token>
#include <system_error>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"

namespace tolvane {

namespace {

// noFrames leaves the switch for the general text at the end, which names no pid.
std::string describe(CaptureError::Code code, std::int32_t pid) {
    const std::string id = std::to_string(pid);
    switch (code) {
        case CaptureError::Code::appNotFound:
            return "no capturable application with pid " + id;
        case CaptureError::Code::staleSelection:
            return "application " + id + " no longer matches the selected game";
        case CaptureError::Code::noWindow:
            return "application " + id + " has no on-screen window";
        case CaptureError::Code::noFrames:
            break;
    }
    return "no video frame arrived";
}

// Attempts are 0.5 s apart: a game that needs a few seconds for its first
// window is picked up within half a second of showing it.
constexpr std::chrono::milliseconds retryInterval{500};

}  // namespace

CaptureError::CaptureError(Code code, std::int32_t pid)
    : std::runtime_error(describe(code, pid)), code_(code), pid_(pid) {}

CaptureTargetResolver::Sources CaptureTargetResolver::Sources::system() {
    // Static because Sources holds only a pointer to it, which must stay valid for as long as any
    // copy is in use.
    static RealSleeper sleeper;
    Sources sources;
    sources.content = [] { return hostkit::shareableContent(true); };
    sources.windows = [](std::int32_t pid) { return WindowServer::windows(pid); };
    sources.displays = [] { return DisplayCache::shared().displays(); };
    sources.process = [](std::int32_t pid) { return hostkit::runningApplication(pid); };
    sources.now = steadyNow;
    sources.sleeper = &sleeper;
    return sources;
}

ResolvedTarget CaptureTargetResolver::resolve(std::int32_t pid, const std::string& bundleId,
                                              const std::optional<GameProcessIdentity>& identity,
                                              double timeoutSeconds, const Sources& sources) {
    // Negative timeouts become 0, which still allows one attempt. The upper bound of one day keeps
    // the conversion to clock ticks from overflowing.
    const double bounded = std::min(std::max(timeoutSeconds, 0.0), 86400.0);
    const auto deadline =
        sources.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(bounded));
    while (true) {
        std::exception_ptr last;
        try {
            return resolveOnce(pid, bundleId, identity, sources);
        } catch (const CaptureError& error) {
            // A selection that no longer matches will not come right by waiting.
            if (error.code() == CaptureError::Code::staleSelection) {
                throw CaptureError(CaptureError::Code::staleSelection, pid);
            }
            // Kept so that the caller finally gets the failure of the latest attempt with its own
            // type. Other standard exceptions, such as one from reading the content, are retried
            // in the same way.
            last = std::current_exception();
        } catch (const std::exception&) {
            last = std::current_exception();
        }
        // Tested before and after the sleep, so no attempt starts past the deadline. With a
        // timeout of 1.2 s and quick attempts, they run at 0, 0.5 and 1.0 s; the wait then ends at
        // 1.5 s and the last error is thrown.
        if (!(sources.now() < deadline)) std::rethrow_exception(last);
        // Nobody stops this wait: the attempts go on until the deadline.
        sources.sleeper->sleep(retryInterval, std::stop_token{});
        if (!(sources.now() < deadline)) std::rethrow_exception(last);
    }
}

ResolvedTarget CaptureTargetResolver::resolveOnce(
    std::int32_t pid, const std::string& bundleId,
    const std::optional<GameProcessIdentity>& identity, const Sources& sources) {
    const hostkit::ShareableContent content = sources.content();
    const hostkit::ShareableApplication* app =
        CaptureTargeting::app(pid, bundleId, content.applications);
    if (app == nullptr) {
        // The pid is listed but was not accepted together with this bundle id, so it counts as a
        // stale selection, which ends the retries. A pid that is not listed at all may still
        // appear, so that case is retried.
        for (const hostkit::ShareableApplication& other : content.applications) {
            if (other.processID == pid) {
                throw CaptureError(CaptureError::Code::staleSelection, pid);
            }
        }
        throw CaptureError(CaptureError::Code::appNotFound, pid);
    }
    // A matching pid and bundle id do not prove it is the same run of the game, since the process
    // may have been restarted.
    if (!isSameInstance(identity, pid, sources)) {
        throw CaptureError(CaptureError::Code::staleSelection, pid);
    }

    // One read of each list serves both tracker updates.
    const std::vector<WindowCandidate> windows = sources.windows(pid);
    const std::vector<DisplayInfo> displays = sources.displays();

    // The probe learns which display holds the main window; its output size
    // is a placeholder.
    WindowTracker probe(pid, OutputSize{2, 2});
    const std::optional<CaptureFraming> probed = probe.update(windows, displays, 0, true);
    if (!probed) throw CaptureError(CaptureError::Code::noWindow, pid);
    const hostkit::ShareableDisplay* display = nullptr;
    // The tracker worked from a separate display list, so its choice is looked up again in the
    // content snapshot. A display missing there is reported as noWindow, which resolve retries.
    for (const hostkit::ShareableDisplay& candidate : content.displays) {
        if (candidate.displayID == probed->displayID) {
            display = &candidate;
            break;
        }
    }
    if (display == nullptr) throw CaptureError(CaptureError::Code::noWindow, pid);

    const OutputSize pixels = displayScale(*display);
    const RecordingPolicy::Size encoded = RecordingPolicy::encodedSize(pixels.width, pixels.height);
    const OutputSize output{encoded.width, encoded.height};
    // A second tracker is needed because the output size depends on the display the probe found.
    // It returns with its first update already applied, matching the framing beside it.
    WindowTracker tracker(pid, output);
    const std::optional<CaptureFraming> framing = tracker.update(windows, displays, 0, true);
    if (!framing) throw CaptureError(CaptureError::Code::noWindow, pid);

    return ResolvedTarget{hostkit::ContentFilter{*display, {*app}, {}},
                          *display,
                          *app,
                          app->applicationName,
                          pid,
                          output,
                          *framing,
                          tracker};
}

// Without a recorded identity there is nothing to compare, and any process passes. If the process
// has gone, path and launch date stay empty and CaptureTargeting decides on that.
bool CaptureTargetResolver::isSameInstance(const std::optional<GameProcessIdentity>& identity,
                                           std::int32_t pid, const Sources& sources) {
    if (!identity) return true;
    const std::optional<hostkit::RunningApplication> running = sources.process(pid);
    std::optional<std::string> bundlePath;
    std::optional<GameProcessIdentity::Date> launchDate;
    if (running) {
        std::error_code error;
        // Resolves symbolic links, so one bundle reached by two paths compares equal. A path that
        // cannot be resolved is left empty instead of throwing.
        const std::filesystem::path resolved =
            std::filesystem::canonical(running->bundlePath, error);
        if (!error) bundlePath = resolved.string();
        launchDate = running->launchDate;
    }
    return CaptureTargeting::isSameInstance(identity, bundlePath, launchDate);
}

// Uses the display's pixel size, not its frame. A value too large for int is capped: 3,000,000,000
// becomes 2,147,483,647 where int has 32 bits, and does not turn negative.
OutputSize CaptureTargetResolver::displayScale(const hostkit::ShareableDisplay& display) {
    const auto clamp = [](std::uint32_t value) {
        return static_cast<int>(std::min<std::uint32_t>(value, std::numeric_limits<int>::max()));
    };
    return OutputSize{clamp(display.pixelWidth), clamp(display.pixelHeight)};
}

}  // namespace tolvane
