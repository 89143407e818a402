/*
 * Captures one application's window picture and sound and keeps the crop on that window as it
 * moves between places and displays. Frames pass through a gate that can hold them during a resume
 * or a display switch, while sound goes straight to the handler. Two serial queues share the work:
 * a timer on framingQueue_ runs tick(), which measures windows and records what is wanted, and
 * queue_ runs step(), which makes the slow stream calls. The two exchange flags and the gate under
 * lock_; sync_ and the stream are worked on from queue_. Handler calls are made with lock_
 * released.
 */
#include "TolvaneMacCapture/SCKScreenSource.hpp"

#include <chrono>
#include <variant>

#include "HostKit/Audio/AudioCapture.hpp"
#include "HostKit/Dispatch/HostClock.hpp"
#include "TolvaneMacCapture/AudioSamples.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCore/Base/BoundedWait.hpp"

namespace tolvane {

namespace {

// Start 10 s, a framing operation 3 s, the last stop 5 s.
constexpr double startSeconds = 10.0;
// Limits a single wait, not a whole step. A display switch waits up to three times (content,
// filter, configuration), so it can hold queue_ for about 9 s, and longer if the fallback follows.
constexpr double framingSeconds = 3.0;
constexpr double stopSeconds = 5.0;
// Counts over the life of the source, so that a framing error repeated by retries cannot flood the
// handler.
constexpr int maxDiagnostics = 20;
constexpr std::chrono::milliseconds followInterval{100};
constexpr std::chrono::milliseconds pausedInterval{1000};

// Monotonic seconds for tracker_ and sync_. The gate is given HostClock nanoseconds instead; the
// two must not be mixed.
double uptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

hostkit::FrameRect frameRect(const ScreenRect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

// Rethrowing is the way to look at an exception_ptr's type. The pointer must not be null, which
// holds for the callers here: they pass a current exception from inside a catch block.
bool isTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BoundedWaitTimeout&) {
        return true;
    } catch (...) {
        return false;
    }
}

// "timed out", or "failed (" domain, space, code ")".
std::string failureDetail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BoundedWaitTimeout&) {
        return "timed out";
    } catch (const FramingError& e) {
        return "failed (tolvane.framing " + std::to_string(e.code) + ")";
    } catch (const hostkit::WindowServerError&) {
        return "failed (tolvane.windowserver 0)";
    } catch (...) {
        return "failed (tolvane.capture 0)";
    }
}

}  // namespace

SCKScreenSource::StreamBox::~StreamBox() = default;

// The resolver gets the same 10 s figure that startJob() later uses for its own wait, so a slow
// resolution does not shorten the time left for starting the stream.
std::shared_ptr<SCKScreenSource> SCKScreenSource::make(
    std::int32_t pid, const std::string& bundleId,
    const std::optional<GameProcessIdentity>& identity) {
    return create(CaptureTargetResolver::resolve(pid, bundleId, identity, startSeconds));
}

// Instances must be owned by a shared_ptr: the callbacks and timers get their pointer from
// weak_from_this(), which stays empty for an object on the stack.
std::shared_ptr<SCKScreenSource> SCKScreenSource::create(ResolvedTarget target) {
    return std::shared_ptr<SCKScreenSource>(new SCKScreenSource(std::move(target)));
}

SCKScreenSource::SCKScreenSource(ResolvedTarget target)
    : appName_(target.appName),
      width_(target.encodedSize.width),
      height_(target.encodedSize.height),
      target_(target),
      sync_(target.framing),
      tracker_(target.tracker),
      seenGeneration_(DisplayCache::shared().counter()),
      usedWindow_(!target.framing.isWholeDisplay) {}

SCKScreenSource::~SCKScreenSource() { stop(); }

// True if the first framing was a window crop or one was applied since. It is never reset, so a
// later fallback to the whole display leaves it true.
bool SCKScreenSource::windowFramingUsed() const {
    std::lock_guard lock(lock_);
    return usedWindow_;
}

std::optional<hostkit::StreamConfiguration> SCKScreenSource::configurationForTests() const {
    std::lock_guard lock(lock_);
    return appliedForTests_;
}

// MARK: start and stop

void SCKScreenSource::start(std::weak_ptr<ScreenSampleHandler> handler) {
    // Set before the job is queued, because the stream callbacks read handler_ without a lock as
    // soon as capture runs.
    handler_ = std::move(handler);
    // Blocks until startJob() has ended and passes its exception on. On failure stop() closes
    // queue_, and startJob() refuses a closed queue, so a source that failed to start cannot be
    // started again.
    try {
        queue_.submit([this] { startJob(); }).get();
    } catch (...) {
        stop();
        throw;
    }
}

void SCKScreenSource::startJob() {
    if (queue_.isClosed()) throw QueueClosed();
    hostkit::StreamConfiguration config;
    config.width = width_;
    config.height = height_;
    config.sourceRect = frameRect(target_.framing.sourceRect);
    config.destinationRect = frameRect(target_.framing.destinationRect);
    config.showsCursor = true;
    config.framesPerSecond = 30;
    configuration_ = config;

    // The callbacks hold weak pointers because this object owns the box through stream_; strong
    // ones would form a cycle and the destructor would never run.
    const std::weak_ptr<SCKScreenSource> weak = weak_from_this();
    auto box = std::make_shared<StreamBox>();
    box->frames = std::make_unique<hostkit::FrameStream>(
        target_.filter, config,
        [weak](hostkit::CapturedFrame frame) {
            if (auto self = weak.lock()) self->streamFrame(std::move(frame));
        },
        [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->streamStopped(reason);
        });
    // The game's own sink inputs only: never this process's sound.
    box->audio = std::make_unique<hostkit::ApplicationAudioCapture>(
        std::vector<std::int32_t>{target_.pid}, [weak](hostkit::AudioChunk chunk) {
            if (auto self = weak.lock()) self->streamAudio(chunk);
        });
    // Stored before the wait, so that if starting throws or times out, stop() finds the box and
    // can shut down whichever half had already started.
    stream_ = box;
    {
        std::lock_guard lock(lock_);
        appliedForTests_ = config;
    }
    // The job holds its own reference to the box, so the streams outlive a wait that gives up
    // while the job is still running.
    boundedWait(startSeconds, {}, [box] {
        box->audio->start();
        box->frames->startCapture();
    });
    // stop() may have closed the queue during the wait of up to 10 s. Throwing here avoids
    // starting a timer for a source that is being stopped.
    if (queue_.isClosed()) throw QueueClosed();
    startFollowing();
}

void SCKScreenSource::stop() {
    std::optional<SerialQueue::Timer> timer;
    {
        std::lock_guard lock(lock_);
        timer = std::move(framingTimer_);
        framingTimer_.reset();
    }
    if (timer) timer->cancel();
    // A start in progress may have stored its timer after the first look above, so the closing job
    // looks again before it stops the streams.
    queue_.close([this] {
        std::optional<SerialQueue::Timer> late;
        {
            std::lock_guard lock(lock_);
            late = std::move(framingTimer_);
            framingTimer_.reset();
        }
        if (late) late->cancel();
        if (std::shared_ptr<StreamBox> box = stream_) {
            try {
                boundedWait(stopSeconds, {}, [box] {
                    box->frames->stopCapture();
                    box->audio->stop();
                });
            } catch (...) {
                // A stop that fails or stalls changes nothing: the stream is dropped.
            }
        }
        stream_.reset();
    });
}

// Pausing only slows the ticks from 100 ms to 1 s; frames still flow. Resuming closes the gate
// until the framing has been looked at again: resumeGate_ goes from 1 (resume asked) to 2 in
// tick(), and step() releases the gate and sets it back to 0.
void SCKScreenSource::setPaused(bool paused) {
    if (paused) return reschedule(pausedInterval, false);
    {
        // Both change under one lock, so that no tick can move resumeGate_ on before the gate is
        // closed.
        std::lock_guard lock(lock_);
        resumeGate_ = 1;
        gate_.close(Gate::Reason::resume, HostClock::nowNs());
    }
    reschedule(followInterval, true);
}

void SCKScreenSource::reschedule(std::chrono::milliseconds interval, bool fireNow) {
    const std::weak_ptr<SCKScreenSource> weak = weak_from_this();
    const auto handler = [weak] {
        if (auto self = weak.lock()) self->tick();
    };
    std::optional<SerialQueue::Timer> old;
    {
        std::lock_guard lock(lock_);
        // No timer means that following has not begun or has been stopped; a pause or resume must
        // not bring it to life.
        if (!framingTimer_) return;
        old = std::move(framingTimer_);
        framingTimer_ = framingQueue_.scheduleRepeating(interval, handler);
        // Queues a tick at once, so that held frames do not have to wait out the first 100 ms
        // interval.
        if (fireNow) framingQueue_.async(handler);
    }
    // Cancelled outside the lock: a tick in progress may be waiting for it.
    old->cancel();
}

// MARK: frames and sound

void SCKScreenSource::streamFrame(hostkit::CapturedFrame frame) {
    std::optional<SampleBuffer> buffer = SampleBuffer::makeVideo(
        VideoFormatDescription{frame.width, frame.height, frame.bytesPerRow},
        std::move(frame.pixels), frame.size, frame.ptsNs, frame.durationNs);
    if (!buffer) return;
    // The gate either hands a frame back or keeps it, in which case output is empty and a later
    // poll or release may supply it.
    std::optional<Gate::Output> output;
    {
        std::lock_guard lock(lock_);
        output = gate_.offer(SendableBuffer{*buffer}, frame.ptsNs, HostClock::nowNs());
    }
    deliver(std::move(output));
}

// Must be called without lock_, since the handler may call back into methods that take it, such as
// setPaused().
void SCKScreenSource::deliver(std::optional<Gate::Output> output) {
    if (!output) return;
    const std::shared_ptr<ScreenSampleHandler> handler = handler_.lock();
    if (!handler) return;
    const SampleBuffer& frame = output->frame.buffer;
    // The gate can give a frame a different time from its own. A frame stamped 5.0 s with a
    // duration of 33 ms that leaves as 5.4 s is passed on with the timing 5.4 s and 33 ms; a frame
    // without timing entries gets duration 0.
    if (frame.presentationTimeNs() == output->ptsNs) return handler->screenFrame(frame);
    const std::int64_t duration = frame.timing().empty() ? 0 : frame.timing().front().durationNs;
    handler->screenFrame(
        frame.withTiming({SampleTimingInfo{duration, output->ptsNs, std::nullopt}}));
}

void SCKScreenSource::streamAudio(const hostkit::AudioChunk& chunk) {
    const std::shared_ptr<ScreenSampleHandler> handler = handler_.lock();
    if (!handler) return;
    std::optional<SampleBuffer> buffer =
        SampleBuffer::makeAudio(AudioSamples::gameFormat(), chunk.data, chunk.frames, chunk.ptsNs);
    if (buffer) handler->gameAudio(*buffer);
}

void SCKScreenSource::streamStopped(const std::string& reason) {
    if (const std::shared_ptr<ScreenSampleHandler> handler = handler_.lock()) {
        handler->screenFailed("stream stopped: " + reason);
    }
}

// MARK: following the window

void SCKScreenSource::startFollowing() {
    const std::weak_ptr<SCKScreenSource> weak = weak_from_this();
    SerialQueue::Timer timer = framingQueue_.scheduleRepeating(followInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    std::lock_guard lock(lock_);
    framingTimer_ = std::move(timer);
}

// Runs on framingQueue_, apart from the stream calls. While step() sits in a wait of up to 3 s on
// queue_, ticks go on measuring and polling the gate, so a held frame does not depend on that wait
// ending.
void SCKScreenSource::tick() {
    if (queue_.isClosed()) return;
    const double now = uptimeSeconds();
    const std::vector<WindowCandidate> windows = WindowServer::windows(target_.pid);
    const std::vector<DisplayInfo> displays = DisplayCache::shared().displays();
    const std::int64_t generation = DisplayCache::shared().counter();

    std::optional<Gate::Output> held;
    {
        std::lock_guard lock(lock_);
        held = gate_.poll(HostClock::nowNs());
    }
    deliver(std::move(held));

    bool queueStep = false;
    {
        std::lock_guard lock(lock_);
        const std::optional<CaptureFraming> framing =
            tracker_.update(windows, displays, now, false);
        // Keeps the newest framing only. An empty result means nothing new and must not erase a
        // framing that step() has yet to take.
        if (framing) pendingFraming_ = framing;
        // Any change of the display counter asks for a refresh, which makes apply() build a new
        // filter even if the display ID is the same.
        if (generation != seenGeneration_) {
            seenGeneration_ = generation;
            refreshPending_ = true;
        }
        if (resumeGate_ == 1) resumeGate_ = 2;
        // At most one step waits in the queue. If a step blocks for 3 s, some 30 ticks pass, yet
        // they add a single further step, which takes the latest framing.
        if ((framing || retryPending_ || refreshPending_ || resumeGate_ == 2) && !stepQueued_) {
            stepQueued_ = true;
            queueStep = true;
        }
    }
    if (queueStep) {
        const std::weak_ptr<SCKScreenSource> weak = weak_from_this();
        queue_.enqueue([weak] {
            if (auto self = weak.lock()) self->step();
        });
    }
}

void SCKScreenSource::step() {
    std::optional<CaptureFraming> framing;
    bool refresh = false;
    {
        std::lock_guard lock(lock_);
        // Cleared before the work, not after it, so that a tick during this step can queue the
        // next one and its framing is not left lying.
        stepQueued_ = false;
        framing = std::exchange(pendingFraming_, std::nullopt);
        refresh = std::exchange(refreshPending_, false);
    }
    if (!queue_.isClosed() && stream_ && configuration_) {
        std::int64_t late = 0;
        {
            std::lock_guard lock(lock_);
            late = std::exchange(lateCompletions_, 0);
        }
        // Several late completions count as one: sync_ is told only that at least one operation
        // ended after its wait had given up.
        if (late > 0) sync_.lateCompletion();
        if (framing) sync_.want(*framing);
        if (refresh) sync_.requestRefresh();
        const FramingSync::Step next = sync_.next(uptimeSeconds());
        if (const auto* apply = std::get_if<FramingSync::Apply>(&next)) {
            this->apply(apply->framing);
        } else if (std::holds_alternative<FramingSync::Fallback>(next)) {
            applyFallback();
        }
        std::lock_guard lock(lock_);
        // While the wanted and applied framings differ, or a refresh is open, each tick queues
        // another step, and sync_.next() decides from the time whether to act.
        retryPending_ = !(sync_.desired() == sync_.applied() && !sync_.refreshRequested());
    }
    std::optional<Gate::Output> released;
    {
        std::lock_guard lock(lock_);
        // Comes after the stream work, so that frames held since the resume are let go once a
        // needed crop has been tried. It also runs when the stream is gone, so the hold is not
        // left in place.
        if (resumeGate_ == 2) {
            resumeGate_ = 0;
            released = gate_.release(Gate::Reason::resume, HostClock::nowNs());
        }
    }
    deliver(std::move(released));
}

// Also called on paths that never closed the gate for a switch, such as a crop on the same
// display; deliver() ignores an empty output.
void SCKScreenSource::releaseSwitchAndDeliver() {
    std::optional<Gate::Output> output;
    {
        std::lock_guard lock(lock_);
        output = gate_.release(Gate::Reason::filterSwitch, HostClock::nowNs());
    }
    deliver(std::move(output));
}

// Builds the callback that boundedWait gets for work finishing after its time limit. It may run on
// another thread and after this object is gone, hence the weak pointer and the lock.
std::function<void()> SCKScreenSource::lateMark() {
    const std::weak_ptr<SCKScreenSource> weak = weak_from_this();
    return [weak] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->lock_);
            ++self->lateCompletions_;
        }
    };
}

// Sends texts such as "framing content failed (tolvane.framing 1)". Here code 1 means that the
// display or application was not in the content list, and code 2 that no display was left to fall
// back to.
void SCKScreenSource::note(const std::string& stage, const std::exception_ptr& error) {
    if (diagnostics_ >= maxDiagnostics) return;
    ++diagnostics_;
    if (const std::shared_ptr<ScreenSampleHandler> handler = handler_.lock()) {
        handler->screenDiagnostic("framing " + stage + " " + failureDetail(error));
    }
}

// With the filter already on the wanted display and no refresh open, only the crop is sent.
// Otherwise the gate closes, the filter is rebuilt and switched, and then the crop follows, so
// that frames showing the new display with the old crop are held back.
void SCKScreenSource::apply(const CaptureFraming& framing) {
    if (!stream_ || !configuration_) return;
    const std::shared_ptr<StreamBox> box = stream_;
    bool switched = false;
    if (framing.displayID != sync_.filterDisplayID() || sync_.refreshRequested()) {
        {
            std::lock_guard lock(lock_);
            gate_.close(Gate::Reason::filterSwitch, HostClock::nowNs());
        }
        hostkit::ShareableContent content;
        try {
            content = boundedWait(framingSeconds, lateMark(),
                                  [] { return hostkit::shareableContent(true); });
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            note("content", error);
            // A timeout is reported apart from a failure because the operation may still take
            // effect later, which lateMark() then records. The false says that this was not the
            // fallback attempt.
            isTimeout(error) ? sync_.didTimeout(uptimeSeconds(), false)
                             : sync_.didFail(uptimeSeconds(), false);
            return releaseSwitchAndDeliver();
        }
        if (queue_.isClosed()) return releaseSwitchAndDeliver();
        const hostkit::ShareableDisplay* display = nullptr;
        for (const hostkit::ShareableDisplay& candidate : content.displays) {
            if (candidate.displayID == framing.displayID) {
                display = &candidate;
                break;
            }
        }
        const hostkit::ShareableApplication* app = nullptr;
        for (const hostkit::ShareableApplication& candidate : content.applications) {
            // Both must match: the process ID alone could by now belong to another application.
            if (candidate.processID == target_.pid &&
                candidate.bundleIdentifier == target_.app.bundleIdentifier) {
                app = &candidate;
                break;
            }
        }
        if (display == nullptr || app == nullptr) {
            releaseSwitchAndDeliver();
            note("content", std::make_exception_ptr(FramingError(1)));
            sync_.didFail(uptimeSeconds(), false);
            return;
        }
        const hostkit::ContentFilter filter{*display, {*app}, {}};
        try {
            boundedWait(framingSeconds, lateMark(),
                        [box, filter] { box->frames->updateContentFilter(filter); });
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            note("filter", error);
            isTimeout(error) ? sync_.didTimeout(uptimeSeconds(), false)
                             : sync_.didFail(uptimeSeconds(), false);
            return releaseSwitchAndDeliver();
        }
        // Recorded before the crop is sent. If that fails, sync_ still knows which display the
        // stream shows, and applyFallback() frames that one.
        sync_.filterSwitched(framing.displayID);
        switched = true;
        if (queue_.isClosed()) return releaseSwitchAndDeliver();
    } else if (queue_.isClosed()) {
        return releaseSwitchAndDeliver();
    }

    hostkit::StreamConfiguration config;
    try {
        config = sendFraming(box, framing);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        note("configuration", error);
        if (isTimeout(error)) {
            sync_.didTimeout(uptimeSeconds(), false);
            return releaseSwitchAndDeliver();
        }
        sync_.didFail(uptimeSeconds(), false);
        // The filter now shows another display: frame all of it rather than
        // a crop meant for the old one.
        if (switched) return applyFallback();
        return releaseSwitchAndDeliver();
    }
    sync_.didApply(framing);
    {
        std::lock_guard lock(lock_);
        if (!framing.isWholeDisplay) usedWindow_ = true;
        appliedForTests_ = config;
    }
    releaseSwitchAndDeliver();
}

// Sets the crop on the stream; the configuration it sent, or throws what the
// stream or the wait threw.
hostkit::StreamConfiguration SCKScreenSource::sendFraming(const std::shared_ptr<StreamBox>& box,
                                                          const CaptureFraming& framing) {
    // Only the two rectangles change; size, cursor and frame rate stay as set in startJob(). They
    // stay changed if the call throws, which does no harm since the next attempt overwrites both.
    configuration_->sourceRect = frameRect(framing.sourceRect);
    configuration_->destinationRect = frameRect(framing.destinationRect);
    // The job works on a copy, because after a timeout it may still be running while a later step
    // changes configuration_.
    const hostkit::StreamConfiguration config = *configuration_;
    boundedWait(framingSeconds, lateMark(),
                [box, config] { box->frames->updateConfiguration(config); });
    return config;
}

// Frames the whole of the display that the filter shows now, or the main display if that one is no
// longer listed. The filter itself is not switched here.
void SCKScreenSource::applyFallback() {
    if (!stream_ || !configuration_) return;
    const std::shared_ptr<StreamBox> box = stream_;
    const std::vector<DisplayInfo> displays = DisplayCache::shared().displays();
    std::optional<DisplayInfo> display;
    for (const DisplayInfo& candidate : displays) {
        if (candidate.id == sync_.filterDisplayID()) {
            display = candidate;
            break;
        }
    }
    if (!display) display = CaptureGeometry::mainDisplay(displays);
    if (!display) {
        note("fallback", std::make_exception_ptr(FramingError(2)));
        sync_.didFail(uptimeSeconds(), true);
        return releaseSwitchAndDeliver();
    }
    // Fitted to the output size fixed at construction, so the frame size stays the same when the
    // framing changes.
    const CaptureFraming whole =
        CaptureFraming::wholeDisplay(*display, OutputSize{width_, height_});
    if (queue_.isClosed()) return releaseSwitchAndDeliver();
    hostkit::StreamConfiguration config;
    try {
        config = sendFraming(box, whole);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        note("fallback", error);
        if (isTimeout(error)) {
            sync_.didTimeout(uptimeSeconds(), true);
            return releaseSwitchAndDeliver();
        }
        // The switch hold, if any, runs out by itself within 1 s.
        sync_.didFail(uptimeSeconds(), true);
        return;
    }
    sync_.didFallback(whole, uptimeSeconds());
    {
        std::lock_guard lock(lock_);
        appliedForTests_ = config;
    }
    releaseSwitchAndDeliver();
}

}  // namespace tolvane
