// Sending the recordings, then the notes, questionnaire and done screens.
#include <algorithm>

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

RecorderFlow::Effects RecorderFlow::on(const flow_event::SendPressed&, std::int64_t) {
    // Sending starts from two places only: a summary that is present, or the holding stage while
    // the session still has a delivery pending. A press anywhere else changes nothing.
    const bool fromSummary = stage_ == FlowStage::summary && summary_;
    const bool fromHolding = stage_ == FlowStage::holding && session_ && session_->deliveryPending;
    if (!fromSummary && !fromHolding) return {};
    return beginSend();
}

// Both entry stages funnel through here. The current stage must be copied into sendOrigin_ before
// stage_ is overwritten, because a failed or incomplete send returns to it.
RecorderFlow::Effects RecorderFlow::beginSend() {
    autoSendDue_ = false;
    sendOrigin_ = stage_;
    sendProgress_ = SendProgress(0);
    deliveryError_.reset();
    banner_.reset();
    stage_ = FlowStage::sending;
    return {flow_effect::SendRecordings{}};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SendProgress& e, std::int64_t) {
    // Progress that arrives outside the sending stage is dropped, so a late report cannot bring
    // back the value that SendFinished or SendFailed has reset.
    if (stage_ == FlowStage::sending) sendProgress_ = e.progress;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SendFinished& e, std::int64_t) {
    if (stage_ != FlowStage::sending) return {};
    sendProgress_.reset();
    deliveryFacts_ = e.facts;
    deliveryError_.reset();
    // Credit is taken over only when the session carries an accepted time itself; otherwise
    // creditedMs_ and the summary keep their values. A negative figure counts as 0, so -5 gives 0,
    // and the summary copy is kept equal to the flow's.
    if (session_ && session_->acceptedActiveMs) {
        creditedMs_ = std::max<std::int64_t>(e.facts.acceptedActiveMs, 0);
        if (summary_) summary_->creditedMs = creditedMs_;
    }
    const auto next = e.facts.nextStage();
    if (!next) {
        // Not complete yet: back to where sending began, without an error.
        stage_ = sendOrigin_.value_or(FlowStage::summary);
        sendOrigin_.reset();
        return {};
    }
    sendOrigin_.reset();
    stage_ = *next;
    guideDoneSha_.reset();
    if (deliversGame()) return {flow_effect::ReleaseGame{}};
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::SendFailed& e, std::int64_t) {
    if (stage_ != FlowStage::sending) return {};
    sendProgress_.reset();
    deliveryError_ = e.error;
    // The error is kept for the stage the send came from, with summary as the fallback when no
    // origin was stored. Clearing the origin afterwards leaves nothing stale for the next send.
    stage_ = sendOrigin_.value_or(FlowStage::summary);
    sendOrigin_.reset();
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::NotesSaved& e, std::int64_t) {
    if (stage_ != FlowStage::notes) return {};
    deliveryFacts_ = e.facts;
    // The saved facts decide the path: the questionnaire comes next only if it is still needed,
    // otherwise the flow is done.
    stage_ = e.facts.needsQuestionnaire ? FlowStage::questionnaire : FlowStage::done;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::QuestionnaireSaved& e, std::int64_t) {
    if (stage_ != FlowStage::questionnaire) return {};
    deliveryFacts_ = e.facts;
    stage_ = FlowStage::done;
    return {};
}

RecorderFlow::Effects RecorderFlow::on(const flow_event::FeedbackRetried& e, std::int64_t) {
    if (stage_ != FlowStage::done) return {};
    deliveryFacts_ = e.facts;
    // A retry from the done screen can reopen the questionnaire; without that need only the facts
    // are refreshed.
    if (e.facts.needsQuestionnaire) stage_ = FlowStage::questionnaire;
    return {};
}

// Only a code that moved to another platform or was replaced ends the
// session here; any other feedback failure leaves the flow as it is.
RecorderFlow::Effects RecorderFlow::on(const flow_event::FeedbackRefused& e, std::int64_t) {
    const bool feedbackStage = stage_ == FlowStage::sending || stage_ == FlowStage::notes ||
                               stage_ == FlowStage::questionnaire || stage_ == FlowStage::done;
    const bool ends =
        e.error.is<PlatformError::WrongPlatform>() || e.error.is<PlatformError::CodeReplaced>();
    if (!feedbackStage || !ends) return {};
    // The last recording's data goes first and the notice is set from the refusal before the held
    // session is ended.
    summary_.reset();
    timeline_.reset();
    stopReason_.reset();
    banner_ = notice(e.error);
    return endHeldSession(e.error);
}

}  // namespace tolvane
