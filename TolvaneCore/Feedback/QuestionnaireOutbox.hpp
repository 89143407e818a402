#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"
#include "TolvaneCore/Feedback/QuestionnaireRecordFile.hpp"

namespace tolvane {

// What one questionnaire delivery came to.
struct QuestionnaireDeliveryResult {
    struct Dropped {
        APIError error;
        friend bool operator==(const Dropped&, const Dropped&) = default;
    };
    struct Reauthenticate {
        APIError error;
        friend bool operator==(const Reauthenticate&, const Reauthenticate&) = default;
    };
    struct Invalid {
        APIError error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct UpgradeRequired {
        APIError error;
        friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct DraftNeedsReview {
        friend bool operator==(const DraftNeedsReview&, const DraftNeedsReview&) = default;
    };
    struct RetryLater {
        friend bool operator==(const RetryLater&, const RetryLater&) = default;
    };
    using Case = std::variant<Dropped, Reauthenticate, Invalid, UpgradeRequired, Idle, Completed,
                              DraftNeedsReview, RetryLater>;

    Case value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    friend bool operator==(const QuestionnaireDeliveryResult&,
                           const QuestionnaireDeliveryResult&) = default;
};

// Keeps the participant's questionnaire work on disk until the platform has
// accepted it, and delivers it. The record lives in "questionnaire.json";
// a participation that starts while that file still holds another one's
// unsent answers (queued or outdated) gets a file of its own,
// "questionnaire-<32 hex digits of the id's SHA-256>.json", so starting a
// new participation never throws those answers away. An actor: one mutex serialises its
// operations, and it is released while `send` or `fetch` run on the
// network, so saves and clears may happen meanwhile; the record file's
// compare-and-swap then makes the delivery give up instead of overwriting.
class QuestionnaireOutbox final {
public:
    // Posts the submission in the given language; returning means recorded.
    using Send = std::function<void(const QuestionnaireSubmission&, const std::string& language)>;
    // Fetches the platform's current form in the given language.
    using Fetch = std::function<Questionnaire(const std::string& language)>;

    // A retryable failure holds the same submission back for 30 s.
    static constexpr std::int64_t retryGapMs = 30'000;
    static constexpr const char* fileName = "questionnaire.json";

    QuestionnaireOutbox(std::filesystem::path directory, const TimeSource& time,
                        QuestionnaireRecordFile::Remover removeRecordFile = {});
    QuestionnaireOutbox(const QuestionnaireOutbox&) = delete;
    QuestionnaireOutbox& operator=(const QuestionnaireOutbox&) = delete;

    std::optional<QuestionnaireOutboxRecord> record(const std::string& participationId);

    void saveDraft(const std::string& participationId, const Questionnaire& form,
                   const QuestionnaireRawAnswers& raw, const std::optional<std::string>& language,
                   bool recheckingUpgrade);
    QuestionnaireSubmission save(const std::string& participationId, const Questionnaire& form,
                                 const QuestionnaireRawAnswers& raw,
                                 const std::optional<std::string>& language);
    void clear(const std::string& participationId);

    // Sends the queued submission, or fetches the newer form when the
    // platform said the form changed. Refusals become results; file errors,
    // cancellation and an outdated record without a form are thrown.
    QuestionnaireDeliveryResult flush(const std::string& participationId, bool ignoringRetryGap,
                                      bool preservingOnExpiry, const Send& send, const Fetch& fetch,
                                      std::stop_token stop = {});

private:
    using Record = QuestionnaireOutboxRecord;
    struct RetryableFailure {
        UUID submissionId;
        std::int64_t elapsedMs;
    };

    QuestionnaireRecordFile& fileFor(const std::string& participationId);
    QuestionnaireRecordFile& ownFile(const std::string& participationId);
    std::optional<Record> editableRecord(const std::optional<Record>& stored,
                                         const std::string& participationId,
                                         const Questionnaire& form);
    QuestionnaireDeliveryResult complete(QuestionnaireRecordFile& file, const Record& record,
                                         std::int64_t version);
    QuestionnaireDeliveryResult retry(QuestionnaireRecordFile& file, const Record& record);
    QuestionnaireDeliveryResult applyFailure(QuestionnaireRecordFile& file, const APIError& failure,
                                             const Record& record, bool duringRefetch,
                                             bool preservingOnExpiry);
    QuestionnaireDeliveryResult refetch(QuestionnaireRecordFile& file,
                                        const std::string& participationId, const Record& record,
                                        bool preservingOnExpiry, const Fetch& fetch,
                                        std::unique_lock<std::mutex>& lock,
                                        const std::stop_token& stop);
    static APIError deliveryError(const std::exception_ptr& error);

    std::filesystem::path directory_;
    const TimeSource& time_;
    QuestionnaireRecordFile::Remover remover_;
    QuestionnaireRecordFile file_;
    std::map<std::string, std::unique_ptr<QuestionnaireRecordFile>> ownFiles_;

    std::mutex mutex_;  // the actor's lock; never held while send or fetch run
    bool sending_ = false;
    std::optional<RetryableFailure> lastRetryableFailure_;
};

}  // namespace tolvane
