// The recorder session's operations for a recorder that keeps its recordings
// as stored session records and sends them from a queue (the mobile side).

#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Session/RecorderSession.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"

namespace tolvane {

// Uploads one stored record in the exclusive slot and leaves the submit to submitQueuedRecordings.
// The enrollment is read afresh first, so every check below judges the record against the
// platform's current state.
void RecorderSession::uploadClip(const SessionRecord& record,
                                 const std::function<void(int percent)>& progress,
                                 std::stop_token stop) {
    exclusive(RecorderOperation::sending, true, [&] {
        const EnrollmentView view = refreshView(stop);
        if (!record.participationId || *record.participationId != view.participationId) {
            throw APIError(ErrorCode::recordingContextChanged);
        }
        // Both sides are optional, so a record with a context is also refused when the view has
        // none.
        if (record.recordingContextId) {
            if (view.recordingContextId != record.recordingContextId)
                throw APIError(ErrorCode::recordingContextChanged);
        } else if (view.recordingAttemptStartedAtUnixMs) {
            // A recording made before contexts existed may not join a new attempt.
            throw APIError(ErrorCode::recordingContextChanged);
        }
        if (view.state == "withdrawn") throw APIError("participation_closed");
        // Once the platform has the submission or counts the recording as complete, a closure no
        // longer blocks the upload, but the worker may then only continue an upload, not create
        // one.
        const bool serverDone = submitted(view) || view.serverRecordingComplete();
        if (!serverDone) {
            if (const auto closure = state().closure) throw APIError(*closure);
        }
        // The record's own upload id wins. Otherwise the first listed upload of the same session
        // that is still uploading or already uploaded is adopted, so an earlier attempt is
        // continued rather than started twice.
        std::optional<std::string> existing = record.uploadId;
        if (!existing) {
            for (const RemoteUpload& upload : view.uploads) {
                if (upload.clientSessionId == record.sessionId &&
                    (upload.state == "uploading" || upload.state == "uploaded")) {
                    existing = upload.uploadId;
                    break;
                }
            }
        }
        const std::string token = activeToken();
        std::int64_t expiresAt = 0;
        {
            std::lock_guard lock(mutex_);
            expiresAt = tokenExpiresAtUnixMs_;
        }
        const Enrollment enrollment(view.participationId, token, expiresAt, JSONValue());
        const RecordingBinding binding{view.participationId, record.recordingContextId,
                                       view.kind == std::optional<std::string>("onboarding")};
        if (!worker_) throw APIError("invalid_config");
        try {
            worker_->upload(record.sessionId, enrollment, binding, existing, !serverDone, progress,
                            stop);
        } catch (...) {
            // These codes mean the session's picture of the enrollment is out of date, so it is
            // read again before the error goes on. A failed re-read is only logged, and the caller
            // still gets the upload's own error.
            const std::string code = ErrorMapping::code(std::current_exception());
            if (closureCodes().count(code) != 0 || code == ErrorCode::testConcluded ||
                code == ErrorCode::recordingContextChanged) {
                try {
                    refreshView(stop);
                } catch (...) {
                    hostkit::Log::failure(
                        "session", "re-reading the enrollment after a failed upload failed too",
                        std::current_exception());
                }
            }
            throw;
        }
    });
}

// Expects the clips to have been sent through uploadClip already: sendRecordings is told to upload
// none and to leave the minimum to the platform, which may answer minimum_not_met. The caller
// chooses the submission id.
SendOutcome RecorderSession::submitQueuedRecordings(const std::string& submissionId,
                                                    const RecordingBinding& expectedBinding,
                                                    std::stop_token stop) {
    return exclusive(RecorderOperation::sending, true, [&]() -> SendOutcome {
        {
            std::lock_guard lock(mutex_);
            // outcomeFrom reports these counters, so counts left from an earlier send must not
            // leak into this outcome.
            uploadedInSend_ = 0;
            skippedInSend_ = 0;
        }
        try {
            return sendRecordings(expectedBinding, submissionId, false, false, stop);
        } catch (...) {
            // Kept in a variable because the original error must still be thrown after the
            // re-read, even if that fails as well.
            const std::exception_ptr error = std::current_exception();
            const std::string code = ErrorMapping::code(error);
            if (closureCodes().count(code) != 0 || code == ErrorCode::testConcluded ||
                code == "minimum_not_met") {
                noteFailure(error, std::nullopt);
                try {
                    refreshView(stop);
                } catch (...) {
                    hostkit::Log::failure(
                        "session", "re-reading the enrollment after a failed submit failed too",
                        std::current_exception());
                }
                // The platform may refuse the submit because it already has it.
                const std::optional<EnrollmentView> view = currentView();
                // The binding has to match too; otherwise a receipt for a different recording
                // context would be taken as success for this one.
                if (view && delivered(*view) && bindingMatches(expectedBinding, *view))
                    return outcomeFrom(*view, true);
            }
            std::rethrow_exception(error);
        }
    });
}

}  // namespace tolvane
