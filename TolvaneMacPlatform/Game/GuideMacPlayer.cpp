/*
 * Drives one viewing of the guide video. Backend events become main-queue tasks, and those tasks
 * update the published state, sample the position against the frontier guard, or end the viewing
 * through finish. The path runs from start to the backend's load, its ready status, the track
 * check in readyTracksLoaded, playback, and then reachedEnd. Once finished_ or retired_ is set, no
 * further outcome is reported. The two reasons for a pause, userPaused_ and pausedByVisibility_,
 * are kept apart so that a returning window does not undo the user's own pause.
 */
#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace tolvane {

namespace {

using Status = GuidePlaybackBackend::Status;
using TimeControl = GuidePlaybackBackend::TimeControl;

// The shortest decimal form that reads back as the same value.
template <typename T>
std::string number(T value) {
    // The shortest form of a double takes at most 24 characters, so 64 leave room for both types
    // used here.
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

// The epoch of the steady clock is arbitrary, so only differences between two readings mean
// something.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A missing uptime falls back to the steady clock and a missing applicationHidden to "not hidden".
// The backend and the main queue have no fallback and must be supplied, since later calls
// dereference them.
GuideMacPlayer::GuideMacPlayer(Parts parts)
    : backend_(std::move(parts.backend)),
      mainQueue_(parts.mainQueue),
      uptime_(parts.uptime ? std::move(parts.uptime) : std::function<double()>(steadySeconds)),
      applicationHidden_(parts.applicationHidden ? std::move(parts.applicationHidden)
                                                 : std::function<bool()>([] { return false; })),
      anchor_(std::make_shared<GuideMacPlayer*>(this)) {}

GuideMacPlayer::~GuideMacPlayer() {
    // Late tasks find the anchor gone and do nothing.
    anchor_.reset();
    removeWindowObservers();
    // After stop() the flag is already false, so the item is not unloaded a second time.
    if (itemCurrent_) backend_->unload();
}

namespace {

// Runs `body` on the player in a new main-thread task, unless the player is gone by then. Holds
// the player weakly, so an event that arrives late (or while the backend is being destroyed)
// reaches nothing.
template <typename F>
void post(MainQueue* queue, const std::weak_ptr<GuideMacPlayer*>& weak, F body) {
    queue->post([weak, body = std::move(body)]() mutable {
        if (const auto held = weak.lock()) body(**held);
    });
}

}  // namespace

void GuideMacPlayer::start(const std::filesystem::path& file, std::int64_t contractSeconds) {
    // The contract length stands in as the total and is published before loading, so the host has
    // a length to show until the item's own duration is known.
    contractSeconds_ = contractSeconds;
    total_ = static_cast<double>(contractSeconds);
    publish();
    const Weak weak = anchor_;
    MainQueue* queue = mainQueue_;
    GuidePlaybackBackend::Events events;
    // The handlers capture the weak anchor and the queue by value, not this, so the backend may
    // hold and call them after the player has gone.
    events.statusChanged = [weak, queue](Status status) {
        post(queue, weak, [status](GuideMacPlayer& self) { self.onStatus(status); });
    };
    events.playedToEnd = [weak, queue] {
        post(queue, weak, [](GuideMacPlayer& self) { self.reachedEnd(); });
    };
    events.failedToPlayToEnd = [weak, queue] {
        post(queue, weak, [](GuideMacPlayer& self) { self.finish(self.onFailed); });
    };
    events.timeJumped = [weak, queue] {
        // The notification is no verdict in itself: the sample decides whether the new position is
        // acceptable. Without a numeric position the trace says "nan" and takeSample returns
        // without judging.
        post(queue, weak, [](GuideMacPlayer& self) {
            const auto position = self.backend_->currentSeconds();
            self.emitTrace("time-jump notification, position " +
                           (position ? number(*position) : std::string("nan")));
            self.takeSample(std::nullopt);
        });
    };
    events.timeControlChanged = [weak, queue](TimeControl control, float rate) {
        post(queue, weak,
             [control, rate](GuideMacPlayer& self) { self.onTimeControl(control, rate); });
    };
    events.rateChanged = [weak, queue](float rate) {
        // The rate delivered with the event is used, because the backend's rate may have changed
        // again by the time this task runs.
        post(queue, weak, [rate](GuideMacPlayer& self) {
            self.emitTrace("rate " + number(rate));
            self.takeSample(rate);
        });
    };
    events.periodicTime = [weak, queue](std::optional<double> seconds) {
        post(queue, weak, [seconds](GuideMacPlayer& self) { self.onPeriodic(seconds); });
    };
    // Set before load, since onStatus, readyTracksLoaded and reachedEnd ignore everything while no
    // item is current.
    itemCurrent_ = true;
    backend_->load(file, std::move(events));
}

void GuideMacPlayer::onStatus(Status status) {
    if (retired_ || !itemCurrent_) return;
    if (status == Status::readyToPlay) {
        judgeReady();
    } else if (status == Status::failed) {
        finish(onFailed);
    }
}

void GuideMacPlayer::onTimeControl(TimeControl control, float rate) {
    if (retired_) return;
    // Waiting for data counts as playing, so a stall does not show as paused.
    isPlaying_ = control != TimeControl::paused;
    publish();
    emitTrace(std::string("timeControlStatus ") + (isPlaying_ ? "playing/waiting" : "paused") +
              " rate " + number(rate));
    takeSample(rate);
}

void GuideMacPlayer::onPeriodic(std::optional<double> seconds) {
    if (retired_ || !seconds) return;
    // A slightly negative position, say -0.02, is published as 0. A missing one returned above and
    // leaves the last value standing.
    elapsed_ = std::max(*seconds, 0.0);
    publish();
    takeSample(std::nullopt);
}

// Tells the guard whether movement is legitimate now: the ready check has passed and nothing has
// paused, finished or retired the player.
bool GuideMacPlayer::expected() const {
    return readyWasOk_ && !userPaused_ && !pausedByVisibility_ && !finished_ && !retired_;
}

// Feeds one position to the guard, with the event's rate if there is one and the backend's current
// rate otherwise. A verdict other than ok ends the viewing as tampered; before the ready check
// nothing is judged.
void GuideMacPlayer::takeSample(std::optional<float> rate) {
    if (!readyWasOk_ || finished_ || retired_) return;
    const auto position = backend_->currentSeconds();
    if (!position) return;
    const float used = rate.value_or(backend_->rate());
    if (motion_.sample(*position, used, expected(), uptime_()) == GuideFrontier::Verdict::ok)
        return;
    emitTrace("tamper at position " + number(*position) + " frontier " +
              number(motion_.frontier()) + " budget " + number(motion_.budget()) + " rate " +
              number(used));
    finish(onTampered);
}

void GuideMacPlayer::judgeReady() {
    // The ready status may arrive again after the check has passed; the tracks are not loaded
    // again then.
    if (readyWasOk_) return;
    Weak weak = anchor_;
    MainQueue* queue = mainQueue_;
    backend_->loadVideoTracks([weak, queue](bool hasVideoTrack) {
        queue->post([weak, hasVideoTrack] {
            if (const auto held = weak.lock()) (*held)->readyTracksLoaded(hasVideoTrack);
        });
    });
}

void GuideMacPlayer::readyTracksLoaded(bool hasVideoTrack) {
    if (retired_ || !itemCurrent_) return;
    // The judge sees the video track flag, the item's duration and the contract length together.
    // This comes before the readyWasOk_ test, so a second load that was already under way can
    // still fail the viewing.
    const auto itemSeconds = backend_->durationSeconds();
    if (GuidePlaybackJudge::ready(hasVideoTrack, itemSeconds, contractSeconds_) ==
        GuidePlaybackJudge::Verdict::failed) {
        finish(onFailed);
        return;
    }
    if (finished_ || readyWasOk_) return;
    readyWasOk_ = true;
    // Without a known duration the contract length stays as the total.
    if (itemSeconds) {
        total_ = *itemSeconds;
        publish();
    }
    if (visible() && !userPaused_) {
        // The guard is given the present uptime right before play, here and at the other two
        // places that start playback.
        motion_.begin(uptime_());
        backend_->play();
    } else if (!visible()) {
        // Remembered as a visibility pause, so refreshVisibility starts playback once the window
        // can be seen.
        pausedByVisibility_ = true;
    }
}

void GuideMacPlayer::reachedEnd() {
    if (finished_ || retired_ || !itemCurrent_) return;
    const auto position = backend_->currentSeconds();
    // One last sample comes before the end is judged, so a jump straight to the end is reported as
    // tampered and not as a plain failure.
    if (position && motion_.sample(*position, backend_->rate(), expected(), uptime_()) ==
                        GuideFrontier::Verdict::tampered) {
        finish(onTampered);
        return;
    }
    // Reaching the end is not enough for onEnded: the judge also weighs the ready result, the
    // durations and how far the frontier has come.
    const auto verdict = GuidePlaybackJudge::end(readyWasOk_, position, backend_->durationSeconds(),
                                                 contractSeconds_, motion_.frontier());
    finish(verdict == GuidePlaybackJudge::Verdict::ok ? onEnded : onFailed);
}

bool GuideMacPlayer::visible() const {
    // A hidden application outranks the override, and the override replaces the window checks
    // below.
    if (applicationHidden_()) return false;
    if (windowVisibleOverride) return windowVisibleOverride();
    const auto window = window_.lock();
    if (!window) return false;
    if (window->miniaturized()) return false;
    return window->occlusionVisible();
}

void GuideMacPlayer::removeWindowObservers() {
    // The list is emptied before the removers run, so none of them can be called twice.
    auto observers = std::exchange(windowObservers_, {});
    for (auto& remove : observers) {
        if (remove) remove();
    }
}

void GuideMacPlayer::windowChanged(const std::shared_ptr<GuidePlayerWindow>& window) {
    removeWindowObservers();
    window_ = window;
    hasWindow_ = window != nullptr;
    ++detachGeneration_;  // cancels a pending pane-left wait
    if (retired_) return;
    if (!window) {
        if (finished_) return;
        // Set only when playback was running, so a video the user had paused stays paused when a
        // window returns.
        if (backend_->timeControl() != TimeControl::paused) pausedByVisibility_ = true;
        const Weak alive = anchor_;
        takeSample(std::nullopt);
        if (alive.expired()) return;
        backend_->pause();
        if (finished_) return;
        const std::uint64_t generation = detachGeneration_;
        Weak weak = anchor_;
        // The wait is tied to the present generation. If the video left at generation 5 and gets a
        // window within the second, the counter is 6 and this task does nothing.
        mainQueue_->postAfter(paneLeftDelay, [weak, generation] {
            const auto held = weak.lock();
            if (!held) return;
            GuideMacPlayer& self = **held;
            if (generation != self.detachGeneration_ || self.retired_ || self.finished_) return;
            if (self.hasWindow_ && !self.window_.expired()) return;
            // Not an outcome: the viewing may still end properly.
            if (const auto callback = self.onPaneLeft) callback();
        });
        return;
    }
    const Weak weak = anchor_;
    MainQueue* queue = mainQueue_;
    windowObservers_.push_back(window->observe([weak, queue] {
        post(queue, weak, [](GuideMacPlayer& self) { self.refreshVisibility(); });
    }));
    // The new window may already be visible, in which case no change event would come to resume a
    // video paused by the move.
    refreshVisibility();
}

void GuideMacPlayer::refreshVisibility() {
    if (finished_ || retired_) return;
    if (!visible()) {
        if (backend_->timeControl() != TimeControl::paused) pausedByVisibility_ = true;
        const Weak alive = anchor_;
        takeSample(std::nullopt);
        if (alive.expired()) return;
        backend_->pause();
        return;
    }
    // Resumes a pause made by visibility alone; one made by the user waits for toggle.
    if (pausedByVisibility_ && !userPaused_ && readyWasOk_) {
        pausedByVisibility_ = false;
        motion_.begin(uptime_());
        backend_->play();
    }
    // Before the ready check the flag is dropped: that check starts playback itself.
    if (!readyWasOk_) pausedByVisibility_ = false;
}

void GuideMacPlayer::toggle() {
    if (finished_ || retired_ || !readyWasOk_) return;
    // Waiting to play counts as running, so a toggle during a stall pauses.
    if (backend_->timeControl() != TimeControl::paused) {
        userPaused_ = true;
        const Weak alive = anchor_;
        takeSample(std::nullopt);
        if (alive.expired()) return;
        backend_->pause();
        return;
    }
    userPaused_ = false;
    pausedByVisibility_ = false;
    if (visible()) {
        motion_.begin(uptime_());
        backend_->play();
    }
}

void GuideMacPlayer::stop() {
    // Set first, so tasks already queued, and events caused by the pause below, find the player
    // retired. The raised generation cancels a pending pane-left wait.
    retired_ = true;
    ++detachGeneration_;
    backend_->pause();
    removeWindowObservers();
    if (itemCurrent_) backend_->unload();
    itemCurrent_ = false;
    isPlaying_ = false;
    publish();
}

GuideMacPlayer::GuardStats GuideMacPlayer::guardStats() const {
    return GuardStats{motion_.frontier(), motion_.budget(), motion_.maxUnexplained(),
                      motion_.totalUnexplained()};
}

void GuideMacPlayer::finish(const std::function<void()>& callback) {
    if (finished_ || retired_) return;
    // Set before the call, so a callback that leads back here cannot report a second outcome.
    finished_ = true;
    // A copy: the host may replace the callback, or destroy this player, while it runs.
    if (const auto call = callback) call();
}

void GuideMacPlayer::publish() {
    // The copy keeps the callable alive even if it replaces onPublishedChange while it runs.
    if (const auto call = onPublishedChange) call();
}

void GuideMacPlayer::emitTrace(const std::string& line) const {
    if (trace) trace(line);
}

}  // namespace tolvane
