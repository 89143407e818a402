#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/SessionTokenVault.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutbox.hpp"
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"
#include "TolvaneCore/Feedback/SessionNotesOutbox.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneCore/Recording/RecordingBinding.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"
#include "TolvaneCore/Session/RecorderClip.hpp"
#include "TolvaneCore/Session/RecorderOperation.hpp"
#include "TolvaneCore/Session/RecorderSessionDelegate.hpp"
#include "TolvaneCore/Session/RecorderSessionState.hpp"
#include "TolvaneCore/Session/SendOutcome.hpp"

namespace tolvane {

class UploadWorker;

// The one object through which the recorder speaks to the platform for one
// participant. It holds the session token in memory only (a vault, when one
// is given, is the only way it reaches storage), the latest enrollment view
// and a small published state, and turns every server failure into one
// policy: drop the token, record a rejection, or close the participant's
// scope.
//
// An actor: its state is guarded by `mutex_`, which is never held across a
// network call or an outbox. Its operations are blocking calls meant for
// worker threads; each takes a std::stop_token that ends its request with
// CancellationError. Redeem, refresh, consent, install confirmation and
// sending take the one exclusive slot: a second is refused at once with
// "operation_in_progress", never queued. Binding, recording events and the
// feedback operations take no slot and run while an exclusive one waits.
// Every change is published to the delegate in the order it was made
// (`publishMutex_` orders change-and-tell pairs; it is recursive so the
// delegate may call back into the session).
class RecorderSession final {
public:
    // Told every view before it is adopted: the view, the JSON it was parsed
    // from, and whether it came from a redeem. A throw refuses the view.
    using ObserveEnrollment =
        std::function<void(const EnrollmentView&, const JSONValue&, bool redeemed)>;
    using Accepting = std::function<bool(const EnrollmentView&)>;

    // {"session_recording_done", "participation_closed", "onboarding_done"}.
    static const std::set<std::string>& closureCodes();

    // The questionnaire screen's content: the form, the raw answers and what
    // the participant may do with them.
    struct QuestionnaireEditor {
        struct UpgradeRequired {
            std::optional<std::string> minAppVersion;
            friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
        };
        struct Editing {
            friend bool operator==(const Editing&, const Editing&) = default;
        };
        struct Queued {
            friend bool operator==(const Queued&, const Queued&) = default;
        };
        struct Invalid {
            friend bool operator==(const Invalid&, const Invalid&) = default;
        };
        using Status = std::variant<UpgradeRequired, Editing, Queued, Invalid>;

        Questionnaire form;
        QuestionnaireRawAnswers raw;
        Status status;

        friend bool operator==(const QuestionnaireEditor&, const QuestionnaireEditor&) = default;
    };

    // The session's collaborators. `api`, `policy`, `installId`, `language`
    // and `time` are required; the rest may stay empty.
    struct Parts {
        std::shared_ptr<const APIClient> api{};
        std::shared_ptr<UploadWorker> worker{};
        UrlPolicy policy;
        std::string installId{};
        std::string language{};
        std::shared_ptr<RecorderClipStore> clips{};  // empty: a store that holds no clips
        std::shared_ptr<SessionNotesOutbox> notes{};
        std::shared_ptr<QuestionnaireOutbox> questionnaire{};
        std::shared_ptr<const TimeSource> time{};
        ObserveEnrollment observeEnrollment{};  // empty: every view is accepted
        std::shared_ptr<SessionTokenVault> vault{};
        bool preservesQuestionnaireOnExpiry = false;
        // The retry waits between upload attempts; empty: real waits that end
        // early when stopped.
        std::shared_ptr<Sleeper> sleeper{};
    };

    // Does no input or output.
    explicit RecorderSession(Parts parts);
    RecorderSession(const RecorderSession&) = delete;
    RecorderSession& operator=(const RecorderSession&) = delete;

    // --- Readers -----------------------------------------------------------
    RecorderSessionState state() const;
    // The error that rejected the session ("code_replaced", "wrong_platform").
    std::optional<APIError> refusal() const;
    bool notesSent(const std::string& participationId) const;

    // Replaces the weakly held delegate; tells it nothing.
    void setDelegate(std::weak_ptr<RecorderSessionDelegate> delegate);

    // --- Mobile-side restoration ------------------------------------------
    // Adopts a stored view (and, through the vault, its token) unless a view
    // is already held or an operation runs; throws the parse error.
    void restoreView(const JSONValue& raw);
    // Drops the token and resets the published state, unless an operation runs.
    void forget();

    // --- Redeem and refresh -----------------------------------------------
    // "code_format" for a code that does not normalise (nothing published).
    EnrollmentView redeem(const std::string& code, std::stop_token stop = {});
    EnrollmentView refresh(std::stop_token stop = {});

    // --- Consent, install, recording binding and events -------------------
    EnrollmentView confirmConsent(const std::string& displayedContext,
                                  const std::set<std::string>& tickedCheckboxIds,
                                  std::stop_token stop = {});
    // `accepting` (empty: accept every view) is called at most once, on the
    // view about to be confirmed.
    EnrollmentView confirmInstalled(bool refreshing, const Accepting& accepting = {},
                                    std::stop_token stop = {});
    RecordingBinding bindRecording(const std::optional<RecordingBinding>& expectedBinding);
    // Never throws. `onRefusal` runs at most once, before any request of the
    // refusal, and must not block.
    void recordingStarted(const std::string& clipId,
                          const std::optional<RecordingBinding>& expectedBinding,
                          const std::function<void()>& onRefusal = {},
                          std::stop_token stop = {}) noexcept;
    void recordingStopped(bool finalized, const std::optional<std::string>& clipId,
                          std::stop_token stop = {}) noexcept;

    // --- Sending (RecorderSessionSend.cpp) ---------------------------------
    // The mobile queue's operations (RecorderSessionQueued.cpp): one stored
    // session record uploaded under the session's token and view, and the
    // submit once the queue has sent everything (no minimum check, no clips).
    void uploadClip(const SessionRecord& record, const std::function<void(int percent)>& progress,
                    std::stop_token stop = {});
    SendOutcome submitQueuedRecordings(const std::string& submissionId,
                                       const RecordingBinding& expectedBinding,
                                       std::stop_token stop = {});
    // As one exclusive operation: uploads every pending clip of the
    // participation in turn (each retried up to 3 times after transient
    // failures), submits once the accepted time reaches the minimum, then
    // delivers waiting notes and questionnaire answers.
    SendOutcome send(const std::optional<RecordingBinding>& expectedBinding,
                     std::stop_token stop = {});

    // --- Feedback ----------------------------------------------------------
    SessionNotes saveNotes(std::map<std::string, std::int64_t> answers,
                           std::optional<std::string> comment);
    std::optional<SessionNotes> pendingNotes() noexcept;
    SessionNotesOutbox::DeliveryResult flushNotes(bool ignoringRetryGap,
                                                  std::stop_token stop = {}) noexcept;
    SessionNotesOutbox::DeliveryResult flushRequiredNotes(std::stop_token stop = {});
    QuestionnaireDeliveryResult flushQuestionnaire(bool ignoringRetryGap,
                                                   std::stop_token stop = {});
    bool questionnaireAnsweredLocally() noexcept;
    bool questionnairePending(bool includingOutdated) noexcept;
    std::optional<QuestionnaireEditor> questionnaireEditor(bool recheckingUpgrade,
                                                           std::stop_token stop = {});
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw);
    QuestionnaireDeliveryResult submitQuestionnaire(const QuestionnaireRawAnswers& raw,
                                                    std::stop_token stop = {});

    // --- View predicates ---------------------------------------------------
    // An absent binding matches every view.
    static bool bindingMatches(const std::optional<RecordingBinding>& binding,
                               const EnrollmentView& view);
    bool matches(const RecorderClip& clip, const EnrollmentView& view) const;
    std::optional<Receipt> canonicalReceipt(const EnrollmentView& view) const;
    bool delivered(const EnrollmentView& view) const;
    static bool submitted(const EnrollmentView& view);
    static bool needsQuestionnaire(const EnrollmentView& view);
    // Whether a refusal's details say that an onboarding awaits review.
    static bool inReview(const std::exception_ptr& error);

private:
    struct Attempt {
        std::int64_t id = 0;
        RecordingBinding binding;
        bool started = false;
        std::optional<std::string> clipId;
        bool stopped = false;
        bool refused = false;
    };
    // A view parsed and accepted by the hook, not yet published.
    struct Prepared {
        EnrollmentView view;
        bool discardNotes = false;
    };
    using OrderLock = std::unique_lock<std::recursive_mutex>;
    using StateLock = std::unique_lock<std::mutex>;

    // Takes the exclusive slot for `body`, publishes the operation, and on
    // any way out clears and publishes it again; with `usesBearer` a failure
    // first goes through the failure policy.
    template <class Body>
    auto exclusive(RecorderOperation operation, bool usesBearer, Body&& body)
        -> std::invoke_result_t<Body&> {
        enterExclusive(operation);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                leaveExclusive(nullptr, false);
            } else {
                auto result = body();
                leaveExclusive(nullptr, false);
                return result;
            }
        } catch (...) {
            leaveExclusive(std::current_exception(), usesBearer);
            throw;
        }
    }
    void enterExclusive(RecorderOperation operation);
    void leaveExclusive(const std::exception_ptr& failure, bool applyPolicy);

    // The failure policy. With a bearer, a failure of a token that is no
    // longer current changes nothing.
    void noteFailure(const std::exception_ptr& error, const std::optional<std::string>& bearer);
    // Caller holds both locks; returns whether the vault must be cleared.
    bool dropTokenLocked();
    // Caller holds the order lock and `lock`; publishes and leaves `lock` unlocked.
    void closeScopeLocked(const std::string& code, bool inReview, StateLock& lock);
    // The bearer for a request made now; drops a token past its local expiry
    // and throws "session_expired" (401) when none is usable.
    std::string activeToken();
    // Copies the state for the delegate, unlocks `lock` and tells it.
    void publish(StateLock& lock);
    void clearVault() noexcept;

    // Parses and shows the view to the hook; changes nothing.
    Prepared prepare(const JSONValue& raw, bool redeemed);
    // Publishes a prepared view with the resets its change calls for. With
    // `expectedGeneration`, gives up (false) when a token was taken on or
    // forgotten meanwhile or the attempt changed.
    bool commit(const Prepared& prepared,
                std::optional<std::int64_t> expectedGeneration = std::nullopt,
                std::optional<std::int64_t> expectedAttempt = std::nullopt);
    EnrollmentView adopt(const JSONValue& raw, bool redeemed);
    EnrollmentView refreshView(const std::stop_token& stop);
    void refuseRecording(const std::string& code, std::int64_t attemptId,
                         const std::function<void()>& onRefusal, const std::stop_token& stop);
    std::optional<EnrollmentView> currentView() const;
    // The send pipeline (RecorderSessionSend.cpp).
    SendOutcome sendRecordings(const std::optional<RecordingBinding>& expectedBinding,
                               const std::string& submissionId, bool uploadPending,
                               bool checksMinimum, const std::stop_token& stop);
    std::optional<SendOutcome> sendClip(const RecorderClip& clip,
                                        const std::string& participationId,
                                        const std::optional<RecordingBinding>& expectedBinding,
                                        const std::stop_token& stop);
    SendOutcome outcomeFrom(const EnrollmentView& view, bool minimumReached) const;
    void setUploadPercent(int percent, const std::string& clipId);
    void clearUpload();
    Enrollment notesEnrollment(const std::string& participationId, const std::string& token) const;

    // Fixed at construction.
    const std::shared_ptr<const APIClient> api_;
    const std::shared_ptr<UploadWorker> worker_;
    const UrlPolicy policy_;
    const std::string installId_;
    const std::shared_ptr<RecorderClipStore> clips_;
    const std::shared_ptr<SessionNotesOutbox> notes_;
    const std::shared_ptr<QuestionnaireOutbox> questionnaire_;
    const std::shared_ptr<const TimeSource> time_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::string language_;
    const ObserveEnrollment observeEnrollment_;
    const std::shared_ptr<SessionTokenVault> vault_;
    const bool preservesQuestionnaireOnExpiry_;

    mutable std::recursive_mutex publishMutex_;  // outer: orders a change with its publication
    mutable std::mutex mutex_;                   // inner: guards everything below

    std::optional<std::string> rejectedConsentKey_;
    std::weak_ptr<RecorderSessionDelegate> delegate_;
    std::optional<APIError> refusal_;
    std::set<std::string> notesSentFor_;
    std::optional<std::string> token_;  // memory only; never printed or logged
    std::int64_t tokenExpiresAtUnixMs_ = 0;
    RecorderSessionState state_;
    std::optional<Attempt> attempt_;
    std::int64_t attemptCounter_ = 0;
    std::int64_t sessionGeneration_ = 0;
    int uploadedInSend_ = 0;
    int skippedInSend_ = 0;
};

}  // namespace tolvane
