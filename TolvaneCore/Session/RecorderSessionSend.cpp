// The send half of the recorder session: every pending clip of the
// participation uploaded one after another through the upload worker, with
// retries after transient failures, then the submit, then waiting feedback.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneCore/Upload/UploadRetryPolicy.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"

namespace tolvane {

namespace {

// The local file a file URL names (its path, percent escapes decoded).
std::filesystem::path filePath(const URL& url) { return URL::percentDecoded(url.path()); }

// An exception pointer cannot be inspected directly, so it is thrown again and caught by type.
// Errors that are not API errors carry no waiting time.
std::optional<std::int64_t> retryAfterOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        return apiError.retryAfterSeconds;
    } catch (...) {
        return std::nullopt;
    }
}

bool isNotFound(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        return apiError.httpStatus == 404;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Combines the counters of the running send with the figures of the given view. The minimum is
// converted from seconds, so 90 becomes 90000 and can be compared with the accepted milliseconds.
SendOutcome RecorderSession::outcomeFrom(const EnrollmentView& view, bool minimumReached) const {
    SendOutcome outcome;
    {
        std::lock_guard lock(mutex_);
        outcome.uploaded = uploadedInSend_;
        outcome.skipped = skippedInSend_;
    }
    outcome.minimumReached = minimumReached;
    outcome.receipt = canonicalReceipt(view);
    outcome.acceptedActiveMs = view.acceptedActiveMs;
    outcome.minimumActiveMs = view.minimumActiveSeconds * 1000;
    return outcome;
}

void RecorderSession::clearUpload() {
    std::lock_guard lock(mutex_);
    state_.upload.reset();  // quietly: the operation's end is published next
}

// Takes publishMutex_ before mutex_, the same order as the retry steps in sendClip; reversing it
// in one place could deadlock. Reports are dropped once the operation is no longer sending or
// while another clip's progress is stored.
void RecorderSession::setUploadPercent(int percent, const std::string& clipId) {
    OrderLock order(publishMutex_);
    StateLock lock(mutex_);
    if (state_.operation != RecorderOperation::sending) return;
    if (state_.upload && state_.upload->clipId != clipId) return;
    // One clip's percent never goes backwards.
    if (state_.upload ? percent < state_.upload->percent : percent < 0) return;
    // With 40 stored, a report of 35 is dropped, 40 is published again and 130 is stored as 100.
    // Writing a fresh value also removes the retry notice.
    state_.upload = UploadProgress{clipId, std::min(percent, 100), std::nullopt};
    publish(lock);
}

// Runs sendRecordings in the exclusive slot, sends waiting feedback and turns some closures into
// success. The upload progress is cleared on each way out, so no stale clip remains when the
// operation ends.
SendOutcome RecorderSession::send(const std::optional<RecordingBinding>& expectedBinding,
                                  std::stop_token stop) {
    return exclusive(RecorderOperation::sending, true, [&]() -> SendOutcome {
        {
            std::lock_guard lock(mutex_);
            uploadedInSend_ = 0;
            skippedInSend_ = 0;
        }
        const std::string submissionId = UUID::random().string();
        // Feedback must not change the outcome of the send: flushNotes lets no exception out, and
        // those of the questionnaire are swallowed here. Both respect the retry gap.
        const auto deliverFeedback = [&] {
            flushNotes(false, stop);
            try {
                flushQuestionnaire(false, stop);
            } catch (...) {
                // Waiting answers stay in their outbox for the next send.
            }
        };
        try {
            SendOutcome outcome = sendRecordings(expectedBinding, submissionId, true, true, stop);
            deliverFeedback();
            clearUpload();
            return outcome;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            const std::string code = ErrorMapping::code(error);
            if (closureCodes().count(code) != 0) {
                // Such a store keeps the closure code for this participation and context, and
                // sendRecordings asks for it through sendStopCode, so the next send can be refused
                // before any clip is uploaded.
                if (clips_->requiresExactBinding()) {
                    if (const auto view = currentView()) {
                        clips_->setSendStop(view->participationId, view->recordingContextId, code);
                    }
                }
                noteFailure(error, std::nullopt);
                std::optional<EnrollmentView> refreshed;
                try {
                    refreshed = refreshView(stop);
                } catch (...) {
                    hostkit::Log::failure(
                        "session", "re-reading the enrollment after a closed send failed too",
                        std::current_exception());
                }
                // With exact binding only a successful re-read counts as proof of delivery;
                // otherwise the view the session holds is enough, even if the re-read failed.
                const std::optional<EnrollmentView> candidate =
                    clips_->requiresExactBinding() ? refreshed : currentView();
                // The platform closed the scope because it already holds the
                // submission: that is a delivered send, not a failure.
                if (candidate && delivered(*candidate) &&
                    bindingMatches(expectedBinding, *candidate)) {
                    deliverFeedback();
                    clearUpload();
                    return outcomeFrom(*candidate, true);
                }
            } else if (!ErrorCode::isCodeRejection(code)) {
                deliverFeedback();
            }
            clearUpload();
            std::rethrow_exception(error);
        }
    });
}

// Checks the enrollment, uploads the pending clips, then checks again and submits. send asks for
// uploads and the minimum check, submitQueuedRecordings for neither.
SendOutcome RecorderSession::sendRecordings(const std::optional<RecordingBinding>& expectedBinding,
                                            const std::string& submissionId, bool uploadPending,
                                            bool checksMinimum, const std::stop_token& stop) {
    // Opening checks.
    refreshView(stop);
    const std::optional<EnrollmentView> opening = currentView();
    if (!opening) throw APIError(ErrorCode::sessionExpired, 401);
    const EnrollmentView& v = *opening;
    if (!bindingMatches(expectedBinding, v)) throw APIError(ErrorCode::recordingContextChanged);
    if (v.state == "withdrawn" && clips_->requiresExactBinding())
        throw APIError("participation_closed");
    if (delivered(v) && !clips_->resumesAfterReceipt()) return outcomeFrom(v, true);
    // A remembered stop applies only while the platform still lacks the recording; after that,
    // remaining uploads may be resumed.
    if (!(submitted(v) || v.serverRecordingComplete())) {
        if (const auto code = clips_->sendStopCode(v.participationId, v.recordingContextId)) {
            throw APIError(*code, 409);
        }
    }
    const std::vector<RecorderClip> pending =
        uploadPending ? clips_->pendingClips(v.participationId) : std::vector<RecorderClip>{};

    // Strictly one clip after another.
    for (const RecorderClip& clip : pending) {
        throwIfCancelled(stop);
        // An outcome here means the whole send is finished; an empty result means this clip is
        // dealt with and the next may start.
        if (auto finished = sendClip(clip, v.participationId, expectedBinding, stop))
            return *finished;
    }

    // Final stage.
    refreshView(stop);
    // The uploads may have taken long and changed the accepted time, so the opening view must not
    // decide about the submit.
    const std::optional<EnrollmentView> closing = currentView();
    if (!closing) throw APIError(ErrorCode::sessionExpired, 401);
    const EnrollmentView& f = *closing;
    if (!bindingMatches(expectedBinding, f)) throw APIError(ErrorCode::recordingContextChanged);
    if (delivered(f)) return outcomeFrom(f, true);
    if (f.state == "withdrawn") return outcomeFrom(f, false);
    // A minimum of 0 still needs 1 ms of accepted recording, so an empty participation is not
    // submitted. A minimum of 60 gives 60000, and 59999 accepted ms then ends the send without a
    // submit.
    const std::int64_t threshold = f.minimumActiveSeconds >= 1 ? f.minimumActiveSeconds * 1000 : 1;
    if (checksMinimum && !submitted(f) && !f.serverRecordingComplete() &&
        f.acceptedActiveMs < threshold) {
        return outcomeFrom(f, false);
    }
    const std::string token = activeToken();
    api_->submit(token, submissionId, stop);
    refreshView(stop);
    // If the session no longer has a view after the submit, the closing one is used for the
    // outcome.
    const EnrollmentView after = currentView().value_or(f);
    if (!bindingMatches(expectedBinding, after)) throw APIError(ErrorCode::recordingContextChanged);
    return outcomeFrom(after, true);
}

// Sends one clip with its retries. Empty means the clip was uploaded, skipped or needs nothing
// more, an outcome ends the whole send, and errors that are not retried are thrown.
std::optional<SendOutcome> RecorderSession::sendClip(
    const RecorderClip& clip, const std::string& participationId,
    const std::optional<RecordingBinding>& expectedBinding, const std::stop_token& stop) {
    if (!clip.recording) return std::nullopt;
    if (!worker_)
        throw APIError("invalid_config");  // a session built without an uploader cannot send
    const std::string clipId = clip.recording->id();
    const bool exact = clips_->requiresExactBinding();
    RecorderClip current = clip;
    // The loop ends only by return or throw. retries counts the failures so far, so with a limit
    // of 3 there are at most four attempts. Each attempt reads the enrollment again, because it
    // may have changed during the wait.
    for (int retries = 0;; ++retries) {
        // Declared outside the try so that the handler can tell a 404 from the upload steps apart
        // from one raised by the checks before them.
        bool serverDone = false;
        bool uploading = false;  // the allocation, token, upload and completion steps
        try {
            refreshView(stop);
            const std::optional<EnrollmentView> view = currentView();
            if (!view) throw APIError(ErrorCode::sessionExpired, 401);
            const EnrollmentView& w = *view;
            if (!bindingMatches(expectedBinding, w))
                throw APIError(ErrorCode::recordingContextChanged);
            if (w.state == "withdrawn" && exact) throw APIError("participation_closed");
            if (delivered(w) && !clips_->resumesAfterReceipt()) return outcomeFrom(w, true);
            // The clip does not belong to the current view, so it is counted as skipped and the
            // send goes on with the others.
            if (!matches(current, w)) {
                std::lock_guard lock(mutex_);
                ++skippedInSend_;
                return std::nullopt;
            }
            serverDone = submitted(w) || w.serverRecordingComplete();
            uploading = true;

            std::optional<std::string> existing;
            bool allowCreate = true;
            // Settles which upload to continue and whether a new one may be created. While the
            // platform still needs the recording and the store does not ask for exact binding, the
            // stored id is used if there is one and creation stays allowed.
            if (!serverDone && !exact) {
                existing = current.uploadId;
            } else if (current.uploadId && !current.uploadId->empty()) {
                existing = current.uploadId;
                // Once the platform is done, a known upload may be resumed but not replaced by a
                // new one.
                allowCreate = !serverDone;
            } else {
                // Adopt an upload the platform lists for this clip.
                const std::string kind = w.kind == std::optional<std::string>("onboarding") && exact
                                             ? "onboarding"
                                             : "session";
                const std::optional<std::string> canonical =
                    APIClient::canonicalClientSessionId(clipId);
                const RemoteUpload* found = nullptr;
                if (canonical) {
                    for (const RemoteUpload& upload : w.uploads) {
                        if (upload.kind == std::optional<std::string>(kind) &&
                            (upload.state == "uploading" || upload.state == "uploaded") &&
                            upload.clientSessionId == *canonical && !upload.uploadId.empty()) {
                            found = &upload;
                            break;
                        }
                    }
                }
                if (found != nullptr) {
                    // The adopted id is stored before the upload starts, so a later attempt or
                    // send can continue the same upload.
                    clips_->clipUploadAllocated(clipId, found->uploadId);
                    existing = found->uploadId;
                    allowCreate = !serverDone;
                } else if (serverDone) {
                    return std::nullopt;  // the platform counts the recording already; nothing to
                                          // resume
                }
            }

            const std::string token = activeToken();
            const UploadCompletion completion = worker_->upload(
                *current.recording, token, filePath(current.videoURL), existing, allowCreate,
                current.openVideo,
                [&](const std::string& uploadId) { clips_->clipUploadAllocated(clipId, uploadId); },
                {}, [this, clipId](int percent) { setUploadPercent(percent, clipId); }, stop);
            // The store learns of the completed upload before the counter goes up, so a failure to
            // record it is not counted as an upload. Clearing the progress lets the next clip's
            // reports through.
            clips_->clipUploaded(clipId, completion);
            std::lock_guard lock(mutex_);
            ++uploadedInSend_;
            state_.upload.reset();
            return std::nullopt;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // With creation forbidden a missing upload answers 404: the
            // platform counts the recording without it, so pass over.
            if (uploading && serverDone && isNotFound(error)) return std::nullopt;
            const std::string code = ErrorMapping::code(error);
            if (code == ErrorCode::recordingContextChanged) {
                try {
                    refreshView(stop);
                } catch (...) {
                    hostkit::Log::failure(
                        "session",
                        "re-reading the enrollment after a changed recording context failed too",
                        std::current_exception());
                }
                throw;
            }
            // A stop request, a lasting error or a used-up retry limit ends the clip, and with it
            // the send.
            if (stop.stop_requested() || !UploadRetryPolicy::isTransient(error) ||
                retries >= UploadRetryPolicy::autoRetries) {
                throw;
            }
            // The waiting time depends on the number of failures so far and on the platform's own
            // retry hint, if the error carries one.
            const std::int64_t wait =
                UploadRetryPolicy::waitSeconds(retries, retryAfterOf(error)).value_or(0);
            {
                OrderLock order(publishMutex_);
                StateLock lock(mutex_);
                // The percent reached so far stays visible during the wait. After the first
                // failure retries is 0 and the notice shows retry 1.
                const int percent = state_.upload ? state_.upload->percent : 0;
                state_.upload = UploadProgress{
                    clipId, percent,
                    UploadProgress::Retry{retries + 1, UploadRetryPolicy::autoRetries,
                                          static_cast<int>(wait)}};
                publish(lock);
            }
            // The sleeper returns false when the wait was cut short, which is treated as a
            // cancellation rather than as the upload's error.
            if (!sleeper_->sleep(std::chrono::seconds(wait < 0 ? 0 : wait), stop))
                throw CancellationError{};
            {
                OrderLock order(publishMutex_);
                StateLock lock(mutex_);
                // Only the retry notice goes; the percent stays, so lower reports from the
                // restarted upload are dropped until it catches up.
                if (state_.upload) {
                    state_.upload->retry.reset();
                    publish(lock);
                }
            }
            // The clip's upload id may have been recorded in the meantime.
            for (const RecorderClip& fresh : clips_->pendingClips(participationId)) {
                if (fresh.recording && fresh.recording->id() == clipId) {
                    // If the store no longer lists the clip, the copy at hand is kept for the next
                    // attempt.
                    current = fresh;
                    break;
                }
            }
            throwIfCancelled(stop);
        }
    }
}

}  // namespace tolvane
