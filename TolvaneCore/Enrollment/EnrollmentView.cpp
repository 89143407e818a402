/*
 * Turns a platform enrollment reply into a typed view and answers questions about recording and
 * consent from it. The parser itself refuses a reply only when it is not a non-empty object or its
 * participation id is unusable; other members it reads leniently, with defaults, clamping or
 * skipped elements. Links pass through the UrlPolicy given by the caller. The completion rule
 * exists for the typed view and for the raw reply, so it can still be answered when parsing fails.
 */
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"

namespace tolvane {

namespace {

using namespace enrollment_reading;

[[noreturn]] void invalidResponse() { throw APIError("invalid_response"); }

std::optional<URL> link(const UrlPolicy& policy, const Member& value, LinkKind kind) {
    return policy.allowed(stringValue(value), kind);
}

// Missing members do not drop a document, because the optional readers still supply a value for
// each field; only the link can be absent.
ConsentDocument document(const Member& element, const UrlPolicy& policy) {
    return ConsentDocument{
        optString(member(element, "kind")),
        optString(member(element, "version")),
        optString(member(element, "bodyHash")),
        optString(member(element, "title")),
        link(policy, member(element, "url"), LinkKind::terms),
        optBool(member(element, "accepted")),
    };
}

GameInfo gameInfo(const Member& value) {
    std::string orientation = trimmed(optString(member(value, "orientation")));
    // A blank orientation means no restriction. Surrounding white space is removed, so " portrait
    // " is stored as "portrait".
    if (orientation.empty()) orientation = "any";
    return GameInfo{optString(member(value, "name")), optString(member(value, "packageName")),
                    std::move(orientation)};
}

// The session id is lower-cased so that ids differing only in case compare equal. Absent durations
// stay absent, which keeps unknown apart from a measured 0.
RemoteUpload upload(const Member& element) {
    return RemoteUpload{
        optString(member(element, "uploadId")),
        Unicode::lowercased(optString(member(element, "clientSessionId"))),
        optString(member(element, "state")),
        nonBlankString(member(element, "kind")),
        int64Value(member(element, "activeDurationMs")),
        int64Value(member(element, "measuredDurationMs")),
        optInt64(member(element, "acceptedActiveMs")),
    };
}

std::string checkedParticipationId(const Member& value) {
    const std::optional<std::string> id = stringValue(value);
    // The id is tested trimmed but returned as received, so it still equals the platform's own
    // spelling. Length counts graphemes, not bytes, so accented or non-Latin letters do not use up
    // the limit faster; an id of exactly the maximum length passes.
    if (!id || trimmed(*id).empty()) invalidResponse();
    if (id->find('/') != std::string::npos) invalidResponse();
    if (Unicode::graphemeCount(*id) > EnrollmentView::maximumParticipationIdLength)
        invalidResponse();
    return *id;
}

}  // namespace

JSONValue ConsentDocumentRef::toJSON() const {
    return JSONValue(
        JSONValue::Object{{"kind", kind}, {"version", version}, {"bodyHash", bodyHash}});
}

ConsentDocumentRef ConsentDocumentRef::fromJSON(const JSONValue& value) {
    // Strict, unlike the reply parser: each key must hold a string, or JSONParseError names it.
    // The braces below evaluate left to right, so the first bad key in that order is the one
    // reported.
    const auto required = [&](const char* key) {
        std::optional<std::string> text = stringValue(value[key]);
        if (!text)
            throw JSONParseError(std::string("ConsentDocumentRef: \"") + key +
                                 "\" is not a string");
        return *text;
    };
    return ConsentDocumentRef{required("kind"), required("version"), required("bodyHash")};
}

EnrollmentView EnrollmentView::parse(const JSONValue& reply, const UrlPolicy& policy) {
    const JSONValue::Object* root = reply.objectPtr();
    if (root == nullptr || root->empty()) invalidResponse();
    const Member r = reply;

    EnrollmentView view;
    view.participationId = checkedParticipationId(member(r, "participationId"));

    // Read before the guide because the guide parser takes the kind as an argument.
    view.kind = stringValue(member(r, "kind"));
    const OnboardingGuide::Parsed guide = OnboardingGuide::parse(reply, view.kind, policy);
    view.onboardingGuide = guide.guide();
    view.onboardingGuideIgnoredReason = guide.reason();

    view.state = optString(member(r, "state"));
    view.phase = stringValue(member(r, "phase"));
    view.recordedBy = stringValue(member(r, "recordedBy"));
    view.recordingContextId = stringValue(member(r, "recordingContextId"));
    view.recordingAttemptStartedAtUnixMs = int64Value(member(r, "recordingAttemptStartedAtUnixMs"));
    // A missing limit stays absent rather than becoming 0, so the two can be told apart; a
    // negative one such as -5 is raised to 0.
    if (std::optional<std::int64_t> seconds = int64Value(member(r, "maxRecordingSeconds"))) {
        view.maxRecordingSeconds = clamp(*seconds, 0, maximumSeconds);
    }
    view.codeName = optString(member(r, "codeName"));

    const Member varirode = member(r, "varirode");
    view.varirodePlatform = nonBlankString(member(varirode, "platform"));
    view.durationMinutes =
        clamp(optInt64(member(varirode, "durationMinutes")), 0, maximumDurationMinutes);
    view.minimumActiveSeconds =
        clamp(optInt64(member(r, "minimumActiveSeconds")), 0, maximumSeconds);

    for (const JSONValue& element : objects(member(r, "documents"))) {
        view.documents.push_back(document(element, policy));
    }
    for (const JSONValue& element : objects(member(r, "checkboxes"))) {
        const Member e = element;
        std::string id = optString(member(e, "id"));
        // A checkbox without a usable id is left out, while one without text is kept. The id
        // itself is stored untrimmed.
        if (trimmed(id).empty()) continue;
        view.checkboxes.push_back(ConsentCheckbox{std::move(id), optString(member(e, "text"))});
    }
    view.consentConfirmed = optBool(member(r, "consentConfirmed"));
    view.checkboxesRevision = stringValue(member(r, "checkboxesRevision"));

    if (const Member g = member(r, "game"); isObject(g)) view.game = gameInfo(g);
    view.installPayload = InstallPayload::from(member(r, "install"), policy);
    for (const JSONValue& element : objects(member(r, "uploads")))
        view.uploads.push_back(upload(element));
    view.acceptedActiveMs = optInt64(member(r, "acceptedActiveMs"));

    view.sessionPlan = SessionPlan::from(member(r, "sessionPlan"));
    view.notes = NotesStatus::from(member(r, "notes"));
    view.questionnaire = QuestionnaireStatus::from(member(r, "questionnaire"));
    view.onboarding = OnboardingStatus::from(member(r, "onboarding"));

    view.unsentMediaDeleteAtUnixMs = int64Value(member(r, "unsentMediaDeleteAtUnixMs"));
    // The nested lookup needs no check for a missing session, since an empty member simply passes
    // through to an empty result.
    view.serverTimeUnixMs = int64Value(member(member(r, "session"), "serverTimeUnixMs"));

    const Member limits = member(r, "limits");
    // Each limit falls back on its own, so a reply that gives only maxSessions keeps the default
    // byte limits.
    const UploadLimits defaults;
    view.limits.maxSessions =
        int64Value(member(limits, "maxSessions")).value_or(defaults.maxSessions);
    view.limits.maxTotalBytes =
        int64Value(member(limits, "maxTotalBytes")).value_or(defaults.maxTotalBytes);
    view.limits.maxVideoBytes =
        int64Value(member(limits, "maxVideoBytes")).value_or(defaults.maxVideoBytes);

    view.contactURL = link(policy, member(r, "contactUrl"), LinkKind::contact);
    view.receipt = Receipt::parse(member(r, "receipt"), policy);
    return view;
}

bool EnrollmentView::serverRecordingComplete() const {
    // Recordings of the onboarding kind, or made by "qa", do not count as complete whatever the
    // session plan says. A plan without the flag counts as incomplete. Keep this in step with
    // recordingComplete, or flowInputs would answer differently for a parsed and an unparsed view.
    if (kind == "onboarding") return false;
    if (recordedBy == "qa") return false;
    return sessionPlan && sessionPlan->complete.value_or(false);
}

// The same rule read from the raw reply, without the participation id checks of parse. An empty
// object or another kind of value gives false.
bool EnrollmentView::recordingComplete(const JSONValue& reply) {
    const JSONValue::Object* root = reply.objectPtr();
    if (root == nullptr || root->empty()) return false;
    const Member r = reply;
    if (stringValue(member(r, "kind")) == "onboarding") return false;
    if (stringValue(member(r, "recordedBy")) == "qa") return false;
    return boolValue(member(member(r, "sessionPlan"), "complete")).value_or(false);
}

bool EnrollmentView::acceptsStoredRecordingContext(const std::optional<std::string>& stored) const {
    // With nothing stored, the view is accepted only if no recording attempt has started on the
    // platform. With a stored id the view must carry the same one, so a view without a context is
    // refused.
    if (!stored) return !recordingAttemptStartedAtUnixMs.has_value();
    return recordingContextId && *recordingContextId == *stored;
}

std::string EnrollmentView::consentContextKey() const {
    // Changes whenever the participation, context, documents or checkbox revision change. For
    // example, p1 in context c1 with documents terms/2/ab and privacy/1/cd and revision r3 gives
    // "p1:c1:terms:2:ab;privacy:1:cd#r3". Document order counts, and a missing context leaves its
    // place empty, as in "p1::".
    std::string key = participationId;
    key += ':';
    key += recordingContextId.value_or("");
    key += ':';
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (i > 0) key += ';';
        key += documents[i].kind + ':' + documents[i].version + ':' + documents[i].bodyHash;
    }
    if (checkboxesRevision) key += '#' + *checkboxesRevision;
    return key;
}

std::map<std::string, std::string> EnrollmentView::consentVersions() const {
    std::map<std::string, std::string> versions;
    // If two documents share a kind, the later one's version wins; consentRefs keeps both, in the
    // platform's order.
    for (const ConsentDocument& d : documents) versions[d.kind] = d.version;
    return versions;
}

std::vector<ConsentDocumentRef> EnrollmentView::consentRefs() const {
    std::vector<ConsentDocumentRef> refs;
    refs.reserve(documents.size());
    for (const ConsentDocument& d : documents)
        refs.push_back(ConsentDocumentRef{d.kind, d.version, d.bodyHash});
    return refs;
}

std::optional<InstallInfo> EnrollmentView::install() const {
    // The payload is kept as parsed and turned into its presentation on each call, so a reply
    // without install data gives nothing here.
    if (!installPayload) return std::nullopt;
    return installPayload->iOSPresentation();
}

}  // namespace tolvane
