/*
 * Keeps questionnaire drafts and submissions in record files and delivers a queued submission
 * through the caller's send and fetch functions. saveDraft stores edits, save turns them into a
 * Queued submission, and flush sends it and records the outcome. If the refusal calls for a newer
 * form, the record becomes Outdated and a refetch turns it into a draft on that form. The mutex
 * guards files and fields but is released during send and fetch, so later writes hand replace the
 * record they started from and give up when it refuses. sending_ keeps a second flush out
 * meanwhile.
 */
#include "TolvaneCore/Feedback/QuestionnaireOutbox.hpp"

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"

namespace tolvane {
namespace {

using Result = QuestionnaireDeliveryResult;
using Record = QuestionnaireOutboxRecord;

// Gives 0 for a record without a form, such as the one complete() writes, so editableRecord's
// older-version test lets a positive version through.
std::int64_t storedVersion(const Record& r) { return r.form ? r.form->formVersion : 0; }

// The minimum version the platform named in an "upgrade_required" body.
std::optional<std::string> minimumVersion(const APIError& error) {
    // Absent details, a member that is not a string and a blank string all give none; the
    // UpgradeRequired state is then stored without a version.
    if (!error.details) return std::nullopt;
    auto member = (*error.details)["minAppVersion"];
    auto text = member ? member->stringValue() : std::nullopt;
    if (!text) return std::nullopt;
    std::string trimmed = Unicode::trimmingWhiteSpace(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// file_ is built from directory_ and remover_, so the class must declare both ahead of it, as
// members are initialised in declaration order.
QuestionnaireOutbox::QuestionnaireOutbox(std::filesystem::path directory, const TimeSource& time,
                                         QuestionnaireRecordFile::Remover removeRecordFile)
    : directory_(std::move(directory)),
      time_(time),
      remover_(removeRecordFile
                   ? std::move(removeRecordFile)
                   : QuestionnaireRecordFile::Remover(&QuestionnaireRecordFile::removeFile)),
      file_(directory_ / fileName, remover_) {}

// Creates the file object on first use and keeps it in ownFiles_. Holding it by unique_ptr fixes
// its address, so a reference that flush keeps across an unlocked send stays valid while other ids
// are added.
QuestionnaireRecordFile& QuestionnaireOutbox::ownFile(const std::string& participationId) {
    auto& file = ownFiles_[participationId];
    if (!file) {
        // The id is the platform's text: only its digest names a file.
        const std::string name =
            "questionnaire-" + Hex::lower(SHA256::digest(participationId)).substr(0, 32) + ".json";
        file = std::make_unique<QuestionnaireRecordFile>(directory_ / name, remover_);
    }
    return *file;
}

// Chooses the file for a participation; callers hold mutex_. The shared file is used unless it
// holds another participation's unsent submission. With A queued there, B gets a file of its own;
// with A merely drafted or completed, B's next save replaces A's record.
QuestionnaireRecordFile& QuestionnaireOutbox::fileFor(const std::string& participationId) {
    const auto main = file_.read();
    if (main && main->participationId == participationId) return file_;
    QuestionnaireRecordFile& own = ownFile(participationId);
    // An own file that exists still wins after the shared one becomes free, otherwise the record
    // in it would be lost from view.
    if (std::filesystem::exists(own.path())) return own;
    const bool unsent = main && main->submission &&
                        (std::holds_alternative<Record::Queued>(main->state) ||
                         std::holds_alternative<Record::Outdated>(main->state));
    return unsent ? own : file_;
}

std::optional<QuestionnaireOutboxRecord> QuestionnaireOutbox::record(
    const std::string& participationId) {
    std::lock_guard lock(mutex_);
    return fileFor(participationId).record(participationId);
}

// Returns the stored record when new edits may build on it, none when they start afresh, and
// throws when they must not be saved. With a draft on version 3, a form of version 3 returns the
// draft, version 4 returns none and version 2 throws.
std::optional<Record> QuestionnaireOutbox::editableRecord(const std::optional<Record>& stored,
                                                          const std::string& participationId,
                                                          const Questionnaire& form) {
    if (!stored || stored->participationId != participationId) return std::nullopt;
    if (std::holds_alternative<Record::Outdated>(stored->state))
        throw APIError("questionnaire_outdated");
    // Completing version 3 blocks saving versions up to 3, while version 4 starts a new record.
    if (auto* c = std::get_if<Record::Completed>(&stored->state);
        c && c->formVersion >= form.formVersion) {
        throw APIError("invalid_request");
    }
    const std::int64_t version = storedVersion(*stored);
    if (form.formVersion < version) throw APIError("questionnaire_outdated");
    const bool sameVersion = stored->form && version == form.formVersion;
    if (std::holds_alternative<Record::Queued>(stored->state)) {
        // A queued submission waits for delivery and is not displaced, even by a newer form.
        if (!sameVersion) throw APIError("questionnaire_outdated");
        return stored;
    }
    return sameVersion ? stored : std::nullopt;
}

void QuestionnaireOutbox::saveDraft(const std::string& participationId, const Questionnaire& form,
                                    const QuestionnaireRawAnswers& raw,
                                    const std::optional<std::string>& language,
                                    bool recheckingUpgrade) {
    std::lock_guard lock(mutex_);
    auto& file = fileFor(participationId);
    const auto expected = file.read();
    const auto editable = editableRecord(expected, participationId, form);
    // Queued answers are frozen: the call succeeds but the new raw answers are not stored.
    if (editable && std::holds_alternative<Record::Queued>(editable->state)) return;
    Record::State state = Record::Draft{};
    // An Invalid or UpgradeRequired mark survives further typing. Only a recheck of the upgrade
    // turns UpgradeRequired back into Draft.
    if (editable &&
        !(recheckingUpgrade && std::holds_alternative<Record::UpgradeRequired>(editable->state))) {
        state = editable->state;
    }
    Record next{participationId,
                FlowPolicy::apiLanguage(language),
                form,
                raw,
                editable ? editable->submission : std::nullopt,
                state};
    if (!file.replace(expected, next)) throw CancellationError{};
}

QuestionnaireSubmission QuestionnaireOutbox::save(const std::string& participationId,
                                                  const Questionnaire& form,
                                                  const QuestionnaireRawAnswers& raw,
                                                  const std::optional<std::string>& language) {
    std::lock_guard lock(mutex_);
    auto& file = fileFor(participationId);
    const auto expected = file.read();
    const auto editable = editableRecord(expected, participationId, form);
    // Saving again while queued returns the stored submission and ignores the new answers, so one
    // submission keeps one id and one set of answers.
    if (editable && std::holds_alternative<Record::Queued>(editable->state) &&
        editable->submission) {
        return *editable->submission;
    }
    // Runs before the write, so an exception here leaves the stored record as it was.
    auto answers = QuestionnairePolicy::answers(form, raw);
    QuestionnaireSubmission submission;
    submission.formVersion = form.formVersion;
    // A submission refused as invalid stays in its record, so the corrected answers go out under
    // the same id and answer time.
    if (editable && editable->submission) {
        submission.submissionId = editable->submission->submissionId;
        submission.answeredAt = editable->submission->answeredAt;
    } else {
        submission.submissionId = UUID::random();
        submission.answeredAt = feedback_time::fromUnixMs(time_.unixMs());
    }
    submission.answers = std::move(answers);
    Record next{participationId, FlowPolicy::apiLanguage(language), form, raw, submission,
                Record::Queued{}};
    if (!file.replace(expected, next)) throw CancellationError{};
    // The corrected submission may reuse the id of the last failure, and flush would hold it back
    // for the retry gap if this were kept.
    lastRetryableFailure_.reset();
    return submission;
}

void QuestionnaireOutbox::clear(const std::string& participationId) {
    std::lock_guard lock(mutex_);
    auto& file = fileFor(participationId);
    const auto current = file.record(participationId);
    if (!current) return;
    if (!file.replace(current, std::nullopt)) throw CancellationError{};
}

// Reduces the record to its id, language and completed version, which editableRecord needs to
// refuse a repeat. The form and answers are dropped. Idle means the record changed during the
// request, so no completion is reported.
Result QuestionnaireOutbox::complete(QuestionnaireRecordFile& file, const Record& record,
                                     std::int64_t version) {
    Record done{record.participationId, record.language,           std::nullopt, {},
                std::nullopt,           Record::Completed{version}};
    return file.replace(record, done) ? Result{Result::Completed{}} : Result{Result::Idle{}};
}

// Leaves the record unchanged and notes the failure time in a field, not in the file, so a new
// outbox object starts without a retry gap.
Result QuestionnaireOutbox::retry(QuestionnaireRecordFile& file, const Record& record) {
    if (file.read() != record || !record.submission) return {Result::Idle{}};
    lastRetryableFailure_ = RetryableFailure{record.submission->submissionId, time_.elapsedMs()};
    return {Result::RetryLater{}};
}

APIError QuestionnaireOutbox::deliveryError(const std::exception_ptr& error) {
    const std::string code = ErrorMapping::code(error);
    // Cancellation leaves flush as an exception, not as a Result. The record stays Queued or
    // Outdated, and the next flush resumes from that state.
    if (code == "cancelled") throw CancellationError{};
    try {
        std::rethrow_exception(error);
    } catch (const APIError& api) {
        APIError out = api;
        // Any refused bearer is an expired session, except the two codes
        // that say why it was refused.
        if (out.httpStatus == 401 && out.code != "code_replaced" && out.code != "wrong_platform") {
            out.code = "session_expired";
        }
        return out;
    } catch (...) {
        return APIError(code);
    }
}

// Turns a failed send or fetch into a stored state and a Result. Session codes are handled first,
// whatever the policy says about them; the other codes follow QuestionnairePolicy.
Result QuestionnaireOutbox::applyFailure(QuestionnaireRecordFile& file, const APIError& failure,
                                         const Record& record, bool duringRefetch,
                                         bool preservingOnExpiry) {
    const std::string& code = failure.code;
    // Keeps the record so that it can be delivered after a new sign-in. This covers
    // session_expired alone: code_replaced and wrong_platform delete the record even when the
    // caller asks to preserve it.
    if (code == "session_expired" && preservingOnExpiry) {
        try {
            return file.read() == record ? Result{Result::Reauthenticate{failure}}
                                         : Result{Result::Idle{}};
        } catch (...) {
            return {Result::Reauthenticate{failure}};
        }
    }
    if (code == "session_expired" || code == "code_replaced" || code == "wrong_platform") {
        // Starts as true so that an exception from replace still ends in Reauthenticate.
        bool replaced = true;
        try {
            replaced = file.replace(record, std::nullopt);
        } catch (...) {
            // The session is over either way; a record that cannot be read
            // or deleted changes nothing about what the caller must do.
        }
        return replaced ? Result{Result::Reauthenticate{failure}} : Result{Result::Idle{}};
    }
    switch (QuestionnairePolicy::afterFailure(code)) {
        case QuestionnaireFailure::drop:
            if (code == "not_found" && record.submission) {
                // The platform no longer knows the questionnaire: nothing
                // is left to deliver for this form.
                return complete(file, record, record.submission->formVersion);
            }
            return file.replace(record, std::nullopt) ? Result{Result::Dropped{failure}}
                                                      : Result{Result::Idle{}};
        case QuestionnaireFailure::invalid:
        case QuestionnaireFailure::upgrade: {
            const bool upgrade = code == "upgrade_required";
            auto reported = [&]() -> Result {
                if (upgrade) return {Result::UpgradeRequired{failure}};
                return {Result::Invalid{failure}};
            };
            // The record must stay Outdated so that the next flush fetches again. Replacing it
            // with itself tests that it is still the current one.
            if (duringRefetch)
                return file.replace(record, record) ? reported() : Result{Result::Idle{}};
            Record next = record;
            if (upgrade)
                next.state = Record::UpgradeRequired{minimumVersion(failure)};
            else
                next.state = Record::Invalid{};
            return file.replace(record, next) ? reported() : Result{Result::Idle{}};
        }
        case QuestionnaireFailure::keepAndRetry:
        case QuestionnaireFailure::refetch:
            break;
    }
    // A refetch code from the fetch itself also ends here, which prevents a loop; flush handles
    // the same code from a send before calling this method.
    return retry(file, record);
}

// Enter with the lock held; it is released for the fetch alone and held again on return. The
// record argument is flush's local copy, so other calls can't change it in between.
Result QuestionnaireOutbox::refetch(QuestionnaireRecordFile& file,
                                    const std::string& participationId, const Record& record,
                                    bool preservingOnExpiry, const Fetch& fetch,
                                    std::unique_lock<std::mutex>& lock,
                                    const std::stop_token& stop) {
    if (!record.form) throw APIError("invalid_response");
    throwIfCancelled(stop);
    std::optional<Questionnaire> fetched;
    // The exception is carried out of the catch block because the failure may be handled only
    // after the lock is taken again.
    std::exception_ptr failure;
    lock.unlock();
    try {
        fetched = fetch(record.language);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    if (failure)
        return applyFailure(file, deliveryError(failure), record, true, preservingOnExpiry);
    // If version 3 was refused and the platform still serves 3, there is nothing to move the
    // answers to, so the record stays Outdated and the fetch is retried later. Version 4 goes on
    // to the new draft.
    if (fetched->formVersion <= record.form->formVersion) return retry(file, record);
    // The draft carries no submission, so the next save draws a new id and answer time. Nothing is
    // sent until that save.
    Record next{
        participationId, record.language,
        *fetched,        QuestionnairePolicy::reconcile(*fetched, *record.form, record.rawAnswers),
        std::nullopt,    Record::Draft{}};
    return file.replace(record, next) ? Result{Result::DraftNeedsReview{}} : Result{Result::Idle{}};
}

Result QuestionnaireOutbox::flush(const std::string& participationId, bool ignoringRetryGap,
                                  bool preservingOnExpiry, const Send& send, const Fetch& fetch,
                                  std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The mutex is free during a request, so this flag is what stops a second flush from sending
    // the same record.
    if (sending_) return {Result::Idle{}};
    auto& file = fileFor(participationId);
    auto record = file.record(participationId);
    if (!record || !record->submission ||
        !(std::holds_alternative<Record::Queued>(record->state) ||
          std::holds_alternative<Record::Outdated>(record->state))) {
        return {Result::Idle{}};
    }
    // The gap applies to the submission that failed, not to others. After a failure at elapsed
    // time 1000, a flush is let through from 1000 + retryGapMs onwards.
    if (!ignoringRetryGap && lastRetryableFailure_ &&
        lastRetryableFailure_->submissionId == record->submission->submissionId &&
        time_.elapsedMs() - lastRetryableFailure_->elapsedMs < retryGapMs) {
        return {Result::RetryLater{}};
    }

    sending_ = true;
    // Clears the flag on every exit, exceptions included; a flag left set would turn all later
    // flushes into Idle. It takes the lock if needed, as sending_ is guarded by it, and is
    // declared after the lock so that it is destroyed first.
    struct ClearSending {
        std::unique_lock<std::mutex>& lock;
        bool& sending;
        ~ClearSending() {
            if (!lock.owns_lock()) lock.lock();
            sending = false;
        }
    } clearSending{lock, sending_};

    throwIfCancelled(stop);
    // An Outdated record skips the send, since its answers were already refused, and goes straight
    // to the refetch.
    if (std::holds_alternative<Record::Queued>(record->state)) {
        std::exception_ptr failure;
        lock.unlock();
        try {
            send(*record->submission, record->language);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (!failure) return complete(file, *record, record->submission->formVersion);
        const APIError error = deliveryError(failure);
        if (QuestionnairePolicy::afterFailure(error.code) != QuestionnaireFailure::refetch) {
            return applyFailure(file, error, *record, false, preservingOnExpiry);
        }
        // Stored before the fetch, so if the fetch fails or the process ends, the next flush
        // fetches the form instead of sending the refused answers again.
        Record outdated = *record;
        outdated.state = Record::Outdated{};
        if (!file.replace(record, outdated)) return {Result::Idle{}};
        record = std::move(outdated);
    }
    return refetch(file, participationId, *record, preservingOnExpiry, fetch, lock, stop);
}

}  // namespace tolvane
