// The session endpoints of APIClient: redeem, enrollment, consent, installed,
// events and submit.

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"

namespace tolvane {

namespace {

// Because both helpers are [[noreturn]], the code after a failed check is unreachable and may
// dereference the optional just tested. Neither error carries an HTTP status: the first is thrown
// before a request exists, the second while looking at parsed JSON that no longer has one.
[[noreturn]] void badRequest() { throw APIError("invalid_request"); }
[[noreturn]] void badReply() { throw APIError("invalid_response"); }

bool isBlank(std::string_view text) { return Unicode::trimmingWhiteSpace(text).empty(); }

// The reply's member `key`, which must be a JSON object.
JSONValue objectMember(const JSONValue& reply, std::string_view key) {
    // The kind is tested before the lookup, so a reply that is not an object ends as
    // "invalid_response" whatever indexing it would do.
    if (reply.kind() != JSONValue::Kind::object) badReply();
    std::optional<JSONValue> member = reply[key];
    // A member that is present but null fails as well, since its kind is not object.
    if (!member || member->kind() != JSONValue::Kind::object) badReply();
    return *member;
}

// Works on single bytes, so digits, capitals, hyphens and any non-ASCII byte are refused.
// "recording_started", 17 bytes, passes; "Recording-started" fails at its first letter.
bool isEventKind(std::string_view kind) {
    if (kind.empty() || kind.size() > 40) return false;
    for (char c : kind) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

}  // namespace

// Token, enrollment object and participation id are required and tested in that order; the expiry
// is the one lenient member. The enrollment object is handed on whole, beside the id taken from
// it.
RedeemResult APIClient::redeemResult(const JSONValue& reply) {
    if (reply.kind() != JSONValue::Kind::object) badReply();

    const std::optional<JSONValue> tokenMember = reply["sessionToken"];
    const std::optional<std::string> token =
        tokenMember ? tokenMember->stringValue() : std::nullopt;
    // size() counts bytes, not characters: 1024 is accepted and 1025 refused. White space is
    // trimmed only for the blank test; the token itself is passed on exactly as received, unlike
    // the participation id below.
    if (!token || isBlank(*token) || token->size() > maximumSessionTokenBytes) badReply();

    const std::optional<JSONValue> enrollment = reply["enrollment"];
    if (!enrollment || enrollment->kind() != JSONValue::Kind::object) badReply();

    const std::optional<JSONValue> idMember = (*enrollment)["participationId"];
    const std::optional<std::string> id = idMember ? idMember->stringValue() : std::nullopt;
    if (!id || isBlank(*id)) badReply();

    const std::optional<JSONValue> expiry = reply["tokenExpiresAtUnixMs"];
    // A missing expiry becomes 0 instead of a refusal, so readers of the result must allow for 0
    // where no expiry was sent.
    return RedeemResult{*token, expiry ? expiry->optInt64() : 0, Unicode::trimmingWhiteSpace(*id),
                        *enrollment};
}

// Sent with no token and `bearer` false, because the session token is what this call obtains. An
// access code that cannot be normalised is refused before the body is built.
RedeemResult APIClient::redeem(const std::string& code, const std::string& installId,
                               std::stop_token stop) const {
    const std::optional<std::string> normalized = AccessCode::normalize(code);
    if (!normalized) badRequest();
    const JSONValue::Object body{
        {"code", *normalized},
        {"installId", Unicode::lowercased(installId)},
        {"platform", client_.platform},
        {"osSdk", client_.osMajorVersion},
    };
    return redeemResult(
        api("POST", "redeem", body, std::nullopt, false, {}, defaultTimeoutSeconds, stop));
}

JSONValue APIClient::enrollment(const std::optional<std::string>& token,
                                std::stop_token stop) const {
    // api has already checked the success envelope, so what remains is to unwrap the inner object;
    // a successful reply without it is still an error.
    return objectMember(
        api("GET", "enrollment", std::nullopt, token, true, {}, defaultTimeoutSeconds, stop),
        "enrollment");
}

JSONValue APIClient::consent(const std::optional<std::string>& token,
                             const std::vector<ConsentDocumentRef>& documents,
                             const std::vector<std::string>& checkboxIds,
                             const std::optional<std::string>& checkboxesRevision,
                             std::stop_token stop) const {
    JSONValue::Array sentDocuments;
    sentDocuments.reserve(documents.size());
    for (const ConsentDocumentRef& document : documents) sentDocuments.push_back(document.toJSON());
    // The range constructor turns each string into a JSON value, keeping order and duplicates; no
    // ticked boxes gives an empty array, not a missing member.
    JSONValue::Array ticked(checkboxIds.begin(), checkboxIds.end());
    JSONValue::Object body{{"documents", JSONValue(std::move(sentDocuments))},
                           {"checkboxes", JSONValue(std::move(ticked))}};
    // Left out entirely when absent, so the platform can tell "not given" from a value.
    if (checkboxesRevision) body["checkboxesRevision"] = *checkboxesRevision;
    return objectMember(api("POST", "consent", body, token, true, {}, defaultTimeoutSeconds, stop),
                        "enrollment");
}

JSONValue APIClient::installed(const std::optional<std::string>& token,
                               std::stop_token stop) const {
    // An empty object is still a body, whereas the std::nullopt that enrollment passes means no
    // body at all.
    return objectMember(
        api("POST", "installed", JSONValue::Object{}, token, true, {}, defaultTimeoutSeconds, stop),
        "enrollment");
}

void APIClient::event(const std::optional<std::string>& token, const std::string& kind,
                      const std::optional<std::string>& clientSessionId,
                      const std::optional<std::string>& recordingContextId,
                      std::stop_token stop) const {
    if (!isEventKind(kind)) badRequest();
    JSONValue::Object body{{"kind", kind}};
    // Having no id is fine, but an id that is given and cannot be made canonical refuses the whole
    // event instead of being dropped.
    if (clientSessionId) {
        const std::optional<std::string> canonical = canonicalClientSessionId(*clientSessionId);
        if (!canonical) badRequest();
        body["clientSessionId"] = *canonical;
    }
    if (recordingContextId) body["recordingContextId"] = *recordingContextId;
    // Uses the 5 second limit in place of 60, since the call blocks its caller. The returned
    // object is ignored, yet a failed request or a reply without success still throws.
    api("POST", "events", body, token, true, {}, eventTimeoutSeconds, stop);
}

// Goes through event, so the recording's id gets the same canonical form and the same refusal, and
// the same short timeout applies.
void APIClient::recordingStarted(const std::optional<std::string>& token,
                                 const UploadableRecording& recording, std::stop_token stop) const {
    event(token, "recording_started", recording.id(), recording.recordingContextId(),
          std::move(stop));
}

JSONValue APIClient::submit(const std::optional<std::string>& token,
                            const std::string& submissionId, std::stop_token stop) const {
    // Lower-casing makes both spellings of one id reach the platform as the same text; its format
    // is not checked at this point.
    const JSONValue::Object body{{"submissionId", Unicode::lowercased(submissionId)}};
    return objectMember(api("POST", "submit", body, token, true, {}, defaultTimeoutSeconds, stop),
                        "receipt");
}

}  // namespace tolvane
