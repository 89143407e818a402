#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TolvaneCore/Api/ClientInfo.hpp"
#include "TolvaneCore/Api/PartGrant.hpp"
#include "TolvaneCore/Api/ServerConfig.hpp"
#include "TolvaneCore/Api/UploadCompletion.hpp"
#include "TolvaneCore/Api/UploadStatus.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Enrollment/RedeemResult.hpp"
#include "TolvaneCore/Feedback/FeedbackTime.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneCore/Transfer/URLSessionFactory.hpp"

namespace tolvane {

struct ConsentDocumentRef;
class UploadableRecording;
struct Questionnaire;
struct QuestionnaireSubmission;
class SessionNotes;

// The one HTTP client of the platform's application API. Immutable after
// construction and safe for any number of concurrent calls; it never
// retries, waits or logs. Every call blocks its caller; asking the caller's
// `stop` token to stop ends the request at once with CancellationError.
// Every failure is thrown: APIError with a wire code, CancellationError, or
// the transport's URLError unchanged.
class APIClient final {
public:
    static constexpr std::string_view apiPathPrefix = "/api/app/v1/";
    static constexpr std::int64_t defaultRequestLimit = 131'072;   // 128 KiB
    static constexpr std::int64_t defaultResponseLimit = 262'144;  // 256 KiB
    static constexpr double defaultTimeoutSeconds = 60;

    using Query = std::vector<std::pair<std::string, std::string>>;
    // Produces the request body, or throws; the error reaches the caller unchanged.
    using BodyProducer = std::function<std::string()>;

    // Validates nothing: an unusable configuration is refused by every request.
    // Without a session, an ephemeral one is made.
    APIClient(ServerConfig config, ClientInfo client, URLSession session = nullptr);

    // The configuration's origin: binds stored state to this server.
    std::string origin() const;
    const ServerConfig& config() const { return config_; }
    const ClientInfo& client() const { return client_; }

    // --- Upload endpoints --------------------------------------------------

    // Opens an upload for a recording. `clientSessionId` must be canonical by
    // canonicalClientSessionId, else "invalid_request" and nothing is sent.
    UploadStatus uploadCreate(const std::optional<std::string>& token,
                              const std::string& clientSessionId, std::int64_t videoBytes,
                              const JSONValue::Object& metadata,
                              const std::optional<JSONValue>& device,
                              const std::optional<JSONValue>& audio,
                              const std::optional<std::string>& recordingContextId,
                              std::stop_token stop = {}) const;
    // The state of an upload opened before; nothing when the platform answers 404.
    std::optional<UploadStatus> uploadStatus(const std::optional<std::string>& token,
                                             const std::string& uploadId,
                                             std::stop_token stop = {}) const;
    // A presigned URL and headers for one part; number and checksum are sent unchanged.
    PartGrant uploadPart(const std::optional<std::string>& token, const std::string& uploadId,
                         std::int64_t partNumber, const std::string& checksumSha256,
                         std::stop_token stop = {}) const;
    UploadCompletion uploadComplete(const std::optional<std::string>& token,
                                    const std::string& uploadId, std::stop_token stop = {}) const;
    void uploadAbort(const std::optional<std::string>& token, const std::string& uploadId,
                     std::stop_token stop = {}) const;

    // 32 hex digits or a dashed UUID, either case, as the lower-case
    // 8-4-4-4-12 form; nothing for anything else.
    static std::optional<std::string> canonicalClientSessionId(std::string_view text);
    // The id unchanged when UploadPolicy accepts it; else "invalid_request".
    static std::string checkedUploadId(const std::string& uploadId);

    // Reply parsers of the upload calls; each throws "invalid_response"
    // without a status when a required member is missing or malformed.
    static UploadStatus uploadStatus(const JSONValue& reply);
    static PartGrant partGrant(const JSONValue& reply);
    static UploadCompletion uploadCompletion(const JSONValue& reply);

    // --- Questionnaire and ratings endpoints ------------------------------

    static constexpr std::int64_t questionnaireResponseLimit = 16'777'216;  // 16 MiB
    static constexpr std::int64_t answersRequestLimit = 2'097'152;          // 2 MiB

    // The platform's form in the given language, read by the questionnaire's
    // own exact-number parser; its refusal carries the reply's HTTP status.
    Questionnaire questionnaire(const std::optional<std::string>& token,
                                const std::optional<std::string>& language,
                                std::stop_token stop = {}) const;
    // Delivers one set of answers; returns when the platform recorded them.
    // The body is built before anything is sent, so an answer that cannot be
    // encoded ("invalid_request") sends nothing.
    FeedbackTime postQuestionnaireAnswers(const std::optional<std::string>& token,
                                          const QuestionnaireSubmission& submission,
                                          const std::optional<std::string>& language,
                                          std::stop_token stop = {}) const;
    void postRatings(const std::optional<std::string>& token, const SessionNotes& notes,
                     std::stop_token stop = {}) const;

    // {"formVersion":n,"submissionId":"<lower-case uuid>","answeredAt":"<ISO
    // 8601 ms>","answers":[<each answer's wire bytes>]}, no white space.
    static std::string questionnaireBody(const QuestionnaireSubmission& submission);
    // ISO 8601 internet date-time, with or without fractional seconds.
    static std::optional<FeedbackTime> readAnswerDate(const std::string& text);

    // --- Session endpoints -------------------------------------------------
    // Defined in APIClientSession.cpp. Refusals of the caller's data
    // ("invalid_request") happen before anything is sent; replies without
    // the members these need are "invalid_response".

    static constexpr double eventTimeoutSeconds = 5;
    // Longest session token accepted from redeem, in UTF-8 bytes.
    static constexpr std::size_t maximumSessionTokenBytes = 1024;

    // Trades an access code (normalised first) and the install identifier
    // (sent lower-cased) for a session token and the first enrollment view.
    RedeemResult redeem(const std::string& code, const std::string& installId,
                        std::stop_token stop = {}) const;
    // The participation's current enrollment object.
    JSONValue enrollment(const std::optional<std::string>& token, std::stop_token stop = {}) const;
    // Consent for exactly these documents and ticked checkboxes; the
    // revision is sent only when given. Returns the new enrollment object.
    JSONValue consent(const std::optional<std::string>& token,
                      const std::vector<ConsentDocumentRef>& documents,
                      const std::vector<std::string>& checkboxIds,
                      const std::optional<std::string>& checkboxesRevision,
                      std::stop_token stop = {}) const;
    JSONValue installed(const std::optional<std::string>& token, std::stop_token stop = {}) const;
    // `kind`: 1 to 40 bytes of "a"-"z" and "_". A client session id is sent
    // in canonical lower-case form.
    void event(const std::optional<std::string>& token, const std::string& kind,
               const std::optional<std::string>& clientSessionId,
               const std::optional<std::string>& recordingContextId,
               std::stop_token stop = {}) const;
    void recordingStarted(const std::optional<std::string>& token,
                          const UploadableRecording& recording, std::stop_token stop = {}) const;
    // The platform's receipt object for the submission (id sent lower-cased).
    JSONValue submit(const std::optional<std::string>& token, const std::string& submissionId,
                     std::stop_token stop = {}) const;

    // The checks of the redeem reply, in order; "invalid_response" on failure.
    static RedeemResult redeemResult(const JSONValue& reply);

    // --- Pipeline pieces ---------------------------------------------------

    // A 2xx JSON reply must be an object whose "success" is the boolean true;
    // the whole object is the result. Else "invalid_response" with `status`.
    static JSONValue successJSON(std::string_view body, int status);
    // Same scheme and host (any case), same port (the scheme's default when
    // none is written), same path exactly; query and fragment ignored.
    static bool sameEndpoint(const std::string& a, const std::string& b);
    // 1 to 80 bytes of ASCII letters, digits and "_".
    static bool isValidErrorCode(std::string_view code);
    // The error for a non-2xx reply: the body's "code" when well formed, else
    // "broker_http_<status>"; the body as details when it is a JSON object;
    // Retry-After seconds when the header holds a plain base-10 integer.
    static APIError errorReply(std::string_view body, int status,
                               const std::optional<std::string>& retryAfter);
    // A Retry-After value: a base-10 integer with optional sign, fitting 64
    // bits, inside spaces and tabs; nothing for anything else (an HTTP date).
    static std::optional<std::int64_t> retryAfterSeconds(std::string_view value);

private:
    // One call of the pipeline.
    struct Call {
        std::string method;
        std::string path;
        std::optional<std::string> token;
        bool bearer = true;
        Query query;
        double timeoutSeconds = defaultTimeoutSeconds;
        std::optional<std::string> language;
        BodyProducer body;  // empty: no body
        std::int64_t requestLimit = defaultRequestLimit;
        std::int64_t responseLimit = defaultResponseLimit;
    };
    struct Reply {
        std::string body;
        int status = 0;
    };

    // Refusals, URL, headers, body, transport and reply checks; returns a 2xx
    // reply and throws the error reply of any other status.
    Reply transfer(const Call& call, const std::stop_token& stop) const;

    template <class Decode>
    auto send(const Call& call, Decode&& decode, const std::stop_token& stop) const {
        Reply reply = transfer(call, stop);
        return std::forward<Decode>(decode)(reply.body, reply.status);
    }

    // The JSON form: an optional object body (sorted keys, compact), the
    // default limits, successJSON as the decoder.
    JSONValue api(const std::string& method, const std::string& path,
                  const std::optional<JSONValue::Object>& body,
                  const std::optional<std::string>& token, bool bearer, const Query& query,
                  double timeoutSeconds, const std::stop_token& stop) const;

    // Lets tests drive the generic pipeline directly.
    friend struct APIClientTestAccess;

    ServerConfig config_;
    ClientInfo client_;
    URLSession session_;
};

}  // namespace tolvane
