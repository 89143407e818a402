/*
 * Converts an outbox record to its stored JSON value and back. Writing nests the form, the
 * submission and the delivery state inside one object; reading walks the same tree and fills a
 * fresh struct member by member, so both directions have to change together. Problems found along
 * the way are thrown as FeedbackDecodingError, which means a caller gets a whole record or an
 * exception, not a partly filled one. The code works on values only: reading and writing the file
 * itself happens in QuestionnaireRecordFile.
 */
#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"

#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"
#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {
namespace {

// Because this does not return, callers can test a pointer or optional, call this on failure and
// dereference on the next line without an else branch.
[[noreturn]] void undecodable(const std::string& why) {
    throw FeedbackDecodingError("questionnaire record: " + why);
}

// Callers have checked that `object` is an object.
const JSONValue* presentMember(const JSONValue& object, const char* key) {
    return json_members::present(*object.objectPtr(), key);
}

// Translates the JSON helper's own exception into FeedbackDecodingError, so readers of a record
// need not know about JSONMemberError. The object pointer is dereferenced unchecked, so callers
// test that first.
std::string requiredString(const JSONValue& object, const char* key) {
    try {
        return json_members::requireString(*object.objectPtr(), key);
    } catch (const json_members::JSONMemberError&) {
        undecodable(std::string(key) + " is missing or not a string");
    }
}

// A state becomes an object with a single member named after the case: a draft is {"draft": {}},
// and completion of form version 3 is {"completed": {"formVersion": 3}}.
JSONValue storedState(const QuestionnaireOutboxRecord::State& state) {
    using R = QuestionnaireOutboxRecord;
    JSONValue::Object empty;
    if (std::holds_alternative<R::Draft>(state)) return JSONValue::Object{{"draft", empty}};
    if (std::holds_alternative<R::Queued>(state)) return JSONValue::Object{{"queued", empty}};
    if (std::holds_alternative<R::Outdated>(state)) return JSONValue::Object{{"outdated", empty}};
    if (std::holds_alternative<R::Invalid>(state)) return JSONValue::Object{{"invalid", empty}};
    if (auto* u = std::get_if<R::UpgradeRequired>(&state)) {
        JSONValue::Object body;
        if (u->minAppVersion) body.emplace("minAppVersion", *u->minAppVersion);
        return JSONValue::Object{{"upgradeRequired", std::move(body)}};
    }
    // Completed is the fallthrough case. A new alternative in State needs its own branch above, or
    // std::get throws std::bad_variant_access here.
    return JSONValue::Object{
        {"completed",
         JSONValue::Object{{"formVersion", std::get<R::Completed>(state).formVersion}}}};
}

// Accepts exactly one known case name. Other members beside it are ignored, but {"draft": {},
// "queued": {}} throws because neither case could be preferred.
QuestionnaireOutboxRecord::State stateFromStored(const JSONValue& value) {
    using R = QuestionnaireOutboxRecord;
    const auto* object = value.objectPtr();
    if (!object) undecodable("state is not an object");
    static const char* const cases[] = {"draft",   "queued",          "outdated",
                                        "invalid", "upgradeRequired", "completed"};
    const char* found = nullptr;
    // The loop goes on after a match so that a second case name is noticed. A name added to
    // storedState() must be added to this list too, or records in that state can no longer be
    // read.
    for (const char* name : cases) {
        if (object->count(name) == 0) continue;
        if (found) undecodable("state holds more than one case");
        found = name;
    }
    if (!found) undecodable("state holds no case");
    const JSONValue& body = object->at(found);
    // The body must be an object even for cases that carry no data, so {"draft": true} is
    // rejected.
    if (!body.objectPtr()) undecodable("state case is not an object");
    const std::string name = found;
    if (name == "draft") return R::Draft{};
    if (name == "queued") return R::Queued{};
    if (name == "outdated") return R::Outdated{};
    if (name == "invalid") return R::Invalid{};
    if (name == "upgradeRequired") {
        std::optional<std::string> minimum;
        if (auto m = presentMember(body, "minAppVersion")) {
            minimum = m->stringValue();
            if (!minimum) undecodable("minAppVersion is not a string");
        }
        return R::UpgradeRequired{minimum};
    }
    auto version = body["formVersion"];
    auto integer = version ? version->int64Value() : std::nullopt;
    if (!integer) undecodable("completed without an integer formVersion");
    return R::Completed{*integer};
}

}  // namespace

JSONValue QuestionnaireSubmission::storedJSON() const {
    JSONValue::Array stored;
    stored.reserve(answers.size());
    for (const auto& a : answers) stored.push_back(a.storedJSON());
    return JSONValue::Object{{"answeredAt", feedback_time::storedJSON(answeredAt)},
                             {"answers", std::move(stored)},
                             {"formVersion", formVersion},
                             {"submissionId", submissionId.uppercaseString()}};
}

// Members are checked in turn and the first bad one throws. Answers are appended in array order,
// which keeps the form order they were stored in; an empty array is accepted.
QuestionnaireSubmission QuestionnaireSubmission::fromStoredJSON(const JSONValue& value) {
    if (!value.objectPtr()) undecodable("submission is not an object");
    QuestionnaireSubmission s;
    auto answered = value["answeredAt"];
    // A value that cannot be read as a time takes the same path as an absent one.
    auto time = answered ? feedback_time::fromStoredJSON(*answered) : std::nullopt;
    if (!time) undecodable("answeredAt is missing");
    s.answeredAt = *time;
    auto answers = value["answers"];
    const auto* list = answers ? answers->arrayPtr() : nullptr;
    if (!list) undecodable("answers is not an array");
    for (const auto& a : *list) s.answers.push_back(QuestionnaireAnswer::fromStoredJSON(a));
    auto version = value["formVersion"];
    auto integer = version ? version->int64Value() : std::nullopt;
    if (!integer) undecodable("formVersion is not an integer");
    s.formVersion = *integer;
    auto id = UUID::parse(requiredString(value, "submissionId"));
    if (!id) undecodable("submissionId is not a UUID");
    s.submissionId = *id;
    return s;
}

// QuestionnaireRecordFile::replace() compares the record it reads from disk with the one its
// caller holds, so what is written here must come back equal from fromStoredJSON(). A field added
// to the struct but not to both functions would be lost on disk and could make that comparison
// fail.
JSONValue QuestionnaireOutboxRecord::storedJSON() const {
    JSONValue::Object raw;
    for (const auto& [id, text] : rawAnswers) raw.emplace(id, text);
    JSONValue::Object out{{"language", language},
                          {"participationId", participationId},
                          {"rawAnswers", std::move(raw)},
                          {"state", storedState(state)}};
    if (form) out.emplace("form", form->storedJSON());
    if (submission) out.emplace("submission", submission->storedJSON());
    return out;
}

// Each member is checked by itself; whether the state fits the form and submission beside it is
// not tested here.
QuestionnaireOutboxRecord QuestionnaireOutboxRecord::fromStoredJSON(const JSONValue& value) {
    if (!value.objectPtr()) undecodable("not an object");
    QuestionnaireOutboxRecord r;
    r.participationId = requiredString(value, "participationId");
    r.language = requiredString(value, "language");
    if (auto f = presentMember(value, "form")) r.form = Questionnaire::fromStoredJSON(*f);
    // The member is required even when nothing was answered: {} gives an empty map, while a
    // missing member throws.
    auto raw = value["rawAnswers"];
    const auto* rawObject = raw ? raw->objectPtr() : nullptr;
    if (!rawObject) undecodable("rawAnswers is missing");
    for (const auto& [id, text] : *rawObject) {
        auto s = text.stringValue();
        if (!s) undecodable("a raw answer is not a string");
        r.rawAnswers.emplace(id, *s);
    }
    auto state = value["state"];
    if (!state) undecodable("state is missing");
    r.state = stateFromStored(*state);
    if (auto s = presentMember(value, "submission"))
        r.submission = QuestionnaireSubmission::fromStoredJSON(*s);
    return r;
}

}  // namespace tolvane
