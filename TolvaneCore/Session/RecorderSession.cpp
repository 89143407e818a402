/*
 * Carries a participant's session with the platform: it trades an access code for a token, keeps
 * the current enrollment view, sends consent and install confirmations and reports the start and
 * stop of recordings. Enrollment replies pass through prepare(), which parses and compares, and
 * commit(), which installs the view and tells the delegate. publishMutex_ is taken before mutex_
 * and held through each notice, so notices go out in the order of the changes. The session
 * generation and the attempt id show when a late reply belongs to something already replaced.
 */
#include "TolvaneCore/Session/RecorderSession.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Enrollment/AccessCode.hpp"

namespace tolvane {

namespace {

// An absent object, a missing key and a value that is not a string all give nothing, so callers
// can compare the result directly.
std::optional<std::string> memberString(const std::optional<JSONValue>& object, const char* key) {
    if (!object) return std::nullopt;
    const std::optional<JSONValue> value = (*object)[key];
    if (!value || value->kind() != JSONValue::Kind::string) return std::nullopt;
    return value->stringValue();
}

}  // namespace

// Codes that end the current scope but leave the token in place. testConcluded is not among them:
// noteFailure() stores it as "participation_closed".
const std::set<std::string>& RecorderSession::closureCodes() {
    static const std::set<std::string> codes = {
        ErrorCode::sessionRecordingDone, ErrorCode::participationClosed, ErrorCode::onboardingDone};
    return codes;
}

// An absent clip store becomes the neutral base class and an absent sleeper a real one, so neither
// needs a null test. The vault, the notes and the observer may stay empty and are tested before
// use, while api_ and time_ are used untested and must be given.
RecorderSession::RecorderSession(Parts parts)
    : api_(std::move(parts.api)),
      worker_(std::move(parts.worker)),
      policy_(std::move(parts.policy)),
      installId_(std::move(parts.installId)),
      clips_(parts.clips ? std::move(parts.clips) : std::make_shared<RecorderClipStore>()),
      notes_(std::move(parts.notes)),
      questionnaire_(std::move(parts.questionnaire)),
      time_(std::move(parts.time)),
      sleeper_(parts.sleeper ? std::move(parts.sleeper) : std::make_shared<RealSleeper>()),
      language_(std::move(parts.language)),
      observeEnrollment_(std::move(parts.observeEnrollment)),
      vault_(std::move(parts.vault)),
      preservesQuestionnaireOnExpiry_(parts.preservesQuestionnaireOnExpiry) {}

// --- Readers ----------------------------------------------------------------

RecorderSessionState RecorderSession::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<APIError> RecorderSession::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

bool RecorderSession::notesSent(const std::string& participationId) const {
    std::lock_guard lock(mutex_);
    return notesSentFor_.count(participationId) != 0;
}

void RecorderSession::setDelegate(std::weak_ptr<RecorderSessionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    // Held weakly, so the session does not keep its delegate alive; one that is gone is skipped
    // when a notice is due.
    delegate_ = std::move(delegate);
}

std::optional<EnrollmentView> RecorderSession::currentView() const {
    std::lock_guard lock(mutex_);
    return state_.view;
}

// --- Publication, slot and failure policy -------------------------------------

void RecorderSession::publish(StateLock& lock) {
    // Expects both locks held and returns with the state lock released. The delegate gets a copy
    // and is called without mutex_, so it can call the readers from inside the notice; the order
    // lock, still held by the caller, keeps a later change from being announced first.
    const RecorderSessionState copy = state_;
    const std::shared_ptr<RecorderSessionDelegate> delegate = delegate_.lock();
    lock.unlock();
    if (delegate) delegate->recorderSessionDidChange(copy);
}

void RecorderSession::clearVault() noexcept {
    if (vault_) vault_->clear();
}

void RecorderSession::enterExclusive(RecorderOperation operation) {
    OrderLock order(publishMutex_);
    StateLock lock(mutex_);
    // Test and set under one lock: two callers can never both pass.
    if (state_.operation) throw APIError(ErrorCode::operationInProgress);
    state_.operation = operation;
    publish(lock);
}

void RecorderSession::leaveExclusive(const std::exception_ptr& failure, bool applyPolicy) {
    OrderLock order(publishMutex_);
    // Runs before the slot is freed, so the notice below already shows a dropped token or a
    // closure. noteFailure() takes the order lock a second time on this thread, so publishMutex_
    // must allow re-entry. Without a bearer the failure counts against whatever token is current.
    if (failure && applyPolicy) noteFailure(failure, std::nullopt);
    StateLock lock(mutex_);
    state_.operation.reset();
    publish(lock);
}

// Needs mutex_ held. The result says whether there is a vault to clear, which callers do after
// unlocking, so that vault access does not hold up readers of the state.
bool RecorderSession::dropTokenLocked() {
    token_.reset();
    state_.hasToken = false;
    return vault_ != nullptr;
}

// publish() releases `lock`, so a caller must not touch the state afterwards without locking
// again. The review flag is written for "onboarding_done" alone; other codes leave it unchanged.
void RecorderSession::closeScopeLocked(const std::string& code, bool inReviewFlag,
                                       StateLock& lock) {
    state_.closure = code;
    if (code == "onboarding_done") state_.onboardingInReview = inReviewFlag;
    publish(lock);
}

// Sorts a failure by its code. An expired session drops the token; a rejected code drops it too
// and keeps the error for refusal(); a closure code ends the scope but keeps the token; other
// codes change nothing.
void RecorderSession::noteFailure(const std::exception_ptr& error,
                                  const std::optional<std::string>& bearer) {
    const std::string code = ErrorMapping::code(error);
    OrderLock order(publishMutex_);
    StateLock lock(mutex_);
    // A failure of a token that has since been replaced or dropped is old news.
    if (bearer && (!token_ || *bearer != *token_)) return;
    if (code == ErrorCode::sessionExpired) {
        const bool clear = dropTokenLocked();
        lock.unlock();
        if (clear) clearVault();
    } else if (ErrorCode::isCodeRejection(code)) {
        const bool clear = dropTokenLocked();
        state_.rejection = code;
        // Rethrowing is the way to get from an exception_ptr back to the APIError with its
        // details; any other type is reduced to its code.
        try {
            std::rethrow_exception(error);
        } catch (const APIError& apiError) {
            refusal_ = apiError;
        } catch (...) {
            refusal_ = APIError(code);
        }
        lock.unlock();
        if (clear) clearVault();
    } else if (closureCodes().count(code) != 0) {
        closeScopeLocked(code, inReview(error), lock);
    } else if (code == ErrorCode::testConcluded) {
        closeScopeLocked("participation_closed", inReview(error), lock);
    }
}

// True for details such as {"onboarding": {"status": "submitted"}} or {"reason":
// "onboarding_in_review"}. Missing details, other shapes and errors that are no APIError give
// false.
bool RecorderSession::inReview(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        const std::optional<JSONValue>& details = apiError.details;
        if (!details || details->kind() != JSONValue::Kind::object) return false;
        const std::optional<JSONValue> onboarding = (*details)["onboarding"];
        if (onboarding && onboarding->kind() == JSONValue::Kind::object &&
            memberString(onboarding, "status") == std::optional<std::string>("submitted")) {
            return true;
        }
        return memberString(details, "reason") ==
               std::optional<std::string>("onboarding_in_review");
    } catch (...) {
        return false;
    }
}

// An expiry of 0 or less means that no end is known. At time 1000 a token with expiry 999 is
// dropped, while 1000 and 0 still pass.
std::string RecorderSession::activeToken() {
    const std::int64_t now = time_->unixMs();
    bool clear = false;
    {
        StateLock lock(mutex_);
        // An expiry equal to the current millisecond is still valid.
        if (token_ && tokenExpiresAtUnixMs_ > 0 && tokenExpiresAtUnixMs_ < now)
            clear = dropTokenLocked();
        if (token_ && !token_->empty()) return *token_;
    }
    // Done after the block so that the vault is not touched under mutex_. An absent, an empty and
    // an expired token all end in the same 401 error.
    if (clear) clearVault();
    throw APIError(ErrorCode::sessionExpired, 401);
}

// --- View predicates -----------------------------------------------------------

bool RecorderSession::bindingMatches(const std::optional<RecordingBinding>& binding,
                                     const EnrollmentView& view) {
    // No expectation matches any view. A view without a kind counts as not being an onboarding.
    if (!binding) return true;
    return binding->participationId == view.participationId &&
           binding->recordingContextId == view.recordingContextId &&
           binding->isOnboarding == (view.kind == std::optional<std::string>("onboarding"));
}

bool RecorderSession::matches(const RecorderClip& clip, const EnrollmentView& view) const {
    if (!clip.recording) return false;
    const std::optional<std::string> participation = clip.recording->participationId();
    const std::optional<std::string> context = clip.recording->recordingContextId();
    // With exact binding a missing participation is a mismatch, and a missing context fits only a
    // view that has none either. Otherwise a missing id fits anything and only a different one
    // rules the clip out: a clip without ids matches each view in the second mode and none in the
    // first.
    if (clips_->requiresExactBinding()) {
        if (!participation || *participation != view.participationId) return false;
        return context == view.recordingContextId;
    }
    if (participation && *participation != view.participationId) return false;
    return !context || context == view.recordingContextId;
}

std::optional<Receipt> RecorderSession::canonicalReceipt(const EnrollmentView& view) const {
    if (!view.receipt) return std::nullopt;
    if (clips_->requiresExactBinding() && view.receipt->receiptId.empty()) return std::nullopt;
    return view.receipt;
}

// Narrower than submitted() outside onboarding: there the state "submitted" without a receipt that
// counts is not yet a delivery.
bool RecorderSession::delivered(const EnrollmentView& view) const {
    if (canonicalReceipt(view)) return true;
    return view.kind == std::optional<std::string>("onboarding") && submitted(view);
}

bool RecorderSession::submitted(const EnrollmentView& view) {
    if (view.receipt) return true;
    if (view.state == "submitted") return true;
    if (view.kind == std::optional<std::string>("onboarding") && view.onboarding) {
        const OnboardingStatus& onboarding = *view.onboarding;
        // Each comparison needs a value that is set: an absent `required` is not the same as false
        // and does not make the onboarding submitted.
        return onboarding.status == std::optional<std::string>("submitted") ||
               onboarding.completed == std::optional<bool>(true) ||
               onboarding.required == std::optional<bool>(false);
    }
    return false;
}

bool RecorderSession::needsQuestionnaire(const EnrollmentView& view) {
    if (view.kind == std::optional<std::string>("onboarding")) return false;
    if (view.recordedBy == std::optional<std::string>("qa")) return false;
    if (view.state == "withdrawn") return false;
    if (!view.questionnaire) return false;
    // Only an explicit true makes the questionnaire required, but an absent `answered` counts as
    // unanswered.
    return view.questionnaire->required == std::optional<bool>(true) &&
           view.questionnaire->answered != std::optional<bool>(true);
}

// --- Restoration ------------------------------------------------------------------

void RecorderSession::restoreView(const JSONValue& raw) {
    // Held to the end so that neither commit() nor enterExclusive() can get in while the view is
    // parsed and the vault is read outside mutex_. A view already present or a running operation
    // wins over the restored one.
    OrderLock order(publishMutex_);
    {
        StateLock lock(mutex_);
        if (state_.view || state_.operation) return;
    }
    EnrollmentView view = EnrollmentView::parse(raw, policy_);
    bool checkVault = false;
    {
        StateLock lock(mutex_);
        if (state_.view || state_.operation) return;
        state_.view = view;
        checkVault = vault_ && !token_;
    }
    if (!checkVault) return;
    const std::optional<StoredSessionToken> stored = vault_->load();
    if (!stored) return;
    const std::string origin = api_->origin();
    const std::int64_t now = time_->unixMs();
    // The stored token must come from the same origin, belong to the restored participation, be
    // non-empty and not be past its expiry, with the same limits as in activeToken(). One that
    // fails is cleared, so the next start does not meet it again.
    const bool usable = stored->origin && *stored->origin == origin &&
                        stored->participationId == view.participationId && !stored->token.empty() &&
                        (stored->expiresAtUnixMs <= 0 || stored->expiresAtUnixMs >= now);
    if (!usable) {
        clearVault();
        return;
    }
    StateLock lock(mutex_);
    token_ = stored->token;
    tokenExpiresAtUnixMs_ = stored->expiresAtUnixMs;
    ++sessionGeneration_;
    state_.hasToken = true;
}

void RecorderSession::forget() {
    // Keeps enterExclusive() out until the end, so no operation can begin between the check and
    // the reset.
    OrderLock order(publishMutex_);
    {
        StateLock lock(mutex_);
        if (state_.operation) return;
    }
    clearVault();
    StateLock lock(mutex_);
    if (state_.operation) return;
    token_.reset();
    tokenExpiresAtUnixMs_ = 0;
    attempt_.reset();
    refusal_.reset();
    // A reply still awaited for the forgotten session no longer matches this number and is turned
    // away by a commit() that expects the old one.
    ++sessionGeneration_;
    state_ = RecorderSessionState{};
    publish(lock);
}

// --- Redeem, refresh and adoption -------------------------------------------------

RecorderSession::Prepared RecorderSession::prepare(const JSONValue& raw, bool redeemed) {
    // If parsing throws, the observer is not told and the state stays as it was.
    Prepared prepared{EnrollmentView::parse(raw, policy_), false};
    if (observeEnrollment_) observeEnrollment_(prepared.view, raw, redeemed);
    const std::optional<EnrollmentView> previous = currentView();
    if (previous && previous->participationId == prepared.view.participationId) {
        const bool sameContext = previous->recordingContextId == prepared.view.recordingContextId;
        // Notes are dropped when the same participation moves to another context or is withdrawn.
        // A view of a different participation leaves them alone.
        prepared.discardNotes = !sameContext || prepared.view.state == "withdrawn";
    }
    return prepared;
}

bool RecorderSession::commit(const Prepared& prepared,
                             std::optional<std::int64_t> expectedGeneration,
                             std::optional<std::int64_t> expectedAttempt) {
    // Call with mutex_ held. An expectation that is not given passes; an expected attempt fails
    // once attempt_ is gone or replaced.
    const auto current = [&] {
        if (expectedGeneration && *expectedGeneration != sessionGeneration_) return false;
        return !expectedAttempt || (attempt_ && attempt_->id == *expectedAttempt);
    };
    // An early look, so that an outdated reply does not discard notes. It is repeated under the
    // locks below, because the discard runs without them and the session may change meanwhile.
    if (expectedGeneration || expectedAttempt) {
        StateLock lock(mutex_);
        if (!current()) return false;
    }
    // The outbox is a file: discarded before the locks are taken.
    if (prepared.discardNotes && notes_) {
        try {
            notes_->discard(prepared.view.participationId);
        } catch (...) {
            hostkit::Log::failure("session", "the session notes could not be discarded",
                                  std::current_exception());
        }
    }
    const EnrollmentView& view = prepared.view;
    OrderLock order(publishMutex_);
    StateLock lock(mutex_);
    if (!current()) return false;
    const bool withdrawn = view.state == "withdrawn";
    if (state_.view) {
        const bool sameParticipation = state_.view->participationId == view.participationId;
        const bool sameContext = state_.view->recordingContextId == view.recordingContextId;
        // Another participation or context ends the attempt and lifts the closure, which belonged
        // to the old scope. A withdrawal within the same scope ends the attempt but leaves the
        // closure to be set below. A plain re-read of the same scope keeps both.
        if (!sameParticipation || !sameContext || withdrawn) {
            attempt_.reset();
            if (!(sameParticipation && sameContext)) {
                state_.closure.reset();
                state_.onboardingInReview = false;
            }
        }
    }
    if (withdrawn) state_.closure = "participation_closed";
    state_.view = view;
    // Unlocks by hand instead of through publish(), so that the clip store hears of the view
    // before the delegate does, both without mutex_.
    const RecorderSessionState copy = state_;
    const std::shared_ptr<RecorderSessionDelegate> delegate = delegate_.lock();
    lock.unlock();
    if (withdrawn) clearVault();
    clips_->observedEnrollment(view);
    if (delegate) delegate->recorderSessionDidChange(copy);
    return true;
}

EnrollmentView RecorderSession::adopt(const JSONValue& raw, bool redeemed) {
    Prepared prepared = prepare(raw, redeemed);
    commit(prepared);
    return prepared.view;
}

EnrollmentView RecorderSession::redeem(const std::string& code, std::stop_token stop) {
    // Checked before the slot is taken, so a mistyped code causes neither a request nor a notice.
    const std::optional<std::string> normalized = AccessCode::normalize(code);
    if (!normalized) throw APIError(ErrorCode::codeFormat);
    return exclusive(RecorderOperation::redeeming, false, [&] {
        RedeemResult reply;
        try {
            reply = api_->redeem(*normalized, installId_, stop);
        } catch (const APIError& error) {
            // A platform that does not know this request shape.
            if (error.httpStatus == 400 && error.code == "invalid_request")
                throw APIError(ErrorCode::serverUnsupported, 400);
            throw;
        }
        // The view is checked before the token is taken on: a redeem whose
        // view cannot be used fails whole and leaves the earlier token with
        // the view that belongs to it.
        Prepared prepared = prepare(reply.enrollment, true);
        // A token that cannot be stored does not fail the redeem; it only will not be there to
        // restore later. The vault is then emptied, so that it does not keep a previous session's
        // token.
        if (vault_) {
            try {
                vault_->save(StoredSessionToken{reply.participationId, reply.sessionToken,
                                                reply.tokenExpiresAtUnixMs, api_->origin()});
            } catch (...) {
                vault_->clear();
            }
        }
        {
            // Token, expiry and generation change under one lock, so no reader pairs the new token
            // with the old expiry. This must come before commit(), which sets the closure of a
            // withdrawn view; done afterwards, the resets here would wipe it.
            StateLock lock(mutex_);
            token_ = reply.sessionToken;
            tokenExpiresAtUnixMs_ = reply.tokenExpiresAtUnixMs;
            ++sessionGeneration_;
            state_.hasToken = true;
            state_.rejection.reset();
            refusal_.reset();
            state_.closure.reset();
            state_.onboardingInReview = false;
        }
        commit(prepared);
        return prepared.view;
    });
}

EnrollmentView RecorderSession::refresh(std::stop_token stop) {
    return exclusive(RecorderOperation::refreshing, true, [&] { return refreshView(stop); });
}

EnrollmentView RecorderSession::refreshView(const std::stop_token& stop) {
    try {
        const std::string token = activeToken();
        const JSONValue raw = api_->enrollment(token, stop);
        return adopt(raw, false);
    } catch (const APIError& error) {
        if (error.code == "onboarding_done") {
            // The shown onboarding is closed before the error goes on to the caller. For another
            // kind of view nothing is done here, and the error is passed on unchanged.
            OrderLock order(publishMutex_);
            StateLock lock(mutex_);
            if (state_.view && state_.view->kind == std::optional<std::string>("onboarding")) {
                closeScopeLocked("onboarding_done", inReview(std::current_exception()), lock);
            }
        }
        throw;
    }
}

// --- Consent and install ------------------------------------------------------------

EnrollmentView RecorderSession::confirmConsent(const std::string& displayedContext,
                                               const std::set<std::string>& tickedCheckboxIds,
                                               std::stop_token stop) {
    return exclusive(RecorderOperation::consenting, true, [&] {
        const std::optional<EnrollmentView> shown = currentView();
        if (!shown) throw APIError("invalid_request");
        // The key stands for the consent texts in the current view. If the screen reports another
        // one, it showed texts that have since been replaced, and no consent is sent for them.
        const std::string key = shown->consentContextKey();
        {
            StateLock lock(mutex_);
            // Once the platform has refused this key, trying again fails here without a request
            // until a re-read brings a view with another key.
            if (shown->checkboxesRevision && rejectedConsentKey_ == key)
                throw APIError(ErrorCode::consentOutdated, 409);
        }
        if (displayedContext != key) throw APIError(ErrorCode::consentOutdated, 409);
        std::vector<std::string> ids;
        // Each box of the view must be ticked, and the ids go out in the view's order; ticks that
        // match no box are ignored. With boxes a and b, ticks a and c fail on b.
        for (const ConsentCheckbox& box : shown->checkboxes) {
            if (tickedCheckboxIds.count(box.id) == 0) throw APIError(ErrorCode::consentIncomplete);
            ids.push_back(box.id);
        }
        const std::string token = activeToken();
        try {
            return adopt(
                api_->consent(token, shown->consentRefs(), ids, shown->checkboxesRevision, stop),
                false);
        } catch (const APIError& error) {
            if (error.code != ErrorCode::consentOutdated) throw;
            if (shown->checkboxesRevision) {
                StateLock lock(mutex_);
                rejectedConsentKey_ = key;
            }
            // Re-read so the consent screen can show the new texts; the
            // platform's refusal is what the caller sees either way.
            try {
                adopt(api_->enrollment(token, stop), false);
            } catch (...) {
                hostkit::Log::failure(
                    "session", "re-reading the enrollment after an outdated consent failed too",
                    std::current_exception());
            }
            // Rethrows the consent error, not a failure of the re-read, whose own handler has
            // ended by now.
            throw;
        }
    });
}

EnrollmentView RecorderSession::confirmInstalled(bool refreshing, const Accepting& accepting,
                                                 std::stop_token stop) {
    return exclusive(RecorderOperation::confirmingInstall, true, [&] {
        // Fetched first so that a missing or expired session fails before any request is made.
        const std::string token = activeToken();
        if (refreshing) refreshView(stop);
        // Read after the refresh, so `accepting` judges the newest view. An empty `accepting` lets
        // any view pass; a refusal sends no confirmation.
        const std::optional<EnrollmentView> view = currentView();
        if (!view) throw APIError("invalid_request");
        if (accepting && !accepting(*view)) throw APIError("invalid_request");
        return adopt(api_->installed(token, stop), false);
    });
}

// --- Recording binding and events ------------------------------------------------------

RecordingBinding RecorderSession::bindRecording(
    const std::optional<RecordingBinding>& expectedBinding) {
    // Called for its check alone: it throws when there is no valid token to report the recording
    // with.
    activeToken();
    StateLock lock(mutex_);
    if (!state_.view) throw APIError(ErrorCode::sessionExpired, 401);
    if (state_.closure) throw APIError(*state_.closure, 409);
    if (!bindingMatches(expectedBinding, *state_.view))
        throw APIError(ErrorCode::recordingContextChanged);
    RecordingBinding binding{state_.view->participationId, state_.view->recordingContextId,
                             state_.view->kind == std::optional<std::string>("onboarding")};
    // The counter only rises, so a late answer about an earlier attempt cannot be taken for this
    // one. An earlier attempt is replaced even if it has not stopped.
    ++attemptCounter_;
    attempt_ = Attempt{attemptCounter_, binding, false, std::nullopt, false, false};
    return binding;
}

void RecorderSession::recordingStarted(const std::string& clipId,
                                       const std::optional<RecordingBinding>& expectedBinding,
                                       const std::function<void()>& onRefusal,
                                       std::stop_token stop) noexcept {
    // With an expected binding the attempt is made here, and a second report of the same clip
    // returns before it can replace the first. Without one, bindRecording() must have been called
    // earlier.
    if (expectedBinding) {
        {
            StateLock lock(mutex_);
            if (attempt_ && attempt_->clipId == std::optional<std::string>(clipId)) return;
        }
        try {
            bindRecording(expectedBinding);
        } catch (...) {
            return;
        }
    }
    Attempt attempt;
    {
        // Marked before any request: one start event per attempt at most.
        StateLock lock(mutex_);
        if (!attempt_ || attempt_->started || attempt_->stopped || attempt_->refused) return;
        attempt_->started = true;
        attempt_->clipId = clipId;
        // Copied so that the requests below run without mutex_ and on values that a newer attempt
        // cannot change.
        attempt = *attempt_;
    }
    std::string token;
    try {
        token = activeToken();
    } catch (...) {
        return;
    }
    const RecordingBinding& binding = attempt.binding;
    const std::string kind = binding.isOnboarding ? "onboarding_started" : "recording_started";
    std::optional<std::string> stopCode;
    try {
        // A stop code stored earlier refuses the recording without reporting a start. If it cannot
        // be read, the recording goes on as if there were none.
        stopCode = clips_->sendStopCode(binding.participationId, binding.recordingContextId);
    } catch (...) {
        hostkit::Log::failure("session", "the recording's send stop could not be read",
                              std::current_exception());
    }
    if (stopCode) {
        refuseRecording(*stopCode, attempt.id, onRefusal, stop);
        return;
    }
    try {
        api_->event(token, kind,
                    binding.isOnboarding ? std::nullopt : std::optional<std::string>(clipId),
                    binding.recordingContextId, stop);
    } catch (...) {
        const std::string code = ErrorMapping::code(std::current_exception());
        // Only a closure code refuses the recording. After other failures, such as a lost
        // connection, it runs on, and the event is not repeated because the attempt is already
        // marked as started.
        if (closureCodes().count(code) != 0) refuseRecording(code, attempt.id, onRefusal, stop);
    }
}

void RecorderSession::recordingStopped(bool finalized, const std::optional<std::string>& clipId,
                                       std::stop_token stop) noexcept {
    Attempt attempt;
    {
        StateLock lock(mutex_);
        if (!attempt_ || attempt_->stopped) return;
        // A stop that names another clip is ignored; one without a clip id applies to the current
        // attempt.
        if (clipId && attempt_->clipId != clipId) return;
        attempt_->stopped = true;
        attempt = *attempt_;
    }
    // The attempt is marked as stopped even if it never started, which blocks a late start. The
    // platform hears only of attempts that started and were not refused.
    if (!attempt.started || attempt.refused) return;
    try {
        const std::string token = activeToken();
        const RecordingBinding& binding = attempt.binding;
        // An onboarding that was not finalized is reported as "recording_stopped", like any other
        // recording.
        const std::string kind =
            binding.isOnboarding && finalized ? "onboarding_recorded" : "recording_stopped";
        api_->event(token, kind, binding.isOnboarding ? std::nullopt : clipId,
                    binding.recordingContextId, stop);
    } catch (...) {
        hostkit::Log::failure("session", "the platform was not told that the recording stopped",
                              std::current_exception());
    }
}

void RecorderSession::refuseRecording(const std::string& code, std::int64_t attemptId,
                                      const std::function<void()>& onRefusal,
                                      const std::stop_token& stop) {
    std::int64_t generation = 0;
    RecordingBinding binding;
    {
        OrderLock order(publishMutex_);
        StateLock lock(mutex_);
        if (!attempt_ || attempt_->id != attemptId) return;
        const std::optional<std::string> viewContext =
            state_.view ? state_.view->recordingContextId : std::optional<std::string>();
        if (attempt_->binding.recordingContextId != viewContext) return;
        generation = sessionGeneration_;
        // Set before the locks are given up, so recordingStopped() sends no stop event for a
        // refused attempt.
        attempt_->refused = true;
        binding = attempt_->binding;
        // The clip store is called without mutex_, but the order lock stays held, so no other
        // notice goes out before the closure is announced.
        lock.unlock();
        try {
            clips_->setSendStop(binding.participationId, binding.recordingContextId, code);
        } catch (...) {
            hostkit::Log::failure("session", "the recording's send stop could not be stored",
                                  std::current_exception());
        }
        lock.lock();
        // Forgotten or redeemed while the clip store was told: another session now.
        if (sessionGeneration_ != generation) return;
        closeScopeLocked(code, false, lock);
    }
    // Runs after both locks are released and before the re-read, so the recording side need not
    // wait for the network.
    if (onRefusal) onRefusal();
    try {
        const std::string token = activeToken();
        const JSONValue raw = api_->enrollment(token, stop);
        try {
            // Adopted only while the same participant session and attempt hold.
            if (!commit(prepare(raw, false), generation, attemptId)) return;
        } catch (...) {
            hostkit::Log::failure("session", "the re-read enrollment could not be adopted",
                                  std::current_exception());
        }
    } catch (...) {
        hostkit::Log::failure("session", "the enrollment could not be re-read after a refusal",
                              std::current_exception());
    }
    std::shared_ptr<RecorderSessionDelegate> delegate;
    {
        StateLock lock(mutex_);
        // Checked once more because the re-read may have taken long: a session begun meanwhile
        // must not have its capture stopped for an old refusal.
        if (sessionGeneration_ != generation) return;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->recorderSessionShouldStopCapture(code);
}

}  // namespace tolvane
