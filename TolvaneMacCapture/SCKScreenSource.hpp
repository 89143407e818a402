#pragma once

// Here: the game window's frames through X11 Composite and MIT-SHM (HostKit/Capture), the game's
// own sound through PulseAudio monitor streams of its sink inputs (HostKit/Audio).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HostKit/Capture/FrameStream.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacCapture/ScreenSource.hpp"
#include "TolvaneMacCore/Base/SerialAsyncQueue.hpp"
#include "TolvaneMacCore/Capture/FrameGate.hpp"
#include "TolvaneMacCore/Capture/FramingSync.hpp"

namespace tolvane {

namespace hostkit {
class ApplicationAudioCapture;
struct AudioChunk;
}  // namespace hostkit

// A framing step that could not find what it needed: code 1 no such display
// or application among the shareable content, code 2 no display to fall
// back to.
struct FramingError : std::runtime_error {
    explicit FramingError(int code) : std::runtime_error("framing"), code(code) {}
    int code;
};

// The frame type the source's gate holds.
struct SendableBuffer {
    SampleBuffer buffer;
};

// The chosen game's window frames and its own sound through one capture
// stream, following the window across moves, resizes and displays ten times
// a second. Start, every framing step and the last part of stop run one at a
// time on a serial job queue, each stream call bounded in time.
class SCKScreenSource final : public ScreenSource,
                              public std::enable_shared_from_this<SCKScreenSource> {
public:
    // Resolves the game's window, waiting up to 10 s for it.
    static std::shared_ptr<SCKScreenSource> make(
        std::int32_t pid, const std::string& bundleId,
        const std::optional<GameProcessIdentity>& identity);
    static std::shared_ptr<SCKScreenSource> create(ResolvedTarget target);
    ~SCKScreenSource() override;

    std::string appName() const override { return appName_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    void start(std::weak_ptr<ScreenSampleHandler> handler) override;
    void stop() override;
    void setPaused(bool paused) override;
    bool windowFramingUsed() const override;

    // The stream's current configuration (for tests of the follow loop).
    std::optional<hostkit::StreamConfiguration> configurationForTests() const;

private:
    // The running stream: window frames and the game's sound. Every bounded
    // operation holds its own reference, so a late one never sees it freed.
    struct StreamBox {
        std::unique_ptr<hostkit::FrameStream> frames;
        std::unique_ptr<hostkit::ApplicationAudioCapture> audio;
        ~StreamBox();
    };
    using Gate = FrameGate<SendableBuffer>;

    explicit SCKScreenSource(ResolvedTarget target);

    void startJob();
    void startFollowing();
    void tick();
    void step();
    void apply(const CaptureFraming& framing);
    void applyFallback();
    hostkit::StreamConfiguration sendFraming(const std::shared_ptr<StreamBox>& box,
                                             const CaptureFraming& framing);
    void note(const std::string& stage, const std::exception_ptr& error);
    std::function<void()> lateMark();
    void releaseSwitchAndDeliver();
    void deliver(std::optional<Gate::Output> output);
    void streamFrame(hostkit::CapturedFrame frame);
    void streamAudio(const hostkit::AudioChunk& chunk);
    void streamStopped(const std::string& reason);
    void reschedule(std::chrono::milliseconds interval, bool fireNow);

    const std::string appName_;
    const int width_;
    const int height_;
    const ResolvedTarget target_;
    SerialAsyncQueue queue_{"tolvane.screen"};
    std::weak_ptr<ScreenSampleHandler> handler_;
    SerialQueue framingQueue_{"tolvane.framing"};

    // Touched only by jobs of queue_ (and construction).
    std::shared_ptr<StreamBox> stream_;
    std::optional<hostkit::StreamConfiguration> configuration_;
    FramingSync sync_;
    int diagnostics_ = 0;

    mutable std::mutex lock_;
    std::int64_t lateCompletions_ = 0;
    WindowTracker tracker_;
    std::optional<CaptureFraming> pendingFraming_;
    bool stepQueued_ = false;
    bool retryPending_ = false;
    std::optional<SerialQueue::Timer> framingTimer_;
    std::int64_t seenGeneration_ = 0;
    bool refreshPending_ = false;
    int resumeGate_ = 0;
    Gate gate_{1'000'000'000};
    bool usedWindow_ = false;
    std::optional<hostkit::StreamConfiguration> appliedForTests_;
};

}  // namespace tolvane
