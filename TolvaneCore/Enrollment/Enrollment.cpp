/*
 * Converts a participation record between its stored JSON and its in-memory form, and derives from
 * it what the flow logic needs. Decoding insists on a few required keys, fills in defaults for
 * absent optional ones and reports failures as EnrollmentDecodingError with the key at fault. The
 * result of parsedView fits flowInputs, which reads the raw view itself when there is no typed
 * one, so a reply that does not parse still yields a state. The token, expiry, rejection and
 * receipt held in the same record decide in needsReauth whether the participant must authenticate
 * again.
 */
#include "TolvaneCore/Enrollment/Enrollment.hpp"

#include <limits>
#include <ostream>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"
#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {

namespace {

using Object = JSONValue::Object;
using Kind = JSONValue::Kind;

[[noreturn]] void wrongKind(const std::string& key) {
    throw EnrollmentDecodingError(key, "Expected a different kind of value for \"" + key + "\"");
}

// A key whose value is JSON null reads as missing for every optional key; a
// present value of another kind fails the record.
template <class Read>
auto readOptional(const Object& object, const std::string& key, Read read) {
    // Only the member reader's own error is translated, so the caller sees one exception type that
    // names the key; anything else passes through. wrongKind never returns, which is why the catch
    // branch needs no return value.
    try {
        return read(object, key);
    } catch (const json_members::JSONMemberError&) {
        wrongKind(key);
    }
}

std::optional<std::string> optionalString(const Object& object, const std::string& key) {
    return readOptional(object, key, json_members::optionalString);
}

// Tokens and submission ids: blank counts as absent, others stay untrimmed.
std::optional<std::string> optionalNonBlank(const Object& object, const std::string& key) {
    std::optional<std::string> text = optionalString(object, key);
    if (text && enrollment_reading::trimmed(*text).empty()) return std::nullopt;
    return text;
}

std::optional<bool> optionalBool(const Object& object, const std::string& key) {
    return readOptional(object, key, json_members::optionalBool);
}

std::optional<std::int64_t> optionalInt64(const Object& object, const std::string& key) {
    return readOptional(object, key, json_members::optionalInt);
}

JSONValue orNull(const std::optional<std::string>& text) {
    return text ? JSONValue(*text) : JSONValue();
}

// Saturating seconds-to-milliseconds: a stored view may carry any number.
std::int64_t secondsToMs(std::int64_t seconds) {
    // Dividing first avoids signed overflow, which is undefined behaviour. The limit is
    // 9223372036854775, so 90 gives 90000, while the limit plus one gives the largest int64
    // instead of a wrapped product.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > limit) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -limit) return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

}  // namespace

Enrollment::Enrollment(std::string participationId, std::optional<std::string> sessionToken,
                       std::int64_t tokenExpiresAtUnixMs, JSONValue view)
    : participationId(std::move(participationId)),
      sessionToken(std::move(sessionToken)),
      tokenExpiresAtUnixMs(tokenExpiresAtUnixMs),
      view(std::move(view)) {}

JSONValue Enrollment::toJSON() const {
    // The view goes out as held, not rebuilt from the typed EnrollmentView, so members the parser
    // does not read survive a load and save. A new field has to be added both here and in
    // fromJSON, or the next save drops it.
    Object object{
        {"schemaVersion", schemaVersion},
        {"participationId", participationId},
        {"sessionToken", orNull(sessionToken)},
        {"tokenExpiresAtUnixMs", tokenExpiresAtUnixMs},
        {"view", view},
        {"introSeen", introSeen},
        {"recordMore", recordMore},
        {"submitPending", submitPending},
        {"submissionId", orNull(submissionId)},
        {"receipt", receipt.value_or(JSONValue())},
        {"withdrawn", withdrawn},
    };
    if (codeRejection) object["codeRejection"] = *codeRejection;
    if (recordingClosure) object["recordingClosure"] = *recordingClosure;
    if (guideDoneSha256) object["guideDoneSha256"] = *guideDoneSha256;
    if (notesAcknowledged) object["notesAcknowledged"] = *notesAcknowledged;
    if (origin) object["origin"] = *origin;
    return JSONValue(std::move(object));
}

Enrollment Enrollment::fromJSON(const JSONValue& value) {
    const Object* object = value.objectPtr();
    if (object == nullptr) throw EnrollmentDecodingError("", "The stored record is not an object");

    // Searched with find rather than present, so a stored null goes on to the kind check below
    // instead of counting as missing.
    const auto version = object->find("schemaVersion");
    if (version == object->end())
        throw EnrollmentDecodingError("schemaVersion", "No value for \"schemaVersion\"");
    const std::optional<std::int64_t> schema = version->second.int64Value();
    if (!schema) wrongKind("schemaVersion");

    // Missing, null and blank identifiers are one failure; a non-string one
    // is a kind mismatch like any other key.
    const JSONValue* id = json_members::present(*object, "participationId");
    if (id != nullptr && !id->stringValue()) wrongKind("participationId");
    if (id == nullptr || enrollment_reading::trimmed(*id->stringValue()).empty()) {
        throw EnrollmentDecodingError("participationId", "Blank participationId");
    }

    // Only the presence of the key is required here; a view of another kind, even null, decodes.
    // EnrollmentStore::load is the place that turns down a view that is not an object.
    const auto viewMember = object->find("view");
    if (viewMember == object->end()) throw EnrollmentDecodingError("view", "No value for \"view\"");

    // A missing expiry becomes 0, which needsReauth takes as no expiry given. A blank token
    // becomes absent, so it cannot pass for a credential there.
    Enrollment record(*id->stringValue(), optionalNonBlank(*object, "sessionToken"),
                      optionalInt64(*object, "tokenExpiresAtUnixMs").value_or(0),
                      viewMember->second);
    // The constructor leaves the current version in place, so the stored one has to overwrite it;
    // otherwise the version comparison in EnrollmentStore::load would match for any record.
    record.schemaVersion = *schema;
    record.introSeen = optionalBool(*object, "introSeen").value_or(false);
    record.recordMore = optionalBool(*object, "recordMore").value_or(false);
    record.submitPending = optionalBool(*object, "submitPending").value_or(false);
    record.withdrawn = optionalBool(*object, "withdrawn").value_or(false);
    record.submissionId = optionalNonBlank(*object, "submissionId");
    // Unlike the other optional keys, a receipt of the wrong kind is ignored and does not fail the
    // record.
    if (const JSONValue* receipt = json_members::present(*object, "receipt");
        receipt && receipt->kind() == Kind::object) {
        record.receipt = *receipt;
    }
    record.codeRejection = optionalString(*object, "codeRejection");
    record.recordingClosure = optionalString(*object, "recordingClosure");
    record.guideDoneSha256 = optionalString(*object, "guideDoneSha256");
    record.notesAcknowledged = optionalBool(*object, "notesAcknowledged");
    record.origin = optionalString(*object, "origin");
    return record;
}

std::optional<EnrollmentView> Enrollment::parsedView(const UrlPolicy& policy) const {
    // Turns a rejected view into an empty result, the case for which flowInputs has its raw
    // branch. Other exception types still reach the caller.
    try {
        return EnrollmentView::parse(view, policy);
    } catch (const APIError&) {
        return std::nullopt;
    }
}

FlowInputs Enrollment::flowInputs(const std::optional<EnrollmentView>& parsed,
                                  std::int64_t localActiveMs, bool recording) const {
    using namespace enrollment_reading;
    // Left empty for a view that is not an object; the readers below then see missing members and
    // no branch needs its own check.
    const Member raw = view.kind() == Kind::object ? Member(view) : std::nullopt;

    std::optional<std::string> serverState;
    bool consentConfirmed = false;
    bool hasReceipt = hasLocalReceipt();
    std::int64_t minimumActiveMs = 0;
    bool serverRecordingComplete = false;
    bool guideRequired = false;
    bool guideDone = false;

    if (parsed) {
        serverState = parsed->state;
        consentConfirmed = parsed->consentConfirmed;
        // Any of three sources is enough: the local receipt, the parsed one, or a raw receipt
        // object that parsing gave no result for.
        hasReceipt = hasReceipt || parsed->receipt.has_value() || isObject(member(raw, "receipt"));
        minimumActiveMs = parsed->minimumActiveMs();
        serverRecordingComplete = parsed->serverRecordingComplete();
        guideRequired = parsed->onboardingGuide.has_value();
        // Compared by hash, so when the platform puts up a different video the stored mark no
        // longer matches and the guide counts as not done.
        guideDone =
            guideRequired && guideDoneSha256 && parsed->onboardingGuide->sha256 == *guideDoneSha256;
    } else {
        // Without a typed view the same facts are read straight from the raw reply. The guide
        // flags keep their false defaults, so an unparsed view does not ask for a guide.
        serverState = stringValue(member(raw, "state"));
        consentConfirmed = optBool(member(raw, "consentConfirmed"));
        hasReceipt = hasReceipt || isObject(member(raw, "receipt"));
        minimumActiveMs = secondsToMs(optInt64(member(raw, "minimumActiveSeconds")));
        serverRecordingComplete = EnrollmentView::recordingComplete(view);
    }
    // Comes after both branches so that a withdrawal recorded locally wins over whatever state the
    // last view carried.
    if (withdrawn) serverState = "withdrawn";

    // Filled by position, and several neighbours share a type, so a swapped pair would still
    // compile. Keep the order in step with the FlowInputs declaration.
    return FlowInputs{true,
                      serverState,
                      introSeen,
                      consentConfirmed,
                      hasReceipt,
                      submitPending,
                      recordMore,
                      recording,
                      localActiveMs,
                      minimumActiveMs,
                      serverRecordingComplete,
                      guideRequired,
                      guideDone};
}

std::string Enrollment::description() const {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    return "Enrollment(participationId: " + participationId +
           ", sessionToken: " + (sessionToken ? "<redacted>" : "nil") +
           ", tokenExpiresAtUnixMs: " + std::to_string(tokenExpiresAtUnixMs) +
           ", introSeen: " + flag(introSeen) + ", recordMore: " + flag(recordMore) +
           ", submitPending: " + flag(submitPending) + ", withdrawn: " + flag(withdrawn) +
           ", origin: " + origin.value_or("nil") + ")";
}

std::ostream& operator<<(std::ostream& out, const Enrollment& value) {
    return out << value.description();
}

}  // namespace tolvane

namespace tolvane {

// The order of the tests is the rule. A rejected code asks for authentication even on a withdrawn
// or finished record; withdrawal comes next; a receipt, local or in the view, ends the need only
// once no questionnaire or upload is pending. Only then do the token and its expiry count.
bool FlowPolicy::needsReauth(const Enrollment& record, bool viewHasReceipt, std::int64_t nowUnixMs,
                             bool reauthRequired, bool questionnairePending, bool uploadPending) {
    const bool nothingLeft = !questionnairePending && !uploadPending;
    if (record.codeRejection) return true;
    if (record.withdrawn) return false;
    if (record.hasLocalReceipt() && nothingLeft) return false;
    if (!record.hasLocalReceipt() && viewHasReceipt && nothingLeft) return false;
    if (!record.sessionToken) return true;
    if (record.tokenExpiresAtUnixMs <= 0) return reauthRequired;
    // The token still counts at the exact expiry moment: with an expiry of 5000, a clock at 5000
    // leaves the answer to reauthRequired, and 5001 gives true.
    return record.tokenExpiresAtUnixMs < nowUnixMs || reauthRequired;
}

}  // namespace tolvane
