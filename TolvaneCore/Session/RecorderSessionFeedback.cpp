// The feedback half of the recorder session: notes and questionnaire answers
// are kept by the two outboxes; this half picks the participation, the token
// and the language, and feeds the platform's refusals back into the
// session's failure policy. None of it takes the exclusive slot.

#include <mutex>

#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"

namespace tolvane {

namespace {

// The last error a notes send reported; written by the send that the outbox
// runs and read after the delivery returns.
class LastError {
public:
    // Keeps just the newest error: a later failure within the same delivery overwrites an earlier
    // one. The lock lets the send and the reader be on different threads.
    void set(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    std::exception_ptr get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

// Falls back to 0 when the view names no questionnaire or no version, so a stored form or
// completion of version 0 or higher then counts as recent enough in the comparisons below.
std::int64_t formVersionOf(const EnrollmentView& view) {
    if (!view.questionnaire || !view.questionnaire->formVersion) return 0;
    return *view.questionnaire->formVersion;
}

// Three states have an editor status of their own; whatever else the record holds, a completed or
// outdated one included, comes out as Editing. Callers therefore have to deal with Completed and
// Outdated before they rely on the status.
RecorderSession::QuestionnaireEditor::Status statusOf(
    const QuestionnaireOutboxRecord::State& state) {
    using Editor = RecorderSession::QuestionnaireEditor;
    if (const auto* upgrade = std::get_if<QuestionnaireOutboxRecord::UpgradeRequired>(&state)) {
        return Editor::UpgradeRequired{upgrade->minAppVersion};
    }
    if (std::holds_alternative<QuestionnaireOutboxRecord::Queued>(state)) return Editor::Queued{};
    if (std::holds_alternative<QuestionnaireOutboxRecord::Invalid>(state)) return Editor::Invalid{};
    return Editor::Editing{};
}

// The pointer refers into the result passed in, so it must not be used after that result is gone.
// Null means the outcome carries no error.
const APIError* payloadError(const QuestionnaireDeliveryResult& result) {
    if (const auto* dropped = std::get_if<QuestionnaireDeliveryResult::Dropped>(&result.value))
        return &dropped->error;
    if (const auto* again = std::get_if<QuestionnaireDeliveryResult::Reauthenticate>(&result.value))
        return &again->error;
    return nullptr;
}

}  // namespace

// The caller supplies the token; only the expiry comes from the session, copied under the lock.
// The object is built for one delivery and carries no further fields.
Enrollment RecorderSession::notesEnrollment(const std::string& participationId,
                                            const std::string& token) const {
    std::int64_t expiry = 0;
    {
        std::lock_guard lock(mutex_);
        expiry = tokenExpiresAtUnixMs_;
    }
    Enrollment enrollment(participationId, token, expiry, JSONValue::Object{});
    enrollment.withdrawn = false;
    return enrollment;
}

// Stores the notes in the outbox without sending them; flushNotes or flushRequiredNotes does the
// delivery.
SessionNotes RecorderSession::saveNotes(std::map<std::string, std::int64_t> answers,
                                        std::optional<std::string> comment) {
    const std::optional<EnrollmentView> view = currentView();
    // The kind is optional, and an absent kind compares unequal, so a participation without one is
    // refused just like one of another kind.
    if (!notes_ || !view || view->kind != std::optional<std::string>("varirode"))
        throw APIError("invalid_request");
    return notes_->save(view->participationId, std::move(answers), std::move(comment));
}

// A storage failure looks the same to the caller as having no notes, because an exception may not
// leave this method.
std::optional<SessionNotes> RecorderSession::pendingNotes() noexcept {
    try {
        const std::optional<EnrollmentView> view = currentView();
        if (!notes_ || !view) return std::nullopt;
        return notes_->pending(view->participationId);
    } catch (...) {
        return std::nullopt;
    }
}

// Best-effort delivery: a missing outbox, view or token, and an exception out of the outbox, come
// back as idle. flushRequiredNotes is the variant that reports these as errors.
SessionNotesOutbox::DeliveryResult RecorderSession::flushNotes(bool ignoringRetryGap,
                                                               std::stop_token stop) noexcept {
    using Result = SessionNotesOutbox::DeliveryResult;
    const std::optional<EnrollmentView> view = currentView();
    if (!notes_ || !view) return Result::idle;
    std::string token;
    try {
        token = activeToken();
    } catch (...) {
        return Result::idle;
    }
    const std::string& participation = view->participationId;
    // Held by shared pointer because the send callback captures it by value: callback and method
    // then see the same object, whatever copies are made of the callback.
    auto lastError = std::make_shared<LastError>();
    const auto api = api_;
    Result result = Result::idle;
    bool threw = false;
    try {
        result = notes_->deliver(
            notesEnrollment(participation, token), ignoringRetryGap, false,
            [api, lastError, stop](const std::string& bearer, const SessionNotes& notes) {
                // The error is noted on its way through and thrown on unchanged, so the outbox
                // still sees the failed send while the session can look at the cause afterwards.
                try {
                    api->postRatings(bearer, notes, stop);
                } catch (...) {
                    lastError->set(std::current_exception());
                    throw;
                }
            },
            stop);
    } catch (...) {
        threw = true;
    }
    // This comes before the check of threw, so a rejected code reaches the failure policy even
    // when the delivery itself ended in an exception. Other errors, such as a lost connection, are
    // left out of the policy here.
    if (const std::exception_ptr error = lastError->get()) {
        if (ErrorCode::isCodeRejection(ErrorMapping::code(error))) noteFailure(error, token);
    }
    if (threw) return Result::idle;
    if (result == Result::sent) {
        std::lock_guard lock(mutex_);
        notesSentFor_.insert(participation);
    }
    return result;
}

// For callers that cannot go on without the notes. It ignores the retry gap, and unlike flushNotes
// it hands any delivery failure to the failure policy, not just code rejections, and then throws
// it on.
SessionNotesOutbox::DeliveryResult RecorderSession::flushRequiredNotes(std::stop_token stop) {
    using Result = SessionNotesOutbox::DeliveryResult;
    const std::optional<EnrollmentView> view = currentView();
    if (!notes_ || !view) throw APIError("invalid_request");
    const std::string token = activeToken();
    const auto api = api_;
    Result result = Result::idle;
    try {
        result = notes_->deliver(
            notesEnrollment(view->participationId, token), true, true,
            [api, stop](const std::string& bearer, const SessionNotes& notes) {
                api->postRatings(bearer, notes, stop);
            },
            stop);
    } catch (...) {
        noteFailure(std::current_exception(), std::nullopt);
        throw;
    }
    if (result == Result::sent) {
        std::lock_guard lock(mutex_);
        notesSentFor_.insert(view->participationId);
    }
    return result;
}

// Gives the outbox two callbacks, one that posts answers and one that fetches a form, both bound
// to the token read here. Without an outbox, view or token nothing is tried and the result is
// Idle.
QuestionnaireDeliveryResult RecorderSession::flushQuestionnaire(bool ignoringRetryGap,
                                                                std::stop_token stop) {
    const std::optional<EnrollmentView> view = currentView();
    if (!questionnaire_ || !view)
        return QuestionnaireDeliveryResult{QuestionnaireDeliveryResult::Idle{}};
    std::string token;
    try {
        token = activeToken();
    } catch (...) {
        return QuestionnaireDeliveryResult{QuestionnaireDeliveryResult::Idle{}};
    }
    const auto api = api_;
    // Copied so that the fetch callback does not touch the session; it stands in when the outbox
    // asks for a form without naming a language.
    const std::string configured = language_;
    QuestionnaireDeliveryResult result = questionnaire_->flush(
        view->participationId, ignoringRetryGap, preservesQuestionnaireOnExpiry_,
        [api, token, stop](const QuestionnaireSubmission& submission, const std::string& language) {
            api->postQuestionnaireAnswers(token, submission, language, stop);
        },
        [api, token, stop, configured](const std::string& language) {
            return api->questionnaire(token, language.empty() ? configured : language, stop);
        },
        stop);
    // Dropped and Reauthenticate carry their error inside the result instead of throwing it, so it
    // has to be wrapped as an exception before the failure policy can take it.
    if (const APIError* error = payloadError(result))
        noteFailure(std::make_exception_ptr(*error), token);
    return result;
}

// Queued answers count whatever their form version, while completed ones count only if their
// version is not behind the view's. Completed at 3 with the view at 4 gives false; with the view
// at 3 it gives true.
bool RecorderSession::questionnaireAnsweredLocally() noexcept {
    try {
        const std::optional<EnrollmentView> view = currentView();
        if (!questionnaire_ || !view) return false;
        const std::optional<QuestionnaireOutboxRecord> record =
            questionnaire_->record(view->participationId);
        if (!record) return false;
        if (std::holds_alternative<QuestionnaireOutboxRecord::Queued>(record->state)) return true;
        if (const auto* done = std::get_if<QuestionnaireOutboxRecord::Completed>(&record->state)) {
            return done->formVersion >= formVersionOf(*view);
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Outdated answers count only on request, since they cannot go out as they stand. A failure to
// read the record is reported as nothing pending.
bool RecorderSession::questionnairePending(bool includingOutdated) noexcept {
    try {
        const std::optional<EnrollmentView> view = currentView();
        if (!questionnaire_ || !view) return false;
        const std::optional<QuestionnaireOutboxRecord> record =
            questionnaire_->record(view->participationId);
        if (!record) return false;
        if (std::holds_alternative<QuestionnaireOutboxRecord::Queued>(record->state)) return true;
        return includingOutdated &&
               std::holds_alternative<QuestionnaireOutboxRecord::Outdated>(record->state);
    } catch (...) {
        return false;
    }
}

// Works from the stored record where it can and goes to the platform only when that record is
// missing, too old, in another language or due for an upgrade recheck. An empty return means there
// is nothing to fill in.
std::optional<RecorderSession::QuestionnaireEditor> RecorderSession::questionnaireEditor(
    bool recheckingUpgrade, std::stop_token stop) {
    using Record = QuestionnaireOutboxRecord;
    const std::optional<EnrollmentView> view = currentView();
    if (!questionnaire_ || !view || !needsQuestionnaire(*view)) return std::nullopt;
    const std::string& participation = view->participationId;
    const std::int64_t wanted = formVersionOf(*view);
    const std::string language = FlowPolicy::apiLanguage(language_);

    std::optional<Record> record = questionnaire_->record(participation);
    if (record) {
        if (const auto* done = std::get_if<Record::Completed>(&record->state);
            done && done->formVersion >= wanted) {
            return std::nullopt;
        }
    }
    // Outdated answers get one delivery attempt first, which may move the record on, so the record
    // is read again afterwards. If it is still outdated, no editor is offered.
    if (record && std::holds_alternative<Record::Outdated>(record->state)) {
        const QuestionnaireDeliveryResult result = flushQuestionnaire(true, stop);
        if (const auto* again =
                std::get_if<QuestionnaireDeliveryResult::Reauthenticate>(&result.value)) {
            // Other reauthentication errors are not thrown here; the state of the re-read record
            // decides instead.
            if (ErrorCode::isCodeRejection(again->error.code)) throw again->error;
        }
        record = questionnaire_->record(participation);
        if (record && std::holds_alternative<Record::Outdated>(record->state))
            throw APIError("questionnaire_outdated");
    }
    if (record && record->form) {
        // Queued answers are shown with the form they were given on, even if language or version
        // no longer fit, so answers waiting to be sent are not replaced by a new draft.
        if (std::holds_alternative<Record::Queued>(record->state)) {
            return QuestionnaireEditor{*record->form, record->rawAnswers,
                                       QuestionnaireEditor::Queued{}};
        }
        if (record->language == language && record->form->formVersion >= wanted) {
            const bool recheck =
                recheckingUpgrade && std::holds_alternative<Record::UpgradeRequired>(record->state);
            if (!recheck)
                return QuestionnaireEditor{*record->form, record->rawAnswers,
                                           statusOf(record->state)};
        }
    }

    const std::string token = activeToken();
    Questionnaire fetched;
    try {
        fetched = api_->questionnaire(token, language, stop);
    } catch (const APIError& error) {
        // A 401 that does not reject the code means the token has run out, so it is reported and
        // thrown as an expired session instead of the platform's own error.
        if (error.httpStatus == 401 &&
            !ErrorCode::isCodeRejection(ErrorMapping::code(std::current_exception()))) {
            APIError expired(ErrorCode::sessionExpired, 401);
            noteFailure(std::make_exception_ptr(expired), std::nullopt);
            throw expired;
        }
        noteFailure(std::current_exception(), std::nullopt);
        throw;
    } catch (...) {
        noteFailure(std::current_exception(), std::nullopt);
        throw;
    }
    if (fetched.formVersion < wanted) throw APIError("questionnaire_outdated");
    QuestionnaireRawAnswers raw;
    // Without a stored form there is nothing to reconcile against, so the answers are carried over
    // as they are.
    if (record && !record->form) {
        raw = record->rawAnswers;
    } else if (record) {
        const Questionnaire& stored = *record->form;
        // The form may not go backwards. Stored 3 and fetched 4 reconciles the answers, 3 and 3
        // (say, after a language change) keeps them, and 3 and 2 is refused.
        if (fetched.formVersion < stored.formVersion) throw APIError("questionnaire_outdated");
        raw = record->rawAnswers;
        if (fetched.formVersion != stored.formVersion)
            raw = QuestionnairePolicy::reconcile(fetched, stored, raw);
    }
    // The merged draft is stored before it is shown and then read back, so the editor starts from
    // what the outbox holds and saveQuestionnaireDraft finds a record with a form.
    questionnaire_->saveDraft(participation, fetched, raw, language, recheckingUpgrade);
    record = questionnaire_->record(participation);
    if (!record || !record->form) throw APIError("invalid_response");
    return QuestionnaireEditor{*record->form, record->rawAnswers, statusOf(record->state)};
}

// Needs a record that already has a form, which questionnaireEditor creates. Form and language
// come from that record, so the caller can change nothing but the answers.
void RecorderSession::saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw) {
    using Record = QuestionnaireOutboxRecord;
    const std::optional<EnrollmentView> view = currentView();
    if (!questionnaire_ || !view) throw APIError("invalid_request");
    const std::optional<Record> record = questionnaire_->record(view->participationId);
    if (!record || !record->form) throw APIError("invalid_request");
    // A draft written now would replace answers that are waiting to be sent or belong to an
    // outdated form.
    if (std::holds_alternative<Record::Queued>(record->state) ||
        std::holds_alternative<Record::Outdated>(record->state)) {
        throw APIError("invalid_request");
    }
    questionnaire_->saveDraft(view->participationId, *record->form, raw, record->language, false);
}

// The answers are saved in the outbox before the network is touched. If no token is available the
// flush returns Idle, and the saved answers can go out with a later flush.
QuestionnaireDeliveryResult RecorderSession::submitQuestionnaire(const QuestionnaireRawAnswers& raw,
                                                                 std::stop_token stop) {
    using Record = QuestionnaireOutboxRecord;
    const std::optional<EnrollmentView> view = currentView();
    if (!questionnaire_ || !view) throw APIError("invalid_request");
    const std::optional<Record> record = questionnaire_->record(view->participationId);
    if (!record || !record->form) throw APIError("invalid_request");
    // The view may have moved on since the form was stored: a record on version 2 is refused once
    // the view asks for 3.
    if (std::holds_alternative<Record::Outdated>(record->state) ||
        record->form->formVersion < formVersionOf(*view)) {
        throw APIError("questionnaire_outdated");
    }
    questionnaire_->save(view->participationId, *record->form, raw, record->language);
    return flushQuestionnaire(true, stop);
}

}  // namespace tolvane
