#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostKit/Capture/ShareableContent.hpp"
#include "HostKit/Dispatch/MonotonicNow.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"
#include "TolvaneMacCore/Capture/WindowTracker.hpp"
#include "TolvaneMacCore/Game/GameProcessIdentity.hpp"

namespace tolvane {

// Why the chosen game cannot be captured. Callers decide on `code()`.
class CaptureError : public std::runtime_error {
public:
    enum class Code { appNotFound, staleSelection, noWindow, noFrames };

    CaptureError(Code code, std::int32_t pid);

    Code code() const { return code_; }
    std::int32_t pid() const { return pid_; }  // 0 for noFrames
    static CaptureError noFrames() { return CaptureError(Code::noFrames, 0); }

private:
    Code code_;
    std::int32_t pid_;
};

// The chosen game as something a stream can capture.
struct ResolvedTarget {
    hostkit::ContentFilter filter;  // the display, only the game's application
    hostkit::ShareableDisplay display;
    hostkit::ShareableApplication app;
    std::string appName;
    std::int32_t pid = 0;
    OutputSize encodedSize;
    CaptureFraming framing;  // the first framing in that output
    WindowTracker tracker;   // after its first update, to keep following from
};

// Turns the chosen game (pid, bundle identifier, and for a game this
// application launched, that process's identity) into a capture target,
// retrying every 0.5 s until a deadline while the game has no window yet. A
// process that is no longer the chosen game is refused at once.
struct CaptureTargetResolver final {
    CaptureTargetResolver() = delete;

    // What the resolver reads; the system's by default, fakes in tests.
    struct Sources {
        std::function<hostkit::ShareableContent()> content;
        std::function<std::vector<WindowCandidate>(std::int32_t)> windows;
        std::function<std::vector<DisplayInfo>()> displays;
        std::function<std::optional<hostkit::RunningApplication>(std::int32_t)> process;
        MonotonicNow now;
        Sleeper* sleeper = nullptr;

        static Sources system();
    };

    static ResolvedTarget resolve(std::int32_t pid, const std::string& bundleId,
                                  const std::optional<GameProcessIdentity>& identity,
                                  double timeoutSeconds,
                                  const Sources& sources = Sources::system());

    static ResolvedTarget resolveOnce(std::int32_t pid, const std::string& bundleId,
                                      const std::optional<GameProcessIdentity>& identity,
                                      const Sources& sources);

    // True when the running process with this pid is the launched instance
    // the identity describes (its bundle path with links resolved, and its
    // launch date); true without an identity.
    static bool isSameInstance(const std::optional<GameProcessIdentity>& identity, std::int32_t pid,
                               const Sources& sources);

    // The display's size in pixels.
    static OutputSize displayScale(const hostkit::ShareableDisplay& display);
};

}  // namespace tolvane
