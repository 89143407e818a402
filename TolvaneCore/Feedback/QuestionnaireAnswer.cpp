/*
 * Writes one answer as the platform's JSON and converts it to and from the stored JSON. The wire
 * object is joined by hand so that a number appears as its exact canonical decimal and the members
 * keep a fixed order. The stored form keeps the number text unchanged and names the variant case
 * beside its payload, from which fromStoredJSON rebuilds the same case. A number's spelling is
 * checked by encodedForWire alone; storing and reading back accept any string.
 */
#include "TolvaneCore/Feedback/QuestionnaireAnswer.hpp"

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"
#include "TolvaneCore/Feedback/QuestionnaireDecimal.hpp"

namespace tolvane {
namespace {

// The JSON writer supplies the quotes and escapes, which keeps the hand-joined object well formed
// for an id or text that holds a quote.
std::string jsonString(const std::string& s) { return JSONValue(s).encoded(); }

[[noreturn]] void undecodable(const std::string& why) {
    throw FeedbackDecodingError("questionnaire answer: " + why);
}

}  // namespace

std::string QuestionnaireAnswer::encodedForWire() const {
    std::string wireValue;
    if (auto* n = std::get_if<Number>(&value)) {
        // The text 2.50 becomes digits 25 with scale 1 and is sent as 25e-1.
        auto decimal = QuestionnaireDecimal::make(n->text);
        if (!decimal) throw APIError("invalid_request");
        wireValue = decimal->canonicalText();
    } else if (auto* r = std::get_if<Rating>(&value)) {
        wireValue = std::to_string(r->value);
    } else if (auto* t = std::get_if<Text>(&value)) {
        wireValue = jsonString(t->text);
    } else {
        wireValue = jsonString(std::get<Option>(value).id);
    }
    std::string out = "{\"questionId\":";
    out += jsonString(questionId);
    out += ",\"value\":";
    out += wireValue;
    out += '}';
    return out;
}

JSONValue QuestionnaireAnswer::storedJSON() const {
    std::string name;
    JSONValue payload;
    if (auto* n = std::get_if<Number>(&value)) {
        name = "number";
        payload = n->text;
    } else if (auto* r = std::get_if<Rating>(&value)) {
        name = "rating";
        payload = r->value;
    } else if (auto* t = std::get_if<Text>(&value)) {
        name = "text";
        payload = t->text;
    } else {
        name = "option";
        payload = std::get<Option>(value).id;
    }
    return JSONValue::Object{
        {"questionId", questionId},
        {"value", JSONValue::Object{{name, JSONValue::Object{{"_0", payload}}}}}};
}

QuestionnaireAnswer QuestionnaireAnswer::fromStoredJSON(const JSONValue& stored) {
    const auto* object = stored.objectPtr();
    if (!object) undecodable("not an object");
    auto id = stored["questionId"];
    if (!id || !id->stringValue()) undecodable("questionId is missing");
    auto valueMember = stored["value"];
    const auto* valueObject = valueMember ? valueMember->objectPtr() : nullptr;
    // The size test also guards begin() below; two cases in one object would leave the choice
    // open.
    if (!valueObject || valueObject->size() != 1) undecodable("value must hold exactly one case");
    const auto& [name, body] = *valueObject->begin();
    auto payload = body["_0"];
    if (!body.objectPtr() || !payload) undecodable("_0 is missing");

    QuestionnaireAnswer answer;
    answer.questionId = *id->stringValue();
    // Rating has the one integer payload, so it returns before the string read that the other
    // three cases share.
    if (name == "rating") {
        auto i = payload->int64Value();
        if (!i) undecodable("rating is not an integer");
        answer.value = Rating{*i};
        return answer;
    }
    auto s = payload->stringValue();
    if (!s) undecodable("payload is not a string");
    if (name == "number")
        answer.value = Number{*s};
    else if (name == "text")
        answer.value = Text{*s};
    else if (name == "option")
        answer.value = Option{*s};
    else
        undecodable("unknown value case");
    return answer;
}

}  // namespace tolvane
