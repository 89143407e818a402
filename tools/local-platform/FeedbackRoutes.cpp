/*
 * Serves a questionnaire as stored text, checks submitted answers and ratings, and records the
 * accepted ones in platform.state. The form is kept as text for replies and parsed again when
 * answers are checked against it. Each participant handler locks platform.mutex, passes the
 * version and session check, then validates the body before it writes. Accepted bodies are filed
 * by participation id, and the participation's own view is marked as answered under the same lock.
 * Registration resets the feedback state before it installs a form, because installing adds to
 * that state.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LocalPlatform.hpp"
#include "SessionAccess.hpp"

// Feedback endpoints: questionnaire, questionnaire-answers, ratings.
//
// The form is served as the exact text it was given, so number literals such
// as 0.50 or 1E+2 reach the client as written. It comes from the scenario
// file (TOLVANE_LOCAL_PLATFORM_SCENARIO, member "questionnaire", its
// literals kept) or the built-in one below, and can be replaced at run time:
//   POST /_control/feedback/questionnaire   body: the document's JSON text.
// A form of a new version makes answers of older versions
// "questionnaire_outdated".
//
// State: platform.state["feedback"] = {"questionnaire": the document text,
// "formVersion": n, "answers": {participationId: [accepted bodies]},
// "ratings": {participationId: [accepted bodies]}}. Accepted answers and
// ratings set "answered" in the participation's view ("questionnaire" and
// "notes").
//
// Refusals: 401 session_expired (unknown or expired token), 410
// participation_closed, 426 upgrade_required with "minAppVersion" (the
// session scenario's minimum), 404 not_found (no form), 409
// questionnaire_outdated (answers to another form version), 400
// invalid_request (a body or an answer that does not fit the form).

namespace tolvane::local_platform {

namespace {

using json = nlohmann::json;

// Used when the scenario gives no form text. It goes through setQuestionnaire like any other form,
// so it needs an integer formVersion, and its text is what clients receive, line breaks included.
const char* builtInQuestionnaire =
    R"({"formVersion":1,"intro":"A few questions about the session.","questions":[
{"id":"overall","type":"rating","required":true,"prompt":"How was the game overall?","rating":{"max":5}},
{"id":"hours","type":"number","required":false,"prompt":"Hours a week you play","number":{"min":0,"max":168,"integer":false}},
{"id":"platform","type":"options","required":true,"prompt":"Where do you play most?","options":[{"id":"pc","label":"Computer"},{"id":"console","label":"Console"},{"id":"phone","label":"Phone"}]},
{"id":"remarks","type":"text","required":false,"prompt":"Anything else?","text":{"maxLength":500}}]})";

// Builds the 24-character UTC form that isISOTime also accepts: 1500000000250 ms splits into
// 1500000000 s and 250 ms and gives 2017-07-14T02:40:00.250Z. gmtime_r fills the local struct, so
// no static buffer is shared between server threads.
std::string isoNow() {
    const std::int64_t ms = nowUnixMs();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// Installs a form given as text. Caller holds the mutex. False when the
// text is not a document with a whole positive "formVersion".
bool setQuestionnaire(LocalPlatform& platform, const std::string& text) {
    // With exceptions turned off, bad JSON comes back as a discarded value. All checks finish
    // before the state is touched, so a refused text leaves the current form in place. A
    // formVersion of 2 passes; 2.0 or "2" does not, since neither is stored as a JSON integer.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() ||
        !at(document, "formVersion").is_number_integer()) {
        return false;
    }
    json& feedback = platform.state["feedback"];
    // The text itself is stored, because dumping the parsed document would turn 0.50 into 0.5.
    feedback["questionnaire"] = text;
    feedback["formVersion"] = at(document, "formVersion");
    // Created only when missing, so replacing the form at run time keeps the answers and ratings
    // already recorded.
    if (!feedback.contains("answers")) feedback["answers"] = json::object();
    if (!feedback.contains("ratings")) feedback["ratings"] = json::object();
    // Views announce the form version the platform now asks for.
    json& participations = platform.state["session"]["participations"];
    // The [] lookups above create a null member where none exists; this test passes over it when
    // no participations have been stored.
    if (participations.is_object()) {
        for (auto& [id, participation] : participations.items()) {
            json& status = participation["view"]["questionnaire"];
            // Only the version changes here. An "answered" flag set for an earlier form stays as
            // it was.
            if (status.is_object()) status["formVersion"] = feedback["formVersion"];
        }
    }
    return true;
}

// Re-writes a JSON text compactly while parsing it, keeping every
// fractional or exponent number literal exactly as written, and notes where
// the top-level member "questionnaire" starts and ends in the output.
class LiteralKeepingWriter final : public nlohmann::json_sax<json> {
public:
    std::string out;
    // Offsets into out, start inclusive and end exclusive; npos means the member was not met.
    std::size_t formStart = std::string::npos;
    std::size_t formEnd = std::string::npos;

    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
    // The parser hands over the token as it stood in the source, so the converted double is
    // ignored. Integers too large for 64 bits also arrive here and keep their digits.
    bool number_float(number_float_t, const string_t& literal) override { return scalar(literal); }
    // dump() puts back the quotes and escapes that the parser removed.
    bool string(string_t& value) override { return scalar(json(value).dump()); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open('{'); }
    bool end_object() override { return close('}'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_array() override { return close(']'); }
    bool key(string_t& name) override {
        separate();
        out += json(name).dump() + ":";
        afterKey_ = true;
        // Depth 1 is the inside of the outermost object, so a nested key of the same name changes
        // nothing. Any other key at that depth clears the flag.
        if (depth_ == 1) pendingForm_ = name == "questionnaire";
        return true;
    }
    // Returning false makes sax_parse fail, which questionnaireFromScenario turns into "no form".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Writes the comma due before a key or an array element. A value right after its key takes
    // none, since key() has already called this for the pair: in {"a":1,"b":2} the one comma comes
    // from key "b".
    void separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_) out += ',';
        first_ = false;
    }
    // The start is taken after the separator and before the value's first character, so the slice
    // holds the value alone.
    void begin() {
        separate();
        if (pendingForm_ && depth_ == 1) formStart = out.size();
    }
    // Runs when a value is complete. Values nested in the form sit at depth 2 or more and are
    // ignored; the closing bracket returns to depth 1 and ends the slice. For
    // {"questionnaire":{"n":0.50}} the start is 17 and the end 27, which gives {"n":0.50}.
    void finish() {
        if (pendingForm_ && depth_ == 1) {
            formEnd = out.size();
            pendingForm_ = false;
        }
    }
    bool scalar(const std::string& text) {
        begin();
        out += text;
        finish();
        return true;
    }
    bool open(char bracket) {
        begin();
        out += bracket;
        // Must follow begin(), which needs the depth of the enclosing container to recognise the
        // form.
        ++depth_;
        first_ = true;
        return true;
    }
    bool close(char bracket) {
        out += bracket;
        --depth_;
        // The container just closed is itself an element of its parent, so the next sibling needs
        // a comma, even after an empty {} or [].
        first_ = false;
        finish();
        return true;
    }

    int depth_ = 0;
    bool first_ = true;
    bool afterKey_ = false;
    bool pendingForm_ = false;
};

// The scenario's "questionnaire" member as text, its literals as written.
std::optional<std::string> questionnaireFromScenario() {
    const char* path = std::getenv("TOLVANE_LOCAL_PLATFORM_SCENARIO");
    // An unset and an empty variable both lead to the built-in form.
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    LiteralKeepingWriter writer;
    // A file that cannot be opened leaves the text empty, which fails to parse and ends in the
    // same fallback as a scenario without the member.
    if (!json::sax_parse(text.str(), &writer) || writer.formStart == std::string::npos ||
        writer.formEnd == std::string::npos) {
        return std::nullopt;
    }
    return writer.out.substr(writer.formStart, writer.formEnd - writer.formStart);
}

// The participation behind the bearer token, or nullptr after an error
// reply. Caller holds the mutex.
json* participationFor(LocalPlatform& platform, const httplib::Request& req,
                       httplib::Response& res) {
    // The version is checked before the token, so a client that is too old gets 426 even if its
    // session has expired as well.
    const json& minimum = platform.state["session"]["minAppVersion"];
    if (minimum.is_string() &&
        olderThan(req.get_header_value("X-App-Version"), minimum.get<std::string>())) {
        res.status = 426;
        res.set_content(
            json{{"success", false}, {"code", "upgrade_required"}, {"minAppVersion", minimum}}
                .dump(),
            "application/json");
        return nullptr;
    }
    return liveSessionParticipation(platform, req, res);
}

// The key under which answers and ratings are filed. get throws if the id is not a string.
std::string participationId(const json& participation) {
    return at(at(participation, "view"), "participationId").get<std::string>();
}

// Compares the length and the separators at their fixed positions; the digits are not examined.
// The length test comes first so that the indexing stays in range.
bool isISOTime(const json& value) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    // 2026-03-01T12:00:05.250Z
    return text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
           text[13] == ':' && text[16] == ':' && text[19] == '.' && text[23] == 'Z';
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1. maxLength is therefore measured in characters, not bytes.
std::size_t scalarCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Whether the answers fit the form: known ids, each once, values of the
// question's kind within its rules, every required question answered.
bool answersFit(const json& form, const json& answers) {
    if (!answers.is_array()) return false;
    // The map points into form, so form must outlive it.
    std::map<std::string, const json*> questions;
    for (const auto& q : at(form, "questions")) {
        if (at(q, "id").is_string()) questions[at(q, "id").get<std::string>()] = &q;
    }
    std::set<std::string> answered;
    for (const auto& answer : answers) {
        const json& id = at(answer, "questionId");
        const json& value = at(answer, "value");
        // Unknown ids are refused before the [] lookup below, which would otherwise insert a null
        // pointer. insert reports false for an id seen before, which refuses a second answer to
        // one question.
        if (!id.is_string() || !questions.count(id.get<std::string>()) ||
            !answered.insert(id.get<std::string>()).second) {
            return false;
        }
        const json& q = *questions[id.get<std::string>()];
        const std::string type = at(q, "type").is_string() ? at(q, "type").get<std::string>() : "";
        if (type == "number") {
            if (!value.is_number()) return false;
            const json& rules = at(q, "number");
            const double v = value.get<double>();
            // Bounds are inclusive, and one that is missing or not a number is not applied. With 0
            // to 168, 168 passes and 168.5 fails.
            if (at(rules, "min").is_number() && v < at(rules, "min").get<double>()) return false;
            if (at(rules, "max").is_number() && v > at(rules, "max").get<double>()) return false;
            // A whole value written as a fraction still counts: 3.0 equals its truncation and
            // passes, 3.5 becomes 3 and fails.
            if (at(rules, "integer") == true && !value.is_number_integer() &&
                v != static_cast<double>(static_cast<std::int64_t>(v))) {
                return false;
            }
        } else if (type == "rating") {
            const json& max = at(at(q, "rating"), "max");
            // Stricter than "number": 4.0 is refused because it is not a JSON integer. With max 5,
            // the values 1 to 5 pass.
            if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                (max.is_number() && value.get<double>() > max.get<double>())) {
                return false;
            }
        } else if (type == "text") {
            const json& max = at(at(q, "text"), "maxLength");
            if (!value.is_string() || (max.is_number() && scalarCount(value.get<std::string>()) >
                                                              max.get<std::size_t>())) {
                return false;
            }
        } else if (type == "options") {
            if (!value.is_string()) return false;
            bool known = false;
            for (const auto& option : at(q, "options")) known = known || at(option, "id") == value;
            if (!known) return false;
        } else {
            // A question of another type accepts no answer at all.
            return false;
        }
    }
    // Runs over the form's questions, not the answers, to find what was left out. An empty answers
    // array passes when nothing is required.
    for (const auto& [id, q] : questions) {
        if (at(*q, "required") == true && !answered.count(id)) return false;
    }
    return true;
}

void questionnaire(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(platform.mutex);
    if (participationFor(platform, req, res) == nullptr) return;
    const json& form = at(platform.state["feedback"], "questionnaire");
    if (!form.is_string()) {
        LocalPlatform::replyError(res, 404, "not_found", "no questionnaire for this participation");
        return;
    }
    res.status = 200;
    // The form is spliced in as text to keep its literals. The reply stays valid JSON because
    // setQuestionnaire parsed that same text before storing it.
    res.set_content("{\"success\":true,\"questionnaire\":" + form.get<std::string>() + "}",
                    "application/json");
}

// Checks run from session to form, body shape, version and finally content. The version comes
// before the content, so answers to an old form get 409, which tells the client to fetch the new
// one, rather than 400.
void answers(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = participationFor(platform, req, res);
    if (participation == nullptr) return;
    json& feedback = platform.state["feedback"];
    if (!at(feedback, "questionnaire").is_string()) {
        LocalPlatform::replyError(res, 404, "not_found", "no questionnaire for this participation");
        return;
    }
    // The type tests guard the get calls here and later, which throw on a value of another type;
    // is_string must stay ahead of the UUID test.
    if (!body || !at(*body, "formVersion").is_number_integer() ||
        !at(*body, "submissionId").is_string() ||
        !isLowerUUID(at(*body, "submissionId").get<std::string>()) ||
        !isISOTime(at(*body, "answeredAt")) || !at(*body, "answers").is_array()) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "formVersion, submissionId, answeredAt and answers are needed");
        return;
    }
    if (at(*body, "formVersion") != feedback["formVersion"]) {
        LocalPlatform::replyError(res, 409, "questionnaire_outdated",
                                  "the questionnaire has changed");
        return;
    }
    const std::string id = participationId(*participation);
    json& accepted = feedback["answers"][id];
    if (!accepted.is_array()) accepted = json::array();
    // The same submission again is already recorded: answer as before and
    // keep one copy.
    bool known = false;
    // Only the submissionId is compared, within this participation. A repeat with other content
    // still succeeds, and the first copy stays. A repeat sent after the version changed has
    // already been refused with 409.
    for (const auto& earlier : accepted)
        known = known || at(earlier, "submissionId") == at(*body, "submissionId");
    if (!known) {
        // Parsing may throw in this form, but the stored text has already parsed once in
        // setQuestionnaire.
        const json form = json::parse(feedback["questionnaire"].get<std::string>());
        if (!answersFit(form, at(*body, "answers"))) {
            LocalPlatform::replyError(res, 400, "invalid_request",
                                      "the answers do not fit the questionnaire");
            return;
        }
        accepted.push_back(*body);
    }
    json& status = (*participation)["view"]["questionnaire"];
    if (status.is_object()) status["answered"] = true;
    LocalPlatform::replySuccess(res,
                                {{"recorded", true}, {"answered", true}, {"answeredAt", isoNow()}});
}

// Needs no questionnaire, as the seven items are fixed here. There is no submission id, so each
// accepted post adds another entry.
void ratings(LocalPlatform& platform, const httplib::Request& req, httplib::Response& res) {
    const auto body = LocalPlatform::jsonBody(req);
    std::lock_guard lock(platform.mutex);
    json* participation = participationFor(platform, req, res);
    if (participation == nullptr) return;
    static const std::vector<std::pair<std::string, std::int64_t>> items{
        {"game_score", 10}, {"recommend", 10}, {"fun", 5},         {"understand", 5},
        {"visual", 5},      {"pace", 5},       {"keep_playing", 5}};
    // An equal count together with the loop below, which looks up each item by name, means exactly
    // these seven keys and no extra ones. The comment must be present but may be null. Testing
    // body first protects the dereferences after it.
    bool fits = body && isISOTime(at(*body, "answeredAt")) && at(*body, "answers").is_object() &&
                at(*body, "answers").size() == items.size() && body->contains("comment") &&
                (at(*body, "comment").is_null() || at(*body, "comment").is_string());
    for (const auto& [item, max] : items) {
        if (!fits) break;
        const json& rating = at(at(*body, "answers"), item.c_str());
        // Each item runs from 1 to its own maximum: 10 passes for "recommend", while 6 fails for
        // "fun".
        fits = rating.is_number_integer() && rating.get<std::int64_t>() >= 1 &&
               rating.get<std::int64_t>() <= max;
    }
    if (!fits) {
        LocalPlatform::replyError(res, 400, "invalid_request",
                                  "seven ratings, answeredAt and comment are needed");
        return;
    }
    json& accepted = platform.state["feedback"]["ratings"][participationId(*participation)];
    if (!accepted.is_array()) accepted = json::array();
    accepted.push_back(*body);
    (*participation)["view"]["notes"]["answered"] = true;
    LocalPlatform::replySuccess(res, {{"recorded", true}});
}

}  // namespace

void registerFeedbackRoutes(LocalPlatform& platform) {
    {
        std::lock_guard lock(platform.mutex);
        // Replaces the whole group, so it has to come before setQuestionnaire, which would
        // otherwise lose its form here.
        platform.state["feedback"] = {{"answers", json::object()}, {"ratings", json::object()}};
        setQuestionnaire(platform, questionnaireFromScenario().value_or(builtInQuestionnaire));
    }
    auto& server = platform.server;
    // Adapts a plain function to the server's handler signature. The function pointer is copied
    // because the parameter ends with this call; platform is held by reference and must outlive
    // the registered routes.
    const auto route =
        [&platform](void (*handler)(LocalPlatform&, const httplib::Request&, httplib::Response&)) {
            return [&platform, handler](const httplib::Request& req, httplib::Response& res) {
                handler(platform, req, res);
            };
        };
    server.Get(LocalPlatform::api("questionnaire"), route(questionnaire));
    server.Post(LocalPlatform::api("questionnaire-answers"), route(answers));
    server.Post(LocalPlatform::api("ratings"), route(ratings));

    server.Post("/_control/feedback/questionnaire",
                [&platform](const httplib::Request& req, httplib::Response& res) {
                    // setQuestionnaire also updates the participations' views, so the lock covers
                    // form and views together and no request sees one without the other.
                    std::lock_guard lock(platform.mutex);
                    if (!setQuestionnaire(platform, req.body)) {
                        LocalPlatform::replyError(res, 400, "invalid_questionnaire",
                                                  "expected a document with formVersion");
                        return;
                    }
                    LocalPlatform::replySuccess(res);
                });
}

}  // namespace tolvane::local_platform
