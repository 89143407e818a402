#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/InstallPayload.hpp"
#include "TolvaneCore/Enrollment/NotesStatus.hpp"
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"
#include "TolvaneCore/Enrollment/OnboardingStatus.hpp"
#include "TolvaneCore/Enrollment/QuestionnaireStatus.hpp"
#include "TolvaneCore/Enrollment/Receipt.hpp"
#include "TolvaneCore/Enrollment/SessionPlan.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// One consent document as shown. Kind, version and body hash together name
// the exact text that consent is given for.
struct ConsentDocument {
    std::string kind;
    std::string version;
    std::string bodyHash;
    std::string title;
    std::optional<URL> url;
    bool accepted = false;

    friend bool operator==(const ConsentDocument&, const ConsentDocument&) = default;
};

struct ConsentCheckbox {
    std::string id;  // never blank
    std::string text;

    friend bool operator==(const ConsentCheckbox&, const ConsentCheckbox&) = default;
};

// What a consent call sends for one accepted document. Stored and sent as an
// object with exactly "kind", "version" and "bodyHash".
struct ConsentDocumentRef {
    std::string kind;
    std::string version;
    std::string bodyHash;

    friend bool operator==(const ConsentDocumentRef&, const ConsentDocumentRef&) = default;

    JSONValue toJSON() const;
    // Throws JSONParseError unless all three keys hold strings.
    static ConsentDocumentRef fromJSON(const JSONValue& value);
};

struct GameInfo {
    std::string name;
    std::string packageName;
    std::string orientation = "any";  // never empty

    friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

struct RemoteUpload {
    std::string uploadId;
    std::string clientSessionId;  // lower case
    std::string state;
    std::optional<std::string> kind;
    std::optional<std::int64_t> activeDurationMs;
    std::optional<std::int64_t> measuredDurationMs;
    std::int64_t acceptedActiveMs = 0;

    friend bool operator==(const RemoteUpload&, const RemoteUpload&) = default;
};

// Not clamped: the platform may send zero or negative limits and they pass.
struct UploadLimits {
    std::int64_t maxSessions = 10;
    std::int64_t maxTotalBytes = 8'589'934'592;  // 8 GiB
    std::int64_t maxVideoBytes = 2'147'483'648;  // 2 GiB

    friend bool operator==(const UploadLimits&, const UploadLimits&) = default;
};

// The platform's view of one participation. Built only by `parse`, never
// changed afterwards; a newer reply makes a new view.
struct EnrollmentView {
    std::string participationId;
    std::string state;
    std::optional<std::string> kind;
    std::optional<std::string> phase;
    std::optional<std::string> recordedBy;
    std::optional<std::string> recordingContextId;
    std::optional<std::int64_t> recordingAttemptStartedAtUnixMs;
    std::optional<std::int64_t> maxRecordingSeconds;
    std::string codeName;
    std::optional<std::string> varirodePlatform;
    std::int64_t durationMinutes = 0;
    std::int64_t minimumActiveSeconds = 0;
    std::vector<ConsentDocument> documents;
    std::vector<ConsentCheckbox> checkboxes;
    bool consentConfirmed = false;
    std::optional<std::string> checkboxesRevision;
    std::optional<GameInfo> game;
    std::optional<InstallPayload> installPayload;
    std::vector<RemoteUpload> uploads;
    std::int64_t acceptedActiveMs = 0;
    std::optional<SessionPlan> sessionPlan;
    std::optional<NotesStatus> notes;
    std::optional<QuestionnaireStatus> questionnaire;
    std::optional<OnboardingStatus> onboarding;
    std::optional<OnboardingGuide> onboardingGuide;
    std::optional<std::string> onboardingGuideIgnoredReason;
    std::optional<std::int64_t> unsentMediaDeleteAtUnixMs;
    std::optional<std::int64_t> serverTimeUnixMs;
    UploadLimits limits;
    std::optional<URL> contactURL;
    std::optional<Receipt> receipt;

    friend bool operator==(const EnrollmentView&, const EnrollmentView&) = default;

    // Upper bound of every seconds field.
    static constexpr std::int64_t maximumSeconds = 1'000'000'000;
    static constexpr std::int64_t maximumDurationMinutes = 1440;
    // Longest participation identifier, in user-perceived characters.
    static constexpr std::size_t maximumParticipationIdLength = 128;

    // Throws APIError "invalid_response" when the reply is not a non-empty
    // object or its "participationId" is unusable, and for no other reason:
    // every other member falls back to its default.
    static EnrollmentView parse(const JSONValue& reply, const UrlPolicy& policy);

    // Whether the platform counts the recording obligation as met, read
    // straight from an unparsed reply with the rule of serverRecordingComplete.
    static bool recordingComplete(const JSONValue& reply);

    // At most 10^12 thanks to the clamp on minimumActiveSeconds.
    std::int64_t minimumActiveMs() const { return minimumActiveSeconds * 1000; }
    bool serverRecordingComplete() const;
    bool acceptsStoredRecordingContext(const std::optional<std::string>& stored) const;
    // participation ":" context ":" documents (kind:version:hash, ";"-joined)
    // and "#" revision when a revision is present.
    std::string consentContextKey() const;
    std::map<std::string, std::string> consentVersions() const;
    std::vector<ConsentDocumentRef> consentRefs() const;
    std::optional<InstallInfo> install() const;
};

}  // namespace tolvane
