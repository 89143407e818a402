/*
 * Reads questionnaires along two paths and writes the stored form. Replies pass through
 * `QuestionnaireJSON`, which keeps number literals as sent, and then `parseDocument`, which
 * enforces ids, types and limits and reports a breach as an `APIError`. The stored form has its
 * own layout, with number bounds as strings and the rules under their case name; `fromStoredJSON`
 * checks its shape and reports a `FeedbackDecodingError`. `storedJSON` and `fromStoredJSON` must
 * change together, or files already written stop decoding.
 */
#include "TolvaneCore/Feedback/Questionnaire.hpp"

#include <array>
#include <cstdlib>
#include <set>

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"
#include "TolvaneCore/Feedback/QuestionnaireDecimal.hpp"
#include "TolvaneCore/Json/JSONMembers.hpp"

namespace tolvane {

// These spellings serve both as the "type" of a sent question and, through
// `questionnaireTypeFrom`, as the case names accepted in stored rules. Changing one affects both
// reading paths.
std::string_view questionnaireTypeString(QuestionnaireType type) {
    switch (type) {
        case QuestionnaireType::number:
            return "number";
        case QuestionnaireType::rating:
            return "rating";
        case QuestionnaireType::text:
            return "text";
        case QuestionnaireType::options:
            return "options";
    }
    return "number";
}

std::optional<QuestionnaireType> questionnaireTypeFrom(std::string_view text) {
    // The match is exact and case-sensitive. A new enumerator has to be added to this list as
    // well, otherwise its text counts as an unknown type.
    for (auto type : {QuestionnaireType::number, QuestionnaireType::rating, QuestionnaireType::text,
                      QuestionnaireType::options}) {
        if (questionnaireTypeString(type) == text) return type;
    }
    return std::nullopt;
}

namespace {

// Gives the same code whichever check failed, so a caller learns that the reply is unusable but
// not why.
[[noreturn]] void refuse() { throw APIError("invalid_response"); }

// The strict reader. A generic decoder would turn 0.50 into a double and
// lose both the spelling and, for long literals, the value. So one forward
// pass first rewrites the reply: every string (keys included) gets the tag
// "s" after its opening quote, and every number literal becomes a string
// tagged "n" holding the literal exactly as sent. After generic decoding the
// tree holds no numbers at all, and the tag tells a sent string from a sent
// number.
class QuestionnaireJSON final {
public:
    explicit QuestionnaireJSON(JSONValue value) : value_(std::move(value)) {}

    static QuestionnaireJSON decode(std::string_view bytes);

    // Strings and keys in this tree still carry their tags, so it suits booleans; text and numbers
    // should go through the accessors below.
    const JSONValue& raw() const { return value_; }
    bool isObject() const { return value_.objectPtr() != nullptr; }

    // Member by its name as sent (the tag is added here).
    std::optional<QuestionnaireJSON> member(std::string_view name) const {
        const auto* object = value_.objectPtr();
        if (!object) return std::nullopt;
        auto it = object->find("s" + std::string(name));
        if (it == object->end()) return std::nullopt;
        return QuestionnaireJSON(it->second);
    }

    // A sent number is a string in the tree too, so the tag has to be checked: "7" is held as s7
    // and gives 7, while a bare 7 is held as n7 and gives nothing. An empty sent string is held as
    // s alone and gives an empty string, not a missing one.
    std::optional<std::string> text() const {
        auto s = value_.stringValue();
        if (!s || s->empty() || s->front() != 's') return std::nullopt;
        return s->substr(1);
    }

    // An empty array gives an empty vector, which callers can tell from the missing value they get
    // for something that is not an array.
    std::optional<std::vector<QuestionnaireJSON>> array() const {
        const auto* elements = value_.arrayPtr();
        if (!elements) return std::nullopt;
        std::vector<QuestionnaireJSON> out;
        out.reserve(elements->size());
        for (const auto& e : *elements) out.emplace_back(e);
        return out;
    }

    // A sent number as an exact decimal; none for null; throws otherwise.
    std::optional<QuestionnaireDecimal> optionalNumber() const {
        // Null counts as a bound that was not set, the same as leaving the member out.
        if (value_.isNull()) return std::nullopt;
        auto s = value_.stringValue();
        if (!s || s->empty() || s->front() != 'n') refuse();
        auto decimal = QuestionnaireDecimal::make(std::string_view(*s).substr(1));
        if (!decimal) refuse();
        return decimal;
    }

    // A whole number 1...2147483647: 3, 3.0, 3e0 and 30e-1 all give 3.
    std::optional<std::int64_t> positiveInt() const {
        std::optional<QuestionnaireDecimal> decimal;
        // Turns the refusal of a non-number into no value, so the caller sees one kind of failure
        // and decides itself what follows.
        try {
            decimal = optionalNumber();
        } catch (const APIError&) {
            return std::nullopt;
        }
        if (!decimal || decimal->scale > 0 || decimal->sign <= 0) return std::nullopt;
        // Exact from the digits: at most 10 digits before the point.
        const auto places = static_cast<std::int64_t>(decimal->digits.size()) - decimal->scale;
        // Ten places are enough for 2147483647, and the limit keeps the loop below well inside 64
        // bits even for a literal with a huge exponent.
        if (places > 10) return std::nullopt;
        std::int64_t value = 0;
        // Places beyond the held digits are zeros that come from the exponent: digits "3" with
        // scale -2 make three places, and the value grows 3, 30, 300.
        for (std::int64_t i = 0; i < places; ++i) {
            const auto k = static_cast<std::size_t>(i);
            value = value * 10 + (k < decimal->digits.size() ? decimal->digits[k] - '0' : 0);
        }
        if (value > Questionnaire::maximumFormVersion) return std::nullopt;
        return value;
    }

private:
    JSONValue value_;
};

// One flag per byte value, looked up by index. Callers cast to unsigned char first, because a
// negative char would index outside the array.
struct ByteSets {
    std::array<bool, 256> numeric{};
    std::array<bool, 256> whitespace{};
};

// The tables are filled once, on the first call, and shared by reference from then on.
const ByteSets& byteSets() {
    static const ByteSets sets = [] {
        ByteSets s;
        for (unsigned char c : std::string_view("0123456789.eE+-")) s.numeric[c] = true;
        for (unsigned char c : {32, 9, 10, 13}) s.whitespace[c] = true;
        return s;
    }();
    return sets;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?, whole literal.
bool isJSONNumber(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i == n) return false;
    // A leading 0 ends the integer part, so 01 stops at the 1 and fails the whole-length test at
    // the end.
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < n && isDigit(s[i])) ++i;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < n && isDigit(s[i])) ++i;
        // A point needs at least one digit after it, so "1." is refused; the exponent below has
        // the same rule.
        if (i == start) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < n && isDigit(s[i])) ++i;
        if (i == start) return false;
    }
    return i == n;
}

// Rewrites {"min": 0.50} as {"smin": "n0.50"} before the generic parser sees it. The pass checks
// number literals only; misplaced brackets, commas or bare words are copied as they are and left
// for `JSONValue::parse` to reject.
QuestionnaireJSON QuestionnaireJSON::decode(std::string_view bytes) {
    const ByteSets& sets = byteSets();
    std::string out;
    out.reserve(bytes.size());
    std::size_t p = 0;
    const std::size_t n = bytes.size();
    while (p < n) {
        const char b = bytes[p];
        if (b == '"') {
            out += "\"s";
            ++p;
            while (p < n) {
                const char c = bytes[p];
                // A backslash and the byte after it are copied as a pair, so an escaped quote does
                // not end the string. If the input ends at the backslash, `p` passes `n`, both
                // loops stop, and the parser gets an unclosed string.
                if (c == '\\') {
                    out.push_back(c);
                    if (p + 1 < n) out.push_back(bytes[p + 1]);
                    p += 2;
                    continue;
                }
                out.push_back(c);
                ++p;
                if (c == '"') break;
            }
        } else if (b == '-' || isDigit(b)) {
            // Takes the whole run of number characters before checking it, so 1-2 or 1.2.3 is
            // refused as one bad literal instead of being split into two.
            std::size_t end = p;
            while (end < n && sets.numeric[static_cast<unsigned char>(bytes[end])]) ++end;
            const std::string_view literal = bytes.substr(p, end - p);
            if (!isJSONNumber(literal)) refuse();
            // Once quoted, a number could pass as a key: {1: 2} would become {"n1": "n2"}. The
            // next byte that is not whitespace is therefore checked before the literal is written
            // out.
            std::size_t look = end;
            while (look < n && sets.whitespace[static_cast<unsigned char>(bytes[look])]) ++look;
            if (look < n && bytes[look] == ':') refuse();  // a number where a key belongs
            out += "\"n";
            out += literal;
            out.push_back('"');
            p = end;
        } else {
            out.push_back(b);
            ++p;
        }
    }
    try {
        return QuestionnaireJSON(JSONValue::parse(out));
    } catch (...) {
        refuse();  // the decoder's own message never reaches the caller
    }
}

// Booleans get no tag in the rewrite, so the raw node is asked directly. A missing member comes
// back as no value, which callers refuse.
std::optional<bool> strictBool(const std::optional<QuestionnaireJSON>& v) {
    if (!v) return std::nullopt;
    return v->raw().boolValue();
}

// Each type looks for its rules under a member of its own name, and a missing or malformed one
// refuses the whole questionnaire, not just the question.
QuestionnaireQuestion::Rules readRules(QuestionnaireType type, const QuestionnaireJSON& q) {
    switch (type) {
        case QuestionnaireType::number: {
            auto rules = q.member("number");
            if (!rules || !rules->isObject()) refuse();
            std::optional<QuestionnaireDecimal> min;
            std::optional<QuestionnaireDecimal> max;
            if (auto m = rules->member("min")) min = m->optionalNumber();
            if (auto m = rules->member("max")) max = m->optionalNumber();
            // The bounds are compared as decimals, since as text "10" would sort before "9". Equal
            // bounds pass and leave a single allowed value.
            if (min && max && QuestionnaireDecimal::compare(*min, *max) > 0) refuse();
            bool integer = false;
            // Leaving "integer" out means false, but once present it has to be a boolean.
            if (auto i = rules->member("integer")) {
                auto b = i->raw().boolValue();
                if (!b) refuse();
                integer = *b;
            }
            QuestionnaireQuestion::NumberRules result;
            // The bounds are handed on as the decimal's text, so no binary rounding touches them.
            if (min) result.min = min->text;
            if (max) result.max = max->text;
            result.integer = integer;
            return result;
        }
        case QuestionnaireType::rating: {
            auto rules = q.member("rating");
            if (!rules || !rules->isObject()) refuse();
            auto maxMember = rules->member("max");
            auto max = maxMember ? maxMember->positiveInt() : std::nullopt;
            // `positiveInt` compares by value, so 5.0 is accepted like 5, and 7 is refused.
            if (!max || (*max != 5 && *max != 10)) refuse();
            return QuestionnaireQuestion::RatingRules{*max};
        }
        case QuestionnaireType::text: {
            auto rules = q.member("text");
            if (!rules || !rules->isObject()) refuse();
            auto lengthMember = rules->member("maxLength");
            auto length = lengthMember ? lengthMember->positiveInt() : std::nullopt;
            // Zero and negative lengths have already been turned into no value by `positiveInt`,
            // so only the upper limit is left to test.
            if (!length || *length > Questionnaire::maximumTextLength) refuse();
            return QuestionnaireQuestion::TextRules{*length};
        }
        case QuestionnaireType::options: {
            auto member = q.member("options");
            auto elements = member ? member->array() : std::nullopt;
            if (!elements || elements->size() < 2) refuse();
            std::set<std::string> ids;
            QuestionnaireQuestion::OptionsRules result;
            for (const auto& element : *elements) {
                if (!element.isObject()) refuse();
                auto idMember = element.member("id");
                auto id = idMember ? idMember->text() : std::nullopt;
                // Trimming serves the blank test alone: ids are kept and compared as sent, so "a"
                // and "a " are different. `insert` reports false for a repeated id, and it takes
                // its own copy, which lets the id be moved from below.
                if (!id || Unicode::trimmingWhiteSpace(*id).empty() || !ids.insert(*id).second)
                    refuse();
                auto labelMember = element.member("label");
                auto label = labelMember ? labelMember->text() : std::nullopt;
                // An empty label passes; only one that is missing or not a string is refused.
                if (!label) refuse();
                result.options.push_back({std::move(*id), std::move(*label)});
            }
            return result;
        }
    }
    refuse();
}

// Throws at the first breach, so a caller gets either a complete result or an exception, never a
// half-filled questionnaire.
Questionnaire parseDocument(const QuestionnaireJSON& doc) {
    if (!doc.isObject()) refuse();
    auto versionMember = doc.member("formVersion");
    auto version = versionMember ? versionMember->positiveInt() : std::nullopt;
    if (!version) refuse();
    auto introMember = doc.member("intro");
    auto intro = introMember ? introMember->text() : std::nullopt;
    if (!intro) refuse();
    auto questionsMember = doc.member("questions");
    auto elements = questionsMember ? questionsMember->array() : std::nullopt;
    // The limit counts the questions as sent, including optional ones that are left out further
    // down. An empty list is accepted.
    if (!elements || elements->size() > Questionnaire::maximumQuestions) refuse();

    Questionnaire result;
    result.formVersion = *version;
    result.intro = std::move(*intro);
    std::set<std::string> ids;
    for (const auto& element : *elements) {
        if (!element.isObject()) refuse();
        auto idMember = element.member("id");
        auto id = idMember ? idMember->text() : std::nullopt;
        // The id is registered before the type is known, so a question that is left out still
        // reserves its id, and a later one that repeats it is refused.
        if (!id || Unicode::trimmingWhiteSpace(*id).empty() || !ids.insert(*id).second) refuse();
        auto typeMember = element.member("type");
        auto typeText = typeMember ? typeMember->text() : std::nullopt;
        if (!typeText) refuse();
        // Has to be read before the type is looked up, because it decides what an unknown type
        // leads to.
        auto required = strictBool(element.member("required"));
        if (!required) refuse();
        auto type = questionnaireTypeFrom(*typeText);
        if (!type) {
            // A question this build cannot show: an optional one is left
            // out, a required one asks for a newer application.
            if (*required) throw APIError("upgrade_required");
            // Leaves before the prompt and rules are read, so a question of an unknown type may
            // have any shape there.
            continue;
        }
        auto promptMember = element.member("prompt");
        auto prompt = promptMember ? promptMember->text() : std::nullopt;
        if (!prompt) refuse();
        QuestionnaireQuestion question;
        question.id = std::move(*id);
        question.required = *required;
        question.prompt = std::move(*prompt);
        question.rules = readRules(*type, element);
        result.questions.push_back(std::move(question));
    }
    return result;
}

// Stored form.

[[noreturn]] void undecodable(const std::string& why) {
    throw FeedbackDecodingError("questionnaire: " + why);
}

const JSONValue::Object& objectOf(const std::optional<JSONValue>& v, const char* what) {
    if (!v || !v->objectPtr()) undecodable(std::string(what) + " is not an object");
    return *v->objectPtr();
}

// One member through the strict reader, its failure worded as the stored
// form's: "<key> is missing" or "<key> is not <kind>".
template <class Read>
auto memberOf(const JSONValue::Object& o, const char* key, Read read) {
    // Only the member error is reworded; whatever else a reader throws passes through unchanged.
    try {
        return read(o, key);
    } catch (const json_members::JSONMemberError& error) {
        using Reason = json_members::JSONMemberError::Reason;
        undecodable(std::string(key) + (error.reason == Reason::missing
                                            ? " is missing"
                                            : " is not " + std::string(describe(error.expected))));
    }
}

std::string stringOf(const JSONValue::Object& o, const char* key) {
    return memberOf(o, key, json_members::requireString);
}

std::int64_t integerOf(const JSONValue::Object& o, const char* key) {
    return memberOf(o, key, json_members::requireInt);
}

bool boolOf(const JSONValue::Object& o, const char* key) {
    return memberOf(o, key, json_members::requireBool);
}

std::optional<std::string> optionalStringOf(const JSONValue::Object& o, const char* key) {
    return memberOf(o, key, json_members::optionalString);
}

// Not routed through `memberOf`, whose plain `auto` return type would yield a temporary array,
// while this function returns a reference. Its message is the same for a missing and a mistyped
// member.
const JSONValue::Array& arrayOf(const JSONValue::Object& o, const char* key) {
    try {
        return json_members::requireArray(o, key);
    } catch (const json_members::JSONMemberError&) {
        undecodable(std::string(key) + " is not an array");
    }
}

// Wraps the rules in an object whose single key names the case: a rating up to 5 becomes
// {"rating": {"max": 5}}.
JSONValue storedRules(const QuestionnaireQuestion::Rules& rules) {
    JSONValue::Object body;
    std::string name;
    if (auto* n = std::get_if<QuestionnaireQuestion::NumberRules>(&rules)) {
        name = "number";
        // An unset bound is left out, not written as null. A set one goes out as a string, which
        // `rulesFromStored` reads back as a string, so its spelling survives the round trip.
        if (n->min) body["min"] = *n->min;
        if (n->max) body["max"] = *n->max;
        body["integer"] = n->integer;
    } else if (auto* r = std::get_if<QuestionnaireQuestion::RatingRules>(&rules)) {
        name = "rating";
        body["max"] = r->max;
    } else if (auto* t = std::get_if<QuestionnaireQuestion::TextRules>(&rules)) {
        name = "text";
        body["maxLength"] = t->maxLength;
    } else {
        name = "options";
        JSONValue::Array options;
        for (const auto& o : std::get<QuestionnaireQuestion::OptionsRules>(rules).options) {
            options.push_back(JSONValue::Object{{"id", o.id}, {"label", o.label}});
        }
        // The key must match the one `rulesFromStored` asks for; the list needs a key because each
        // case body is an object.
        body["_0"] = std::move(options);
    }
    return JSONValue::Object{{name, std::move(body)}};
}

QuestionnaireQuestion::Rules rulesFromStored(const JSONValue::Object& rules) {
    // The single member's key selects the case, and an empty object would leave `begin()` with
    // nothing to point at.
    if (rules.size() != 1) undecodable("rules must hold exactly one case");
    const auto& [name, value] = *rules.begin();
    const auto& body = objectOf(value, "rules case");
    auto type = questionnaireTypeFrom(name);
    if (!type) undecodable("unknown rules case");
    // Members are checked for presence and type; the limits that `readRules` puts on replies are
    // not applied again.
    switch (*type) {
        case QuestionnaireType::number:
            return QuestionnaireQuestion::NumberRules{optionalStringOf(body, "min"),
                                                      optionalStringOf(body, "max"),
                                                      boolOf(body, "integer")};
        case QuestionnaireType::rating:
            return QuestionnaireQuestion::RatingRules{integerOf(body, "max")};
        case QuestionnaireType::text:
            return QuestionnaireQuestion::TextRules{integerOf(body, "maxLength")};
        case QuestionnaireType::options: {
            QuestionnaireQuestion::OptionsRules result;
            for (const auto& o : arrayOf(body, "_0")) {
                const auto& option = objectOf(o, "option");
                result.options.push_back({stringOf(option, "id"), stringOf(option, "label")});
            }
            return result;
        }
    }
    undecodable("unknown rules case");
}

}  // namespace

// Unwraps the reply: "success" must be true before the "questionnaire" member is looked at, and a
// failure reported by the platform ends in the same refusal as a malformed reply.
Questionnaire Questionnaire::parseResponse(std::string_view body) {
    const QuestionnaireJSON reply = QuestionnaireJSON::decode(body);
    if (!reply.isObject()) refuse();
    auto success = strictBool(reply.member("success"));
    if (!success || !*success) refuse();
    auto document = reply.member("questionnaire");
    if (!document) refuse();
    return parseDocument(*document);
}

// Takes the bare document, without the "success" wrapper that `parseResponse` expects.
Questionnaire Questionnaire::parse(std::string_view bytes) {
    return parseDocument(QuestionnaireJSON::decode(bytes));
}

Questionnaire Questionnaire::parse(const JSONValue& tree) {
    // Encoding the tree back to text sends it through the same tagging pass and checks as a reply.
    // Bounds then have the spelling the tree encodes.
    const std::string bytes = tree.encoded();  // JSONEncodeError passes through
    return parse(std::string_view(bytes));
}

JSONValue Questionnaire::storedJSON() const {
    JSONValue::Array stored;
    stored.reserve(questions.size());
    for (const auto& q : questions) {
        // No separate type is stored, because the case name inside "rules" already tells it.
        stored.push_back(JSONValue::Object{{"id", q.id},
                                           {"required", q.required},
                                           {"prompt", q.prompt},
                                           {"rules", storedRules(q.rules)}});
    }
    return JSONValue::Object{
        {"formVersion", formVersion}, {"intro", intro}, {"questions", std::move(stored)}};
}

Questionnaire Questionnaire::fromStoredJSON(const JSONValue& value) {
    const auto& doc = objectOf(value, "questionnaire");
    Questionnaire result;
    result.formVersion = integerOf(doc, "formVersion");
    result.intro = stringOf(doc, "intro");
    for (const auto& q : arrayOf(doc, "questions")) {
        const auto& question = objectOf(q, "question");
        // Looked up by hand so that a missing member gets the same "is missing" wording as the
        // others, ahead of the object check below.
        auto rulesIt = question.find("rules");
        if (rulesIt == question.end()) undecodable("rules is missing");
        // Braced initialisers are evaluated left to right, so with several bad members the error
        // names the first one in this order.
        result.questions.push_back({stringOf(question, "id"), boolOf(question, "required"),
                                    stringOf(question, "prompt"),
                                    rulesFromStored(objectOf(rulesIt->second, "rules"))});
    }
    return result;
}

}  // namespace tolvane
