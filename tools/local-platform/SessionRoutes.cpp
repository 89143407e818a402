/*
 * Walks a participation from redeem to submission against JSON state kept in memory. loadScenario
 * builds that state by merging each given participation over defaultView; it runs at registration
 * and again when a control request brings a new scenario. redeem turns a code into a token in
 * platform.sessions, and the other client handlers pass sessionParticipation first, then work on
 * the participation it points to. The view's "state" moves from redeemed to consented, installed
 * and submitted. Handlers hold platform.mutex from their first look at the state until the reply
 * is built, because they work through references into it.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LocalPlatform.hpp"
#include "SessionAccess.hpp"

// Session endpoints: redeem, enrollment, consent, installed, events, submit.
//
// The platform starts from a scenario: the JSON file named by the
// environment variable TOLVANE_LOCAL_PLATFORM_SCENARIO, else a built-in one.
// POST /_control/scenario replaces it at run time (body: a scenario object).
//
// Scenario:
//   { "minAppVersion": "2.0.0",          // optional; older X-App-Version -> 426 upgrade_required
//     "tokenTtlMs": 3600000,             // session token lifetime
//     "failedRedeemLimit": 5,            // unknown codes before 429 rate_limit
//     "retryAfterSeconds": 60,           // Retry-After of that 429
//     "codes": {"K7M2QX": "p-open", ...},  // canonical code -> participation id
//     "participations": {
//       "p-open": { "closed": false,     // true -> 410 participation_closed
//                   "platform": "macos", // redeem from another platform -> 403 wrong_platform
//                   "requiredCheckboxes": ["record_screen"],  // default: every checkbox
//                   "view": { ...enrollment members, merged over the defaults... } } } }
//
// State: platform.state["session"] = the scenario plus "failedRedeems",
// "events" (every accepted event with its participation) and "submissions"
// (submissionId -> receipt). Sessions: platform.sessions[token] =
// {"participationId", "expiresAtUnixMs"}.
//
// Control, for tests:
//   POST /_control/session/participation {"participationId", "closed"?, "view"?}
//     merges "view" into the participation's view (a new "checkboxesRevision"
//     or new "documents" outdate the consent given so far) and sets "closed".
//   POST /_control/session/expire  -> every session token stops working.

namespace tolvane::local_platform {

namespace {

using json = nlohmann::json;

// The scenario a bare `local-platform` serves: the DEV build's rehearsal codes.
const char* builtInScenario = R"({
  "codes": {"K7M2QX": "p-demo", "D0NE42": "p-closed"},
  "participations": {
    "p-demo": {"view": {"codeName": "Demo"}},
    "p-closed": {"closed": true, "view": {"codeName": "Closed"}}
  }
})";

// Every member the client reads of an enrollment view, so a client sees a
// complete reply unless a scenario takes something away.
json defaultView(const std::string& participationId) {
    // The figures agree with each other but are not computed from each other: the 30 minutes
    // appear as durationMinutes 30, totalMinutes 30 and missingMs 1'800'000. A scenario that
    // changes one has to change the related ones itself.
    return json{
        {"participationId", participationId},
        {"state", "redeemed"},
        {"kind", "varirode"},
        {"phase", "playtest"},
        {"recordedBy", "participant"},
        {"recordingContextId", "ctx-" + participationId + "-1"},
        {"maxRecordingSeconds", 3600},
        {"codeName", "Local"},
        {"varirode", {{"platform", "macos"}, {"durationMinutes", 30}}},
        {"minimumActiveSeconds", 600},
        {"documents", json::array({{{"kind", "terms"},
                                    {"version", "1"},
                                    {"bodyHash", "sha256-terms-1"},
                                    {"title", "Terms of participation"},
                                    {"url", "/terms/1"},
                                    {"accepted", false}},
                                   {{"kind", "privacy"},
                                    {"version", "1"},
                                    {"bodyHash", "sha256-privacy-1"},
                                    {"title", "Privacy notice"},
                                    {"url", "/privacy/1"},
                                    {"accepted", false}}})},
        {"checkboxes",
         json::array(
             {{{"id", "record_screen"}, {"text", "I agree that the game window is recorded."}},
              {{"id", "record_microphone"}, {"text", "I agree that my voice is recorded."}}})},
        {"consentConfirmed", false},
        {"checkboxesRevision", "r1"},
        {"game",
         {{"name", "Tolvane Test Game"},
          {"packageName", "com.tolvane.testgame"},
          {"orientation", "landscape"}}},
        {"install",
         {{"kind", "macos_private"}, {"steps", json::array({"Download the build", "Open it"})}}},
        {"uploads", json::array()},
        {"acceptedActiveMs", 0},
        {"sessionPlan",
         {{"totalMinutes", 30},
          {"sessionMinutes", 30},
          {"recordedMs", 0},
          {"missingMs", 1'800'000},
          {"complete", false},
          {"daily",
           {{"limitMs", 3'600'000},
            {"remainingMs", 3'600'000},
            {"roundRemainingMs", 1'800'000},
            {"dayStartUnixMs", 0},
            {"renewsAtUnixMs", 0},
            {"sessionNumber", 1},
            {"sessionAcceptedMs", 0},
            {"sessionBaseMs", 1'800'000},
            {"sessionBonusMs", 0},
            {"nextClipLimitMs", 1'800'000}}}}},
        {"notes", {{"answered", false}}},
        {"questionnaire",
         {{"required", true}, {"answered", false}, {"formVersion", 1}, {"status", "pending"}}},
        {"onboarding", {{"required", false}, {"completed", false}, {"status", "not_required"}}},
        {"limits",
         {{"maxSessions", 10},
          {"maxTotalBytes", 8'589'934'592LL},
          {"maxVideoBytes", 2'147'483'648LL}}},
        {"contactUrl", "/contact"},
        // Media never sent is deleted 30 days after the participation began.
        {"unsentMediaDeleteAtUnixMs", nowUnixMs() + 30LL * 24 * 3600 * 1000},
    };
}

// Links in a scenario may be written relative ("/terms/1"): replies carry
// them as links on this server, which a client's policy accepts for its
// own host.
void absolutiseLinks(json& view, const std::string& baseURL) {
    // Touches only strings that start with "/": "/terms/1" becomes the base URL followed by
    // "/terms/1", while a full link or a null stays as it is.
    const auto fix = [&](json& member) {
        if (member.is_string() && member.get<std::string>().rfind("/", 0) == 0) {
            member = baseURL + member.get<std::string>();
        }
    };
    if (view.contains("contactUrl")) fix(view["contactUrl"]);
    if (view.contains("documents") && view["documents"].is_array()) {
        for (auto& document : view["documents"]) {
            if (document.is_object() && document.contains("url")) fix(document["url"]);
        }
    }
    // A submitted view carries its receipt with the link still in the scenario's form, so it needs
    // the same treatment.
    if (view.contains("receipt") && view["receipt"].is_object() &&
        view["receipt"].contains("contactUrl")) {
        fix(view["receipt"]["contactUrl"]);
    }
}

// Builds the session state from a scenario. Caller holds the mutex.
void loadScenario(LocalPlatform& platform, const json& scenario) {
    // A fresh object, not an update of the old one: events, receipts and the count of failed
    // redeems all start again, so loading a scenario also lifts a 429. A missing minAppVersion
    // becomes null, which turns the version check off.
    json state = {
        {"minAppVersion", scenario.value("minAppVersion", json())},
        {"tokenTtlMs", scenario.value("tokenTtlMs", std::int64_t{3'600'000})},
        {"failedRedeemLimit", scenario.value("failedRedeemLimit", std::int64_t{5})},
        {"retryAfterSeconds", scenario.value("retryAfterSeconds", std::int64_t{60})},
        {"failedRedeems", 0},
        {"codes", scenario.value("codes", json::object())},
        {"participations", json::object()},
        {"events", json::array()},
        {"submissions", json::object()},
    };
    // Kept in a named variable because items() only refers to its object; called on the temporary
    // that value() returns, it would leave the loop reading freed memory.
    const json participations = scenario.value("participations", json::object());
    for (const auto& [id, given] : participations.items()) {
        // An entry that is no object is left out, and a code that names it is then answered as
        // unknown by redeem.
        if (!given.is_object()) continue;
        json view = defaultView(id);
        // A merge patch goes member by member through objects, replaces arrays whole and removes
        // what is null. {"notes": {"answered": true}} changes that one member, but a "documents"
        // array has to list every document, and "sessionPlan": null takes the plan away.
        if (given.contains("view")) view.merge_patch(given["view"]);
        // Set after the merge, so a view cannot carry an id other than the key it is stored under;
        // event copies the id from here.
        view["participationId"] = id;
        json participation = {{"closed", given.value("closed", false)},
                              {"platform", given.value("platform", std::string("macos"))},
                              {"view", view}};
        // Copied only when given, since everyRequiredTicked treats a missing list (every checkbox
        // is required) differently from an empty one (none is).
        if (given.contains("requiredCheckboxes"))
            participation["requiredCheckboxes"] = given["requiredCheckboxes"];
        state["participations"][id] = participation;
    }
    platform.state["session"] = state;
    // Tokens of the old scenario name participations that may be gone.
    for (auto it = platform.sessions.begin(); it != platform.sessions.end();) {
        // erase returns the next element, which is why the loop header has no step of its own.
        // Every token with a participation id goes, even if the new scenario has a participation
        // of that name; entries without one are kept.
        it = it->second.contains("participationId") ? platform.sessions.erase(it) : std::next(it);
    }
}

// Returns nothing when the variable is unset or empty, and the built-in scenario is then used. A
// file that cannot be opened leaves the text empty, which fails to parse, so a wrong path ends the
// process with status 2 and does not quietly serve the wrong scenario.
std::optional<json> scenarioFromEnvironment() {
    const char* path = std::getenv("TOLVANE_LOCAL_PLATFORM_SCENARIO");
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions off, malformed text comes back as a discarded value, which the next check
    // catches.
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "local-platform: scenario %s is not a JSON object\n", path);
        std::exit(2);
    }
    return parsed;
}

// 426 with the lowest accepted version when the client is too old. Caller
// holds the mutex.
bool refuseOldClient(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const json& minimum = platform.state["session"]["minAppVersion"];
    if (!minimum.is_string()) return false;
    // A request without the header gives an empty version, which compares as all zeros and is
    // therefore older than a minimum such as "2.0.0".
    if (!olderThan(req.get_header_value("X-App-Version"), minimum.get<std::string>())) return false;
    res.status = 426;
    res.set_content(json{{"success", false},
                         {"code", "upgrade_required"},
                         {"minAppVersion", minimum},
                         {"message", "this recorder version is no longer accepted"}}
                        .dump(),
                    "application/json");
    return true;
}

// The participation behind a live bearer token, or nullptr after an error
// reply: 401 session_expired for an unknown or expired token, 426 for an
// old client, 410 participation_closed for a closed participation. Caller
// holds the mutex.
json* sessionParticipation(LocalPlatform& platform, const httplib::Request& req,
                           httplib::Response& res) {
    // The version comes before the token, so an outdated client with an expired token is told to
    // upgrade, not to redeem again.
    if (refuseOldClient(platform, req, res)) return nullptr;
    return liveSessionParticipation(platform, req, res);
}

json viewForReply(const LocalPlatform& platform, const json& participation) {
    // A copy: the full links, the guide's additions and the server time belong to this one reply,
    // and the stored view keeps the form the scenario gave it.
    json view = at(participation, "view");
    absolutiseLinks(view, platform.baseURL);
    decorateGuide(platform, view);
    view["session"] = {{"serverTimeUnixMs", nowUnixMs()}};
    return view;
}

void replyEnrollment(const LocalPlatform& platform, httplib::Response& res,
                     const json& participation) {
    LocalPlatform::replySuccess(res, {{"enrollment", viewForReply(platform, participation)}});
}

// Accepts exactly six characters from digits and capitals without I, L, O and U. "D0NE42" passes
// with its zero; "DONE42" with the letter O does not, nor does a code in lower case. Nothing is
// normalised here: that is left to the client.
bool isCanonicalCode(const std::string& code) {
    static const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    if (code.size() != 6) return false;
    for (char c : code) {
        if (alphabet.find(c) == std::string::npos) return false;
    }
    return true;
}

// Clients send their install identifier lower-cased; anything with an
// upper-case letter shows a client that skipped that step.
bool isInstallId(const std::string& id) {
    // Beyond the length of 1 to 128 bytes only capitals are refused; other characters pass
    // unchecked.
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

// Takes 1 to 40 characters, lower-case letters and underscores only: "recording_started" passes,
// "recording2" does not. The kind need not be one the handlers know.
bool isEventKind(const std::string& kind) {
    if (kind.empty() || kind.size() > 40) return false;
    for (char c : kind) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

// Exchanges a code for a session token and the enrollment view. The checks run in a fixed order:
// client version, rate limit, form of the body, code, closed, platform. The view's state is left
// alone, so redeeming a code again shows the progress made so far.
void redeem(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    // Parsed before the lock is taken, as it needs nothing from the platform. A bad body is
    // reported only further down, so an old or rate-limited client hears about that first.
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    if (refuseOldClient(platform, req, res)) return;
    json& session = platform.state["session"];
    // With a limit of 5, the fifth unknown code still gets 404, and every redeem after it gets
    // 429, even with a correct code. The count covers all clients together.
    if (session["failedRedeems"].get<std::int64_t>() >=
        session["failedRedeemLimit"].get<std::int64_t>()) {
        res.set_header("Retry-After",
                       std::to_string(session["retryAfterSeconds"].get<std::int64_t>()));
        LocalPlatform::replyError(res, 429, "rate_limit",
                                  "too many unknown codes; try again later");
        return;
    }
    if (!body || !at(*body, "code").is_string() || !at(*body, "installId").is_string() ||
        !at(*body, "platform").is_string() || !at(*body, "osSdk").is_number_integer() ||
        !isInstallId(at(*body, "installId").get<std::string>())) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "code, installId, platform and osSdk are needed");
        return;
    }
    const std::string code = at(*body, "code").get<std::string>();
    const json& codes = session["codes"];
    // A code whose participation does not exist is treated like an unknown one. The form is
    // checked here and not with the body above, so a mistyped code also gets 404 and counts
    // towards the limit.
    if (!isCanonicalCode(code) || !codes.contains(code) || !codes[code].is_string() ||
        !session["participations"].contains(codes[code].get<std::string>())) {
        // Only this branch counts: a malformed body, a closed participation or a wrong platform
        // costs no attempt. A successful redeem does not set the count back.
        session["failedRedeems"] = session["failedRedeems"].get<std::int64_t>() + 1;
        LocalPlatform::replyError(res, 404, "code_invalid", "no participation has this code");
        return;
    }
    const std::string id = codes[code].get<std::string>();
    json& participation = session["participations"][id];
    if (participation.value("closed", false)) {
        LocalPlatform::replyError(res, 410, "participation_closed", "this participation is closed");
        return;
    }
    // The participation's side is always present, since loadScenario fills in "macos" where the
    // scenario names no platform.
    if (at(*body, "platform") != participation["platform"]) {
        res.status = 403;
        res.set_content(
            json{{"success", false},
                 {"code", "wrong_platform"},
                 {"error", "This code is for the " + participation["platform"].get<std::string>() +
                               " recorder."}}
                .dump(),
            "application/json");
        return;
    }
    const std::string token = LocalPlatform::randomToken();
    const std::int64_t expires = nowUnixMs() + session["tokenTtlMs"].get<std::int64_t>();
    // Adds a session and leaves earlier tokens of the same participation working until they
    // expire. liveSessionParticipation reads the first two members; with the default lifetime of
    // 3'600'000 ms the token lasts an hour.
    platform.sessions[token] = {{"participationId", id},
                                {"expiresAtUnixMs", expires},
                                {"installId", at(*body, "installId")}};
    LocalPlatform::replySuccess(res, {{"sessionToken", token},
                                      {"tokenExpiresAtUnixMs", expires},
                                      {"enrollment", viewForReply(platform, participation)}});
}

// Whether the ticked ids cover every required checkbox of the view.
bool everyRequiredTicked(const json& participation, const json& ticked) {
    // An explicit list wins over the view. Without one, the default view requires both
    // record_screen and record_microphone, so ticking only record_screen is incomplete.
    std::vector<std::string> required;
    if (participation.contains("requiredCheckboxes")) {
        for (const auto& id : at(participation, "requiredCheckboxes")) {
            if (id.is_string()) required.push_back(id.get<std::string>());
        }
    } else {
        for (const auto& box : at(at(participation, "view"), "checkboxes"))
            required.push_back(box.value("id", ""));
    }
    // Order, duplicates and unknown ids among the ticks do not matter, and ticks that are not
    // strings are passed over. With nothing required, an empty list is enough.
    for (const auto& id : required) {
        bool found = false;
        for (const auto& t : ticked) found = found || (t.is_string() && t.get<std::string>() == id);
        if (!found) return false;
    }
    return true;
}

// Records consent if the client saw the current texts and ticked what is required. Outdated texts
// are reported before missing ticks, because ticks given for old texts mean nothing. It may be
// repeated: the later consent replaces the stored one.
void consent(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = sessionParticipation(platform, req, res);
    if (participation == nullptr) return;
    if (!body || !at(*body, "documents").is_array() || !at(*body, "checkboxes").is_array() ||
        (body->contains("checkboxesRevision") && !at(*body, "checkboxesRevision").is_string())) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "documents and checkboxes are needed");
        return;
    }
    json& view = (*participation)["view"];
    // Consent is given for exactly the texts shown: the same documents in the
    // same order and the current checkbox revision.
    json shown = json::array();
    // Only these three members are compared, so a changed title or link does not outdate a
    // consent, while a new version or bodyHash does.
    for (const auto& document : view["documents"]) {
        shown.push_back({{"kind", document.value("kind", "")},
                         {"version", document.value("version", "")},
                         {"bodyHash", document.value("bodyHash", "")}});
    }
    // A revision missing on both sides gives null twice and matches; missing on one side only, it
    // counts as outdated.
    const json sentRevision = body->value("checkboxesRevision", json());
    const json currentRevision = view.value("checkboxesRevision", json());
    // JSON equality is exact: another order of the documents, or an extra member such as "title"
    // in a sent one, also leads to the 409.
    if (at(*body, "documents") != shown || sentRevision != currentRevision) {
        LocalPlatform::replyError(res, 409, "consent_outdated",
                                  "the consent shown is no longer the current one");
        return;
    }
    if (!everyRequiredTicked(*participation, at(*body, "checkboxes"))) {
        LocalPlatform::replyError(res, 422, "consent_incomplete",
                                  "every required checkbox must be ticked");
        return;
    }
    for (auto& document : view["documents"]) document["accepted"] = true;
    view["consentConfirmed"] = true;
    // Moves forward from redeemed only, so a consent renewed after the install does not throw the
    // participation back to an earlier step.
    if (view["state"] == "redeemed") view["state"] = "consented";
    (*participation)["consent"] = {{"documents", at(*body, "documents")},
                                   {"checkboxes", at(*body, "checkboxes")},
                                   {"checkboxesRevision", sentRevision}};
    replyEnrollment(platform, res, *participation);
}

// Confirms the install. The body must parse, but none of its members are read.
void installed(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = sessionParticipation(platform, req, res);
    if (participation == nullptr) return;
    if (!body) {
        LocalPlatform::replyError(res, 400, "invalid_request", "a JSON object is needed");
        return;
    }
    json& view = (*participation)["view"];
    // Tests the flag and not the state, because a change of texts through the control route clears
    // the flag while the state stays where it was.
    if (!view.value("consentConfirmed", false)) {
        LocalPlatform::replyError(res, 409, "consent_required", "consent comes before the install");
        return;
    }
    // A repeated call succeeds without effect, and a submitted participation stays submitted.
    if (view["state"] == "redeemed" || view["state"] == "consented") view["state"] = "installed";
    replyEnrollment(platform, res, *participation);
}

// Logs one client event under the participation of its token. Repeats are not filtered out: an
// event sent twice stands twice in the list.
void event(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = sessionParticipation(platform, req, res);
    if (participation == nullptr) return;
    // The two ids are optional, but wrong ones are refused: clientSessionId must be a lower-case
    // UUID, recordingContextId a string.
    if (!body || !at(*body, "kind").is_string() ||
        !isEventKind(at(*body, "kind").get<std::string>()) ||
        (body->contains("clientSessionId") &&
         !(at(*body, "clientSessionId").is_string() &&
           isLowerUUID(at(*body, "clientSessionId").get<std::string>()))) ||
        (body->contains("recordingContextId") && !at(*body, "recordingContextId").is_string())) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "kind, and a canonical clientSessionId if any");
        return;
    }
    const json& view = (*participation)["view"];
    // Compared only when sent. A client still working with a context that the view has since
    // replaced gets 409, and its event is not logged.
    if (body->contains("recordingContextId") &&
        at(*body, "recordingContextId") != view.value("recordingContextId", json())) {
        LocalPlatform::replyError(res, 409, "recording_context_changed",
                                  "the recording context has changed");
        return;
    }
    // The platform notes when the current recording attempt began.
    const std::string kind = at(*body, "kind").get<std::string>();
    // A further start overwrites the time, so it belongs to the latest attempt.
    if (kind == "recording_started" || kind == "onboarding_started") {
        (*participation)["view"]["recordingAttemptStartedAtUnixMs"] = nowUnixMs();
    }
    json entry = *body;
    // Written over the copied body, so a participationId sent by the client cannot file the event
    // under another participation.
    entry["participationId"] = view["participationId"];
    platform.state["session"]["events"].push_back(entry);
    LocalPlatform::replySuccess(res);
}

// Closes the participation and issues its receipt. The order of the checks matters: the search for
// a known submissionId comes before the look at the state, since a retry finds the state already
// "submitted" and would otherwise get 409 in place of its receipt.
void submit(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = sessionParticipation(platform, req, res);
    if (participation == nullptr) return;
    if (!body || !at(*body, "submissionId").is_string() ||
        !isLowerUUID(at(*body, "submissionId").get<std::string>())) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "a lower-case submissionId is needed");
        return;
    }
    json& view = (*participation)["view"];
    json& submissions = platform.state["session"]["submissions"];
    const std::string submissionId = at(*body, "submissionId").get<std::string>();
    // A retried submission gets its first receipt back.
    if (submissions.contains(submissionId)) {
        LocalPlatform::replySuccess(res, {{"receipt", submissions[submissionId]}});
        return;
    }
    if (view["state"] == "submitted") {
        LocalPlatform::replyError(res, 409, "already_submitted",
                                  "this participation was submitted");
        return;
    }
    // Reached with the state redeemed or consented, when the client has not reported the install.
    if (view["state"] != "installed") {
        LocalPlatform::replyError(res, 409, "not_installed",
                                  "the game install must be confirmed first");
        return;
    }
    // Fixes the figures as they are at this moment. Receipts are numbered by how many are stored:
    // the first is "rcpt-1", the next "rcpt-2".
    const json receipt = {
        {"receiptId", "rcpt-" + std::to_string(submissions.size() + 1)},
        {"submittedAtUnixMs", nowUnixMs()},
        {"acceptedActiveMs", view.value("acceptedActiveMs", std::int64_t{0})},
        {"minimumActiveSeconds", view.value("minimumActiveSeconds", std::int64_t{0})},
        {"contactUrl", view.value("contactUrl", json())}};
    // absolutiseLinks looks for a "receipt" member, hence the wrapping. The stored copy gets the
    // full link, as replies send it unchanged; the view keeps the unconverted one, which
    // viewForReply converts each time.
    json stored = {{"receipt", receipt}};
    absolutiseLinks(stored, platform.baseURL);
    submissions[submissionId] = stored["receipt"];
    view["state"] = "submitted";
    view["receipt"] = receipt;
    LocalPlatform::replySuccess(res, {{"receipt", submissions[submissionId]}});
}

// Registers the routes tests use to steer the session state. They ask for neither a token nor an
// app version.
void registerControl(LocalPlatform& platform) {
    auto& server = platform.server;
    server.Post("/_control/scenario", [&platform](const httplib::Request& req,
                                                  httplib::Response& res) {
        const auto scenario = LocalPlatform::jsonBody(req);
        if (!scenario) {
            LocalPlatform::replyError(res, 400, "invalid_scenario", "expected a scenario object");
            return;
        }
        // Taken after the body has been checked, so a refused scenario leaves the running one
        // untouched.
        std::lock_guard lock(platform.mutex);
        loadScenario(platform, *scenario);
        LocalPlatform::replySuccess(res);
    });
    server.Post("/_control/session/participation", [&platform](const httplib::Request& req,
                                                               httplib::Response& res) {
        const auto body = LocalPlatform::jsonBody(req);
        std::lock_guard lock(platform.mutex);
        auto& participations = platform.state["session"]["participations"];
        const std::string id = body ? body->value("participationId", std::string()) : "";
        if (!participations.contains(id)) {
            LocalPlatform::replyError(res, 404, "unknown_participation");
            return;
        }
        json& participation = participations[id];
        // Takes effect at the next request: existing tokens stay, but liveSessionParticipation
        // then answers 410. Sending false opens the participation again.
        if (body->contains("closed")) participation["closed"] = at(*body, "closed");
        if (body->contains("view") && at(*body, "view").is_object()) {
            json& view = participation["view"];
            // A copy, because view refers to the stored object that the patch changes in place.
            const json before = view;
            view.merge_patch(at(*body, "view"));
            // New texts need a new consent.
            if (view["documents"] != before["documents"] ||
                view["checkboxesRevision"] != before["checkboxesRevision"]) {
                // Going from "r1" to "r2" lands here, and a client that still sends "r1" then gets
                // consent_outdated. A patch that repeats the current texts, or touches only other
                // members, keeps the consent.
                view["consentConfirmed"] = false;
                for (auto& document : view["documents"]) document["accepted"] = false;
            }
        }
        LocalPlatform::replySuccess(res, {{"view", participation["view"]}});
    });
    server.Post("/_control/session/expire",
                [&platform](const httplib::Request&, httplib::Response& res) {
                    std::lock_guard lock(platform.mutex);
                    for (auto& [token, session] : platform.sessions) {
                        // The token stays in the map, but an expiry of 0 lies before the current
                        // time, so its next use gets 401. Entries without a participation id are
                        // left alone.
                        if (session.contains("participationId")) session["expiresAtUnixMs"] = 0;
                    }
                    LocalPlatform::replySuccess(res);
                });
}

}  // namespace

// Loads the first scenario, then registers the control and client routes. The platform is captured
// by reference, so it must outlive its server.
void registerSessionRoutes(LocalPlatform& platform) {
    {
        // The state has to exist before the first request: redeem reads failedRedeems as a number,
        // which throws on a null. The block releases the mutex before the routes are registered.
        std::lock_guard lock(platform.mutex);
        loadScenario(platform, scenarioFromEnvironment().value_or(json::parse(builtInScenario)));
    }
    registerControl(platform);

    auto& server = platform.server;
    // Adapts a plain handler function to the server's callback form. The function pointer is
    // captured by value, because the parameter is gone once this lambda returns.
    const auto route =
        [&platform](void (*handler)(LocalPlatform&, const httplib::Request&, httplib::Response&)) {
            return [&platform, handler](const httplib::Request& req, httplib::Response& res) {
                handler(platform, req, res);
            };
        };
    server.Post(LocalPlatform::api("redeem"), route(redeem));
    server.Get(LocalPlatform::api("enrollment"),
               [&platform](const httplib::Request& req, httplib::Response& res) {
                   // Held until the reply is built, since the pointer leads into the shared state.
                   // When it is null, the error reply has already been written.
                   std::lock_guard lock(platform.mutex);
                   if (json* participation = sessionParticipation(platform, req, res))
                       replyEnrollment(platform, res, *participation);
               });
    server.Post(LocalPlatform::api("consent"), route(consent));
    server.Post(LocalPlatform::api("installed"), route(installed));
    server.Post(LocalPlatform::api("events"), route(event));
    server.Post(LocalPlatform::api("submit"), route(submit));
}

}  // namespace tolvane::local_platform
