#include "TolvaneVarirodeMac/Effects/CaptureEffects.hpp"

#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace {

constexpr std::int64_t nanosecondsPerMs = 1'000'000;

class MacSession final : public CaptureEffects::Session {
public:
    explicit MacSession(std::shared_ptr<MacRecordingSession> session)
        : session_(std::move(session)) {}

    void setHandlers(std::function<void(StopReason)> onAutoStop,
                     std::function<void(std::int64_t)> onFirstFrame) override {
        session_->onAutoStop = std::move(onAutoStop);
        session_->onFirstFrame = std::move(onFirstFrame);
    }
    void start() override { session_->start(); }
    void pause(std::int64_t hostNs) override { session_->pause(hostNs); }
    void resume(std::int64_t hostNs) override { session_->resume(hostNs); }
    void seal(std::int64_t hostNs) override { session_->seal(hostNs); }
    RecordingReport stop(std::int64_t hostNs) override { return session_->stop(hostNs); }

private:
    std::shared_ptr<MacRecordingSession> session_;
};

class PlatformReports final : public CaptureEffects::Reports {
public:
    explicit PlatformReports(std::shared_ptr<MacVarirodePlatform> platform)
        : platform_(std::move(platform)) {}

    RecordingBinding bind(const GameScope& scope) override { return platform_->bindCapture(scope); }
    void started(const std::string& clipId, std::function<void()> onRefusal,
                 std::stop_token stop) override {
        platform_->session().recordingStarted(clipId, std::nullopt, onRefusal, stop);
    }
    void stopped(bool finalized, std::stop_token stop) override {
        platform_->session().recordingStopped(finalized, std::nullopt, stop);
    }

private:
    std::shared_ptr<MacVarirodePlatform> platform_;
};

// Appends one report to the chain: it waits for the previous one, runs on the task runner and
// never fails. The returned handle is ready once it has run (or was dropped by a runner torn
// down before it ran).
std::shared_future<void> chainReport(TaskRunner& tasks,
                                     std::optional<std::shared_future<void>> previous,
                                     std::function<void(std::stop_token)> report) {
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = promise->get_future().share();
    tasks.start([previous = std::move(previous), report = std::move(report),
                 promise](std::stop_token stop) {
        if (previous && previous->valid()) previous->wait();
        try {
            report(stop);
        } catch (...) {
            // A report's failure never reaches the recording.
        }
        promise->set_value();
    });
    return done;
}

// The error's own description, for the DEV runners when no real platform hides it.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacRecordingSession::SessionError& session) {
        return session == MacRecordingSession::SessionError::notEnoughSpace
                   ? "SessionError.notEnoughSpace"
                   : "SessionError.noMicrophone";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Posts `task` to the main queue; it runs only while both the model and the effects exist.
// The queue is held weakly: these closures live in sessions and reports that the queue's own
// pending tasks may hold.
void postToModel(const std::weak_ptr<MainQueue>& queue, std::weak_ptr<FlowModel*> lifetime,
                 std::weak_ptr<CaptureEffects> effects,
                 std::function<void(FlowModel&, CaptureEffects&)> task) {
    const auto main = queue.lock();
    if (!main) return;
    main->post(
        [lifetime = std::move(lifetime), effects = std::move(effects), task = std::move(task)] {
            const auto model = lifetime.lock();
            const auto self = effects.lock();
            if (model && self) task(**model, *self);
        });
}

}  // namespace

// What a start's work hands back to the main thread.
struct CaptureEffects::Started {
    GameChoice game;
    std::shared_ptr<Reports> reports;
    std::shared_ptr<bool> cancelled;
    // A success: the running session, its folder and manifest.
    std::shared_ptr<Session> session;
    std::filesystem::path directory;
    SessionManifest manifest;
    // A failure.
    std::string errorText;
    StartFailure failure = StartFailure::other;
};

CaptureEffects::CaptureEffects() : CaptureEffects(Parts()) {}

CaptureEffects::CaptureEffects(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.makeSession) parts_.makeSession = recordingSessions();
    if (!parts_.reportsOf) parts_.reportsOf = realPlatformReports();
}

CaptureEffects::SessionFactory CaptureEffects::recordingSessions(
    MacRecordingSession::ScreenFactory screen, MacRecordingSession::MicFactory mic,
    MacRecordingSession::Probes probes) {
    return [screen = std::move(screen), mic = std::move(mic),
            probes = std::move(probes)](const SessionRequest& request) {
        return std::make_shared<MacSession>(MacRecordingSession::create(
            request.outputURL, request.pid, request.bundleId, request.identity,
            request.maximumDurationNs, screen, mic, probes));
    };
}

CaptureEffects::ReportsOf CaptureEffects::realPlatformReports() {
    return [](FlowModel& model) -> std::shared_ptr<Reports> {
        auto real = model.realPlatform();
        if (!real) return nullptr;
        return std::make_shared<PlatformReports>(std::move(real));
    };
}

void CaptureEffects::startCapture(FlowModel& model, const GameChoice& game) {
    // Everything the start needs is taken now: later changes of the flow do not reach it.
    std::optional<RecordingStore> store = model.store();
    const std::optional<SessionParameters> session = model.flow().session();
    const std::string participationId = session ? session->participationId : std::string();
    std::shared_ptr<Reports> reports = parts_.reportsOf(model);
    std::optional<std::shared_future<void>> previous = model.captureEvents;
    std::optional<std::int64_t> maximumNs;
    if (session) maximumNs = session->plan(model.flow().creditedMs()).stopAtMs * nanosecondsPerMs;
    const std::int64_t startedAtUnixMs = model.clock().unixMs();
    std::shared_ptr<MacClipStore> clips = model.clips();
    const bool testMode = model.deliveryTestMode();
    // The running bundle's version, as the platform hears it; the upload metadata reads it here.
    const std::string appVersion = model.appVersion();
    auto cancelled = std::make_shared<bool>(false);
    pendingStartCancelled_ = cancelled;

    std::weak_ptr<FlowModel*> lifetime = model.lifetime();
    std::weak_ptr<MainQueue> queue = model.sharedQueue();
    std::weak_ptr<CaptureEffects> weakSelf = weak_from_this();
    SessionFactory makeSession = parts_.makeSession;

    // The session's handlers run on capture threads: they only post to the main queue.
    auto onAutoStop = [queue, lifetime, weakSelf](StopReason reason) {
        postToModel(queue, lifetime, weakSelf, [reason](FlowModel& m, CaptureEffects& self) {
            self.captureStopped(m, reason);
        });
    };
    auto onFirstFrame = [queue, lifetime](std::int64_t hostNs) {
        // Whole milliseconds, rounded up: the first frame is never placed before its time.
        const std::int64_t atMs = hostNs / nanosecondsPerMs + (hostNs % nanosecondsPerMs > 0);
        if (const auto main = queue.lock()) {
            main->post([lifetime, atMs] {
                if (const auto m = lifetime.lock()) (*m)->send(flow_event::FirstFrame{atMs});
            });
        }
    };

    model.tasks().start([=, store = std::move(store)](std::stop_token) {
        Started result{game, reports, cancelled, nullptr, {}, {}, {}, StartFailure::other};
        std::optional<RecordingStore::NewClip> clip;
        try {
            // A new recording is bound only after the platform heard of the previous one's end.
            if (previous && previous->valid()) previous->wait();
            std::optional<RecordingBinding> binding;
            if (reports && session) binding = reports->bind(session->scope());
            if (!store) throw std::runtime_error("no recordings folder");
            clip = store->newClip(UUID::random());
            SessionManifest manifest(clip->sessionId, participationId, startedAtUnixMs, "recording",
                                     std::nullopt, 0, 0, std::string(RecordingStore::recordingName),
                                     0, appVersion);
            manifest.recordingContextId =
                binding ? binding->recordingContextId : std::optional<std::string>();
            if (binding) {
                if (!clips) throw std::runtime_error("no clip store");
                clips->begin(*clip, *binding, testMode);
            }
            store->writeManifest(manifest, clip->directory);
            std::shared_ptr<Session> recording = makeSession(SessionRequest{
                clip->recordingURL, game.processID, game.bundleId, game.identity, maximumNs});
            recording->setHandlers(onAutoStop, onFirstFrame);
            recording->start();
            result.session = std::move(recording);
            result.directory = clip->directory;
            result.manifest = std::move(manifest);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            result.errorText = reports ? std::string(startFailedText) : describe(error);
            if (clip) {
                // With the real platform a started file stays for the clip store to settle;
                // everything else goes, so a failed start leaves nothing behind.
                std::error_code ignored;
                const bool keep = reports && std::filesystem::exists(clip->recordingURL, ignored);
                if (!keep) std::filesystem::remove_all(clip->directory, ignored);
            }
            result.failure = FlowModel::classify(error, game.processID);
        }
        postToModel(queue, lifetime, weakSelf,
                    [result = std::move(result)](FlowModel& m, CaptureEffects& self) mutable {
                        self.started(m, std::move(result));
                    });
    });
}

void CaptureEffects::started(FlowModel& model, Started result) {
    if (pendingStartCancelled_ == result.cancelled) pendingStartCancelled_.reset();
    if (!result.session) {
        model.lastStartError = result.errorText;
        model.send(flow_event::CaptureFailed{result.failure});
        return;
    }
    if (*result.cancelled) {
        // A stop came while this start was under way and was answered with an empty clip: no
        // one would ever stop this session. It is stopped at once, its folder (sealed before
        // its first frame, never reported) removed, and the start counts as failed.
        const std::int64_t nowNs = model.clock().elapsedMs() * nanosecondsPerMs;
        model.tasks().start(
            [session = result.session, directory = result.directory, nowNs](std::stop_token) {
                session->seal(nowNs);
                (void)session->stop(nowNs);
                std::error_code ignored;
                std::filesystem::remove_all(directory, ignored);
            });
        model.send(flow_event::CaptureFailed{StartFailure::other});
        return;
    }
    const std::string sessionId = result.manifest.sessionId;
    active_ = ActiveCapture{result.session, result.directory, result.manifest};

    if (AppWorkspace* workspace = model.workspace()) {
        // A reused pid of another application is left alone.
        const auto app = workspace->running(result.game.processID);
        if (app && app->bundleId == result.game.bundleId)
            workspace->activate(result.game.processID);
    }

    if (result.reports) {
        if (const auto wire = RecordingStore::wireID(sessionId)) {
            auto onRefusal = [queue = std::weak_ptr<MainQueue>(model.sharedQueue()),
                              lifetime = model.lifetime(), weakSelf = weak_from_this(), sessionId] {
                postToModel(
                    queue, lifetime, weakSelf, [sessionId](FlowModel& m, CaptureEffects& self) {
                        if (!self.active_ || self.active_->manifest.sessionId != sessionId) return;
                        m.send(flow_event::CaptureAutoStopped{StopReason::processInterrupted});
                    });
            };
            model.captureEvents = chainReport(
                model.tasks(), model.captureEvents,
                [reports = result.reports, clipId = *wire, onRefusal = std::move(onRefusal)](
                    std::stop_token stop) { reports->started(clipId, onRefusal, stop); });
        }
    }
    model.send(flow_event::CaptureStarted{});
}

void CaptureEffects::stopCapture(FlowModel& model, std::int64_t hostNs) {
    if (!active_) {
        if (pendingStartCancelled_) *pendingStartCancelled_ = true;
        model.send(flow_event::CaptureFinished{FinishedClip{}});
        return;
    }
    // The file ends at the stop's time however long the rest takes.
    active_->session->seal(hostNs);
    ActiveCapture capture = std::move(*active_);
    active_.reset();

    const StopReason reason = model.flow().stopReason().value_or(StopReason::userStop);
    const auto& timeline = model.flow().timeline();
    const std::int64_t pausedMs = timeline ? timeline->pausedTotalMs() : 0;
    const std::int64_t pauseCount = timeline ? timeline->pauseCount() : 0;
    std::shared_ptr<Reports> reports = parts_.reportsOf(model);
    std::optional<RecordingStore> store = model.store();

    std::weak_ptr<FlowModel*> lifetime = model.lifetime();
    std::weak_ptr<MainQueue> queue = model.sharedQueue();
    std::weak_ptr<CaptureEffects> weakSelf = weak_from_this();
    model.tasks().start(
        [=, capture = std::move(capture), store = std::move(store)](std::stop_token) {
            RecordingReport report = capture.session->stop(hostNs);
            SessionManifest manifest = capture.manifest;
            manifest.finish(report, reason, pausedMs, pauseCount, SystemTimeSource().unixMs(),
                            reports != nullptr);
            if (reports && manifest.recorderFinalized != std::optional<bool>(true))
                report.fileErrors.emplace_back(notFinalizedText);
            bool unsaved = false;
            try {
                if (!store) throw std::runtime_error("no recordings folder");
                store->writeManifest(manifest, capture.directory);
            } catch (const std::exception&) {
                // The manifest on disk still says "recording": the clip store treats it as unsent
                // and unfinished.
                report.fileErrors.emplace_back(manifestUnsavedText);
                unsaved = true;
            }
            const bool finalized = manifest.status == "completed" && report.fileErrors.empty();
            postToModel(queue, lifetime, weakSelf,
                        [report = std::move(report), unsaved, finalized, reports](FlowModel& m,
                                                                                  CaptureEffects&) {
                            m.lastReport = report;
                            if (unsaved) m.setMediaCleanupFailed(true);
                            // The stopped report is in the chain before the flow hears of the stop,
                            // so the next start and a send wait for it.
                            if (reports) {
                                m.captureEvents =
                                    chainReport(m.tasks(), m.captureEvents,
                                                [reports, finalized](std::stop_token stop) {
                                                    reports->stopped(finalized, stop);
                                                });
                            }
                            m.send(flow_event::CaptureFinished{report.finishedClip()});
                        });
        });
}

void CaptureEffects::pauseCapture(FlowModel&, std::int64_t hostNs) {
    if (active_) active_->session->pause(hostNs);
}

void CaptureEffects::resumeCapture(FlowModel&, std::int64_t hostNs) {
    if (active_) active_->session->resume(hostNs);
}

void CaptureEffects::captureStopped(FlowModel& model, StopReason reason) {
    const PermissionSnapshot fresh = model.permissionSystem().read();
    if (stop_reason::attributed(reason, fresh) == StopReason::permissionRevoked) {
        model.setSnapshot(fresh);
        model.forgetFreshProbe();
        model.send(flow_event::Permissions{fresh});
        return;
    }
    model.send(flow_event::CaptureAutoStopped{reason});
}

}  // namespace tolvane
