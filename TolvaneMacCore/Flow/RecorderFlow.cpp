/*
 * Routes events to their handlers and derives from the flow's state what the screens may show or
 * offer. `apply` is the entry for events; the queries only read the stage, session, timeline and
 * banner, so their answers change as soon as that state does. Stage choice for a session and the
 * guide bookkeeping work together: the scope check clears an old completion mark, and `stageFor`
 * then asks `guideNeeded` whether the guide comes first.
 */
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

#include <ostream>
#include <type_traits>

#include "TolvaneCore/Base/Overloaded.hpp"

namespace tolvane {

// While the permissions stage is shown at the start, `resumeStage_` keeps its default, so
// `heldStage` already reports accessCode.
RecorderFlow::RecorderFlow(PermissionSnapshot permissions, std::int64_t countdownSeconds)
    : stage_(permissions.isReady() ? FlowStage::accessCode : FlowStage::permissions),
      permissions_(permissions),
      countdownSeconds_(countdownSeconds < 0 ? 0 : countdownSeconds) {}

// The overload of `on` is picked by the event's type at compile time, so an event type that no
// overload accepts does not build.
RecorderFlow::Effects RecorderFlow::apply(const FlowEvent& event, std::int64_t nowMs) {
    return std::visit([&](const auto& e) { return on(e, nowMs); }, event);
}

std::optional<FlowNotice> RecorderFlow::notice(const PlatformError& error) {
    using E = PlatformError;
    namespace n = flow_notice;
    // The specific lambdas win over the generic last one, which only takes the remaining cases. A
    // new error case that is not also a FlowNotice alternative fails to compile there.
    return std::visit(
        Overloaded{
            [](const E::UpgradeRequired&) -> std::optional<FlowNotice> { return std::nullopt; },
            [](const E::RateLimited& e) -> std::optional<FlowNotice> {
                if (!e.retryAfterSeconds) return n::RateLimited{std::nullopt};
                // For example, 61 seconds give 1 + 1 = 2 minutes, 60 give 1, and 0 or less gives
                // 1.
                const std::int64_t seconds = *e.retryAfterSeconds;
                // Minutes rounded up, never below 1; written so that the
                // largest seconds value cannot overflow.
                std::int64_t minutes = seconds <= 0 ? 1 : seconds / 60 + (seconds % 60 != 0);
                return n::RateLimited{minutes < 1 ? 1 : minutes};
            },
            [](const E::MalformedCode&) -> std::optional<FlowNotice> { return n::CodeMalformed{}; },
            [](const E::Unavailable&) -> std::optional<FlowNotice> {
                return n::PlatformUnavailable{};
            },
            [](const E::Failed&) -> std::optional<FlowNotice> { return n::RequestFailed{}; },
            // The cases the banner shares with the error pass through as they are.
            [](const auto& shared) -> std::optional<FlowNotice> { return shared; },
        },
        error.value());
}

std::optional<std::string> RecorderFlow::guideKey(const std::optional<SessionParameters>& session) {
    if (!session || !session->isOnboarding || !session->guide) return std::nullopt;
    // The separators keep neighbouring parts apart: without them, "ab" with "c" would give the
    // same key as "a" with "bc".
    return session->participationId + "|" + session->recordingContextId.value_or("") + "|" +
           session->guide->sha256;
}

// Compares only the video's hash, not the participation or context. A mark left from another scope
// with the same video would count as done unless `forgetGuideMarkIfScopeChanged` cleared it first.
bool RecorderFlow::guideNeeded(const SessionParameters& session) const {
    return session.isOnboarding && session.guide &&
           (!guideDoneSha_ || *guideDoneSha_ != session.guide->sha256);
}

FlowStage RecorderFlow::heldStage() const {
    return stage_ == FlowStage::permissions ? resumeStage_ : stage_;
}

UpdateActivity RecorderFlow::updateActivity() const {
    const bool installBusy =
        installStep_ == InstallStep::installing || installStep_ == InstallStep::launching;
    // A held session alone makes the flow busy; the flags also cover work that can run without
    // one, such as redeeming a code.
    const bool busy = summary_.has_value() || isRedeeming_ || isRefreshing_ ||
                      isVerifyingSession_ || isConfirmingConsent_ || stage_ == FlowStage::sending ||
                      session_.has_value() || installBusy;
    return UpdateActivity{stage_, busy};
}

std::optional<UnavailableKind> RecorderFlow::unavailable() const {
    // A banner left from an earlier code is not reported while a new one is being redeemed.
    if (stage_ != FlowStage::accessCode || isRedeeming_ || !banner_) return std::nullopt;
    if (const auto* replaced = std::get_if<flow_notice::CodeReplaced>(&*banner_)) {
        return unavailable_kind::Replaced{replaced->serverText};
    }
    if (const auto* closed = std::get_if<flow_notice::CodeClosed>(&*banner_)) {
        return unavailable_kind::Closed{closed->closure};
    }
    if (const auto* unsupported = std::get_if<flow_notice::SessionUnsupported>(&*banner_)) {
        return unavailable_kind::Unsupported{unsupported->reason};
    }
    return std::nullopt;
}

std::optional<HoldingReason> RecorderFlow::holdingReason() const {
    if (stage_ != FlowStage::holding || !session_) return std::nullopt;
    // Everything except `noBuild` counts as pending steps, including a ready session that
    // `stageFor` holds only because its delivery is pending.
    return session_->readiness == SessionReadiness::noBuild ? HoldingReason::noBuild
                                                            : HoldingReason::stepsPending;
}

std::optional<RecordingLimits::ClipPlan> RecorderFlow::plan() const {
    if (!session_) return std::nullopt;
    return session_->plan(creditedMs_);
}

bool RecorderFlow::waitingForFirstFrame() const {
    return stage_ == FlowStage::recording && timeline_ &&
           timeline_->phase() == RecordingPhase::idle;
}

bool RecorderFlow::offersPause(std::int64_t nowMs) const {
    if (stage_ != FlowStage::recording || !timeline_ || !session_) return false;
    if (!timeline_->isRunning()) return false;
    // An onboarding recording stops offering a pause once it is long enough to finish; other
    // sessions offer it for as long as the timeline runs.
    return !(session_->isOnboarding && timeline_->canFinish(nowMs));
}

bool RecorderFlow::canPause(std::int64_t nowMs) const {
    return timeline_ && timeline_->isActive() && offersPause(nowMs);
}

bool RecorderFlow::canFinish(std::int64_t nowMs) const {
    return stage_ == FlowStage::recording && timeline_ && timeline_->canFinish(nowMs);
}

// The first stage of a newly adopted or changed session. It never names
// install or chooseGame: callers turn briefing into install themselves.
FlowStage RecorderFlow::stageFor(const SessionParameters& session) const {
    // Checked before readiness, so a pending delivery holds the session even when consent is still
    // needed.
    if (session.deliveryPending) return FlowStage::holding;
    switch (session.readiness) {
        case SessionReadiness::stepsPending:
        case SessionReadiness::noBuild:
            return FlowStage::holding;
        case SessionReadiness::needsConsent:
            return FlowStage::consent;
        case SessionReadiness::ready:
            break;
    }
    return guideNeeded(session) ? FlowStage::guide : FlowStage::briefing;
}

// The completed-guide mark belongs to one guide scope: a new participation,
// recording context or video asks for the guide again.
void RecorderFlow::forgetGuideMarkIfScopeChanged(const SessionParameters& next) {
    // Must run while `session_` still holds the previous session; once it is replaced by `next`,
    // the keys are equal and the old mark stays.
    if (guideKey(session_) != guideKey(next)) guideDoneSha_.reset();
}

// With no attempt under way nothing matches, so a result that belongs to an earlier attempt can be
// told from a current one.
bool RecorderFlow::isCurrentGuideAttempt(const GuideAttempt& attempt) const {
    return guideScreen_.attempt() && *guideScreen_.attempt() == attempt;
}

void PrintTo(const RecorderFlow& flow, std::ostream* out) {
    *out << "RecorderFlow{stage=" << flow_stage::rawValue(flow.stage())
         << ", held=" << flow_stage::rawValue(flow.heldStage())
         << ", banner=" << (flow.banner() ? describe(*flow.banner()) : std::string("none")) << "}";
}

}  // namespace tolvane
