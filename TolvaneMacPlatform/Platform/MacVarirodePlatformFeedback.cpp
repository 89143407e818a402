/*
 * Sends notes and the questionnaire through the recorder session and condenses what the session,
 * its view and the clip store know into DeliveryFacts. Saving and retrying keep one order: act on
 * the session, remember a notes send that went through, throw if the session now holds a refusal,
 * then rebuild the facts. The set of acknowledged participations is the one piece of state kept
 * here, guarded by feedbackLock_; the rest is read from the session on each call.
 */
#include <variant>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

namespace tolvane {

namespace {

// Lets a FeedbackFailure through unchanged, so its kind survives, and converts anything else. The
// decltype return type lets the same wrapper serve calls that return void, an optional or a
// result.
template <typename Body>
auto feedbackFolded(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const FeedbackFailure&) {
        throw;
    } catch (...) {
        throw FeedbackFailure::from(std::current_exception());
    }
}

FeedbackFailure foldedFeedback(const APIError& error) {
    return FeedbackFailure::from(std::make_exception_ptr(error));
}

}  // namespace

// Keeps just the two refusals that concern the access code. Any other refusal yields nothing, so
// `deliver` does not report it as FeedbackSendRefused.
std::optional<PlatformError> MacVarirodePlatform::feedbackRefusal() const {
    const auto refusal = session_->refusal();
    if (!refusal) return std::nullopt;
    PlatformError folded = PlatformError::from(std::make_exception_ptr(*refusal));
    if (folded.is<PlatformError::WrongPlatform>() || folded.is<PlatformError::CodeReplaced>())
        return folded;
    return std::nullopt;
}

std::optional<DeliveryFacts> MacVarirodePlatform::facts(std::optional<std::int64_t> uploaded,
                                                        std::optional<bool> minimumReached) {
    const RecorderSessionState state = session_->state();
    if (!state.view) return std::nullopt;
    const EnrollmentView& view = *state.view;
    const bool notesPending = session_->pendingNotes().has_value();
    const bool notesSent = session_->notesSent(view.participationId);
    const bool answeredLocally = session_->questionnaireAnsweredLocally();
    const bool questionnairePending = session_->questionnairePending(false);
    const MacClipStore::LocalMedia media =
        clipStore_ ? clipStore_->localMedia(view) : MacClipStore::LocalMedia{};

    const bool onboarding = view.kind == std::optional<std::string>("onboarding");
    // A receipt or the submitted state is enough for any kind of session. An onboarding also
    // counts when its own record says submitted, completed or not required; an absent flag
    // compares unequal to both values, so only an explicit false for `required` counts.
    const bool submitted = view.receipt.has_value() || view.state == "submitted" ||
                           (onboarding && view.onboarding &&
                            (view.onboarding->status == std::optional<std::string>("submitted") ||
                             view.onboarding->completed == std::optional<bool>(true) ||
                             view.onboarding->required == std::optional<bool>(false)));
    bool acknowledged = false;
    {
        std::lock_guard guard(feedbackLock_);
        acknowledged = notesAcknowledged_.count(view.participationId) != 0;
    }
    // Notes stop being owed as soon as one source accounts for them. The local acknowledgement
    // covers a view that lags behind: after a flush returned `sent`, `view.notes` may still be
    // absent, yet nothing is owed.
    const bool notesOwed = (!view.notes || view.notes->answered != std::optional<bool>(true)) &&
                           !notesPending && !notesSent && !acknowledged;
    const std::int64_t minimumMs = view.minimumActiveSeconds * 1000;

    DeliveryFacts f;
    f.isOnboarding = onboarding;
    if (view.receipt && !view.receipt->receiptId.empty()) f.receiptId = view.receipt->receiptId;
    f.contactURL =
        view.receipt && view.receipt->contactURL ? view.receipt->contactURL : view.contactURL;
    f.acceptedActiveMs = view.receipt ? view.receipt->acceptedActiveMs : view.acceptedActiveMs;
    f.minimumActiveMs = minimumMs;
    // The caller's verdict wins, and a submitted view counts as reached whatever its numbers say.
    // Otherwise a minimum of 60 seconds becomes 60000 ms, so 59999 accepted ms is too little and
    // 60000 is enough; without a positive minimum, one accepted millisecond suffices.
    if (minimumReached) {
        f.minimumReached = *minimumReached;
    } else if (submitted) {
        f.minimumReached = true;
    } else if (view.minimumActiveSeconds > 0) {
        f.minimumReached = view.acceptedActiveMs >= minimumMs;
    } else {
        f.minimumReached = view.acceptedActiveMs > 0;
    }
    f.uploaded = uploaded.value_or(0);
    f.submitted = submitted;
    f.onboardingInReview = onboarding && view.onboarding &&
                           view.onboarding->status == std::optional<std::string>("submitted");
    f.needsNotes = view.kind == std::optional<std::string>("varirode") && notesOwed;
    f.notesPending = notesPending;
    // Both flags need a view that still owes the questionnaire. A local answer clears the need,
    // while its undelivered copy shows as pending.
    const bool owesQuestionnaire = RecorderSession::needsQuestionnaire(view);
    f.needsQuestionnaire = owesQuestionnaire && !answeredLocally;
    f.questionnairePending = owesQuestionnaire && questionnairePending;
    f.unsentRecordings = media.unsent;
    f.deletedRecordings = media.deleted;
    f.cleanupFailed = media.cleanupFailed;
    return f;
}

// Files the acknowledgement under the participation of the view held now; without a view there is
// no key to file it under.
void MacVarirodePlatform::acknowledgeNotes() {
    const RecorderSessionState state = session_->state();
    if (!state.view) return;
    std::lock_guard guard(feedbackLock_);
    notesAcknowledged_.insert(state.view->participationId);
}

DeliveryFacts MacVarirodePlatform::saveNotes(const NotesDraft& draft) {
    feedbackFolded([&] {
        return session_->saveNotes(draft.answers, draft.comment.empty()
                                                      ? std::nullopt
                                                      : std::optional<std::string>(draft.comment));
    });
    // A result other than `sent` is no error here: notes still waiting show up as `notesPending`
    // in the returned facts.
    if (session_->flushNotes(true) == SessionNotesOutbox::DeliveryResult::sent) acknowledgeNotes();
    // The refusal is read from the session, not from the flush result, so this must follow the
    // flush.
    if (const auto refusal = session_->refusal()) throw foldedFeedback(*refusal);
    const auto result = facts(0, std::nullopt);
    if (!result) throw FeedbackFailure(FeedbackFailure::Kind::failed);
    return *result;
}

// Touches only what is pending, notes first. A refusal after the notes ends the call before the
// questionnaire is tried; with nothing pending, the current facts are simply returned.
DeliveryFacts MacVarirodePlatform::retryFeedback() {
    if (session_->pendingNotes()) {
        if (session_->flushNotes(true) == SessionNotesOutbox::DeliveryResult::sent)
            acknowledgeNotes();
        if (const auto refusal = session_->refusal()) throw foldedFeedback(*refusal);
    }
    if (session_->questionnairePending(false)) {
        try {
            session_->flushQuestionnaire(true);
        } catch (...) {
            // Its effect shows in the facts: the questionnaire stays pending.
        }
        if (const auto refusal = session_->refusal()) throw foldedFeedback(*refusal);
    }
    const auto result = facts(0, std::nullopt);
    if (!result) throw FeedbackFailure(FeedbackFailure::Kind::failed);
    return *result;
}

std::optional<RecorderSession::QuestionnaireEditor> MacVarirodePlatform::questionnaireEditor() {
    return feedbackFolded([&] { return session_->questionnaireEditor(false); });
}

void MacVarirodePlatform::saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw) {
    feedbackFolded([&] { session_->saveQuestionnaireDraft(raw); });
}

QuestionnaireOutcome MacVarirodePlatform::submitQuestionnaire(const QuestionnaireRawAnswers& raw) {
    const QuestionnaireDeliveryResult result =
        feedbackFolded([&] { return session_->submitQuestionnaire(raw); });
    const std::optional<DeliveryFacts> current = facts(0, std::nullopt);
    // Missing facts fail only the outcomes that carry them, so NeedsReview or Rejected can still
    // be returned without a view.
    const auto needFacts = [&current]() -> const DeliveryFacts& {
        if (!current) throw FeedbackFailure(FeedbackFailure::Kind::failed);
        return *current;
    };
    using R = QuestionnaireDeliveryResult;
    return std::visit(
        [&](const auto& value) -> QuestionnaireOutcome {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, R::Completed>) {
                return {QuestionnaireOutcome::Delivered{needFacts()}};
            } else if constexpr (std::is_same_v<T, R::Idle> || std::is_same_v<T, R::RetryLater>) {
                return {QuestionnaireOutcome::SavedForRetry{needFacts()}};
            } else if constexpr (std::is_same_v<T, R::DraftNeedsReview>) {
                return {QuestionnaireOutcome::NeedsReview{}};
            } else if constexpr (std::is_same_v<T, R::Invalid>) {
                return {QuestionnaireOutcome::Rejected{}};
            } else if constexpr (std::is_same_v<T, R::UpgradeRequired>) {
                // The text is passed on only if the folded error is itself an upgrade demand; text
                // of another kind would not fit this outcome.
                const FeedbackFailure fold = foldedFeedback(value.error);
                return {QuestionnaireOutcome::UpgradeRequired{
                    fold.kind == FeedbackFailure::Kind::upgradeRequired ? fold.text
                                                                        : std::nullopt}};
            } else if constexpr (std::is_same_v<T, R::Reauthenticate>) {
                // A rejected access code is thrown, whereas other demands to authenticate again
                // are returned as an ended session.
                if (ErrorCode::isCodeRejection(value.error.code)) throw foldedFeedback(value.error);
                return {QuestionnaireOutcome::SessionEnded{}};
            } else {
                // Makes a newly added result alternative a compile error instead of letting it
                // pass as Closed.
                static_assert(std::is_same_v<T, R::Dropped>);
                return {QuestionnaireOutcome::Closed{}};
            }
        },
        result.value);
}

}  // namespace tolvane
