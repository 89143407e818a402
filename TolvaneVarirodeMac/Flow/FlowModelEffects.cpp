// The effect executor: the one place where the flow's effects become actions.

#include <exception>
#include <utility>

#include "TolvaneCore/Base/Overloaded.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace {

// Event stamps are in milliseconds and the capture seams take nanoseconds, so an event at 1,500 ms
// reaches them as 1,500,000,000.
constexpr std::int64_t nanosecondsPerMs = 1'000'000;

// With no session there is no scope at all, and the install and launch seams must accept that
// absence.
std::optional<GameScope> scopeOf(const std::optional<SessionParameters>& session) {
    if (!session) return std::nullopt;
    return session->scope();
}

}  // namespace

// Dispatches by the effect's type. The visitor has no catch-all branch, so a new kind of effect
// does not compile until it is given an action here.
void FlowModel::run(const FlowEffect& effect, std::int64_t eventMs) {
    ShellEffects& fx = *services_.effects;
    // Stop, pause and resume take the time of the event, not of this call, so time spent on
    // earlier effects of the same event does not shift the point they refer to.
    const std::int64_t hostNs = eventMs * nanosecondsPerMs;
    namespace e = flow_effect;
    std::visit(
        Overloaded{
            [&](const e::Redeem&) {
                // Must come before the task starts, since the redeem call may begin on another
                // thread at once.
                if (const auto update = updater()) update->beforeRedeeming();
                startPlatformTask(effect);
            },
            [&](const e::ConfirmConsent&) { startPlatformTask(effect); },
            [&](const e::RefreshSession&) { startPlatformTask(effect); },
            [&](const e::VerifySession&) { startPlatformTask(effect); },
            [&](const e::DownloadGuide& d) { fx.downloadGuide(*this, d.attempt); },
            [&](const e::RequireUpdate& r) { requireUpdate(r.minimumVersion); },
            [&](const e::StartCapture& s) { fx.startCapture(*this, s.game); },
            // The reason stays with the flow; the capture only needs the time.
            [&](const e::StopCapture&) { fx.stopCapture(*this, hostNs); },
            [&](const e::ReleaseGuide&) { releaseGuide(); },
            [&](const e::InstallGame&) {
                // Read when the effect runs, so the seam gets the delivery and scope of the
                // session the flow holds now; without a session both are empty.
                const auto& session = flow_.session();
                fx.installGame(*this, session ? session->delivery : std::nullopt, scopeOf(session));
            },
            [&](const e::ConfirmSteamInstall&) { fx.confirmSteamInstall(*this); },
            [&](const e::CancelInstall&) { fx.cancelInstall(*this); },
            [&](const e::LaunchGame&) {
                const auto& session = flow_.session();
                fx.launchGame(*this, session ? session->gameName : std::string(), scopeOf(session));
            },
            [&](const e::ReleaseGame&) {
                // With no delivery service there is nothing to release, and the seam is not
                // called.
                if (services_.delivery) fx.releaseGame(*this);
            },
            [&](const e::PauseCapture&) { fx.pauseCapture(*this, hostNs); },
            [&](const e::ResumeCapture&) { fx.resumeCapture(*this, hostNs); },
            [&](const e::BringGameToFront&) { bringGameToFront(); },
            [&](const e::SendRecordings&) { fx.sendRecordings(*this); },
        },
        effect);
}

void FlowModel::startPlatformTask(const FlowEffect& effect) {
    // The call runs on the task runner; its result is posted back and applied on the main
    // thread. No result is filtered here: the flow decides whether a late one still applies.
    std::shared_ptr<VarirodePlatform> platform = services_.platform;
    std::shared_ptr<MacClipStore> clips;
    // Only redeeming a code on the real platform client with a clip store can lead to a discard
    // offer. In every other case `clips` stays null, and that null later tells the task to skip
    // both the listing and the offer.
    const bool offersDiscard = std::holds_alternative<flow_effect::Redeem>(effect) &&
                               realPlatform() != nullptr && services_.clips != nullptr;
    if (offersDiscard) clips = services_.clips;
    // The task holds the model weakly and touches it only in the closure posted to the main queue.
    // The platform, clip store and queue are held strongly, so they last until the call ends even
    // if the model goes first.
    std::weak_ptr<FlowModel*> weak = self_;
    std::shared_ptr<MainQueue> queue = services_.queue;
    // The effect is captured by copy because the caller's reference may be gone by the time the
    // task runs.
    services_.tasks->start([weak, queue, platform, clips, effect](std::stop_token stop) {
        namespace e = flow_effect;
        namespace ev = flow_event;
        // Filled by either the try or the catch, so it holds an event when it is moved into the
        // posted closure.
        std::optional<FlowEvent> result;
        try {
            result =
                std::visit(Overloaded{
                               [&](const e::Redeem& r) -> FlowEvent {
                                   return ev::CodeRedeemed{platform->redeem(r.code, stop)};
                               },
                               [&](const e::ConfirmConsent& c) -> FlowEvent {
                                   return ev::ConsentConfirmed{
                                       platform->confirmConsent(c.context, c.ticked, stop)};
                               },
                               [&](const e::RefreshSession&) -> FlowEvent {
                                   return ev::SessionRefreshed{platform->refresh(stop)};
                               },
                               [&](const e::VerifySession&) -> FlowEvent {
                                   // The same platform call as for RefreshSession; only the event
                                   // differs, in success and in failure, which lets the flow tell
                                   // a verification from a plain refresh.
                                   return ev::SessionVerified{platform->refresh(stop)};
                               },
                               [&](const auto&) -> FlowEvent { throw PlatformError::failed(); },
                           },
                           effect);
        } catch (...) {
            const PlatformError error = PlatformError::from(std::current_exception());
            // The failure event is picked by the effect that was asked for. RefreshSession has no
            // branch of its own and takes the last one.
            result = std::visit(
                Overloaded{
                    [&](const e::Redeem&) -> FlowEvent { return ev::CodeFailed{error}; },
                    [&](const e::ConfirmConsent&) -> FlowEvent { return ev::ConsentFailed{error}; },
                    [&](const e::VerifySession&) -> FlowEvent {
                        return ev::SessionVerificationFailed{error};
                    },
                    [&](const auto&) -> FlowEvent { return ev::RefreshFailed{error}; },
                },
                effect);
        }
        // The recordings that may be discarded are listed here, off the main thread; the offer
        // is made after the result has been applied.
        std::vector<std::string> candidates;
        // This also runs after a failed redeem, since the listing does not depend on the result.
        if (clips && !stop.stop_requested()) {
            try {
                candidates = clips->discardCandidates();
            } catch (const std::exception&) {
                // A failed listing costs only the offer; the platform's result is still delivered.
                candidates.clear();
            }
        }
        queue->post([weak, event = std::move(*result), candidates = std::move(candidates),
                     offers = clips != nullptr]() mutable {
            const auto self = weak.lock();
            if (!self) return;
            FlowModel& model = **self;
            model.send(event);
            // The flag is set only when there is something to offer. If the first redeem finds no
            // recordings and the second finds two, the second makes the offer, and later ones in
            // this launch make none.
            if (offers && !model.offeredDiscardThisLaunch && !candidates.empty()) {
                model.offeredDiscardThisLaunch = true;
                model.setDiscardOffer(std::move(candidates));
            }
        });
    });
}

void FlowModel::requireUpdate(const std::optional<std::string>& minimumVersion) {
    // A pending game release finishes before the update model hears of the requirement.
    services_.effects->afterRelease(*this,
                                    [weak = std::weak_ptr<FlowModel*>(self_), minimumVersion] {
                                        // The model and the update model are both looked up when
                                        // the release is over, as either may have gone in the
                                        // meantime.
                                        const auto self = weak.lock();
                                        if (!self) return;
                                        if (const auto update = (*self)->updater())
                                            update->require(minimumVersion, **self);
                                    });
}

// The order matters: the download is cancelled and the player stopped before the file is withdrawn
// from the screens, and the folder is emptied last. The published state is cleared even when there
// is no guide folder.
void FlowModel::releaseGuide() {
    services_.effects->cancelGuideDownload(*this);
    if (guidePlayerStop) guidePlayerStop();
    setGuideFile(std::nullopt);
    setGuideProgress(std::nullopt);
    if (!services_.guideDirectory) return;
    const auto real = realPlatform();
    const GuideFetcher fetcher(real ? real->guideDownloadPolicy() : DownloadUrlPolicy(),
                               *services_.guideDirectory);
    // On this thread, before anything else can start: a removal running elsewhere would delete
    // the staging file of a download asked for right after this release. The folder holds one
    // video and at most a few staging files.
    fetcher.removeAll();
}

// Both the process ID and the bundle ID must match. If the game quit and its ID now belongs to
// another app, that app is not brought forward.
void FlowModel::bringGameToFront() {
    const auto& game = flow_.game();
    if (!game || !services_.workspace) return;
    const auto app = services_.workspace->running(game->processID);
    if (!app || app->bundleId != game->bundleId) return;
    services_.workspace->activate(game->processID);
}

}  // namespace tolvane
