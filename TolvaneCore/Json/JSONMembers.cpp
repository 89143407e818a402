/*
 * Reads typed members out of a parsed JSON object. A decoder calls object() to borrow the member
 * map, then the require and optional functions by key. Required reads go through required(), which
 * throws on absence; optional reads go through present(), which folds absent and null together.
 * Both paths share the same type checks, so a wrong type raises the same error on either. Returned
 * references and pointers lead into the caller's tree, which must outlive them.
 */
#include "TolvaneCore/Json/JSONMembers.hpp"

#include <charconv>
#include <system_error>

namespace tolvane::json_members {

namespace {

using Reason = JSONMemberError::Reason;
using Expected = JSONMemberError::Expected;

// The member a required read looks at: absent is `missing`, null is of the
// wrong kind.
const JSONValue& required(const Object& members, std::string_view key, Expected expected) {
    // The lookup is byte-wise, unlike JSONValue::operator[], which also accepts canonically
    // equivalent spellings of a key.
    const auto found = members.find(std::string(key));
    if (found == members.end()) throw JSONMemberError(std::string(key), Reason::missing, expected);
    return found->second;
}

[[noreturn]] void wrongKind(std::string_view key, Expected expected) {
    throw JSONMemberError(std::string(key), Reason::wrongKind, expected);
}

std::int64_t asInt(const JSONValue& value, std::string_view key) {
    const auto kind = value.kind();
    if (kind != JSONValue::Kind::integer && kind != JSONValue::Kind::number)
        wrongKind(key, Expected::integer);
    // An integral double such as 3.0 gives 3. Values such as 3.5 or 1e300 pass the kind test but
    // give nothing here, so they are reported and not rounded.
    const auto number = value.int64Value();
    if (!number) wrongKind(key, Expected::integer);
    return *number;
}

std::string asString(const JSONValue& value, std::string_view key) {
    auto text = value.stringValue();
    if (!text) wrongKind(key, Expected::string);
    // The optional is a local copy, so moving out of it leaves the tree untouched.
    return std::move(*text);
}

bool asBool(const JSONValue& value, std::string_view key) {
    const auto flag = value.boolValue();
    if (!flag) wrongKind(key, Expected::boolean);
    return *flag;
}

}  // namespace

std::string_view describe(JSONMemberError::Expected expected) {
    switch (expected) {
        case Expected::object:
            return "an object";
        case Expected::array:
            return "an array";
        case Expected::string:
            return "a string";
        case Expected::integer:
            return "an integer";
        case Expected::number:
            return "a number";
        case Expected::boolean:
            return "a boolean";
    }
    // Reached only by a value outside the enum. With no default case above, a compiler that checks
    // enum switches can point out a new enumerator.
    return "a value";
}

const Object& object(const JSONValue& value) {
    const Object* members = value.objectPtr();
    if (members == nullptr) throw JSONMemberError("", Reason::notAnObject, Expected::object);
    return *members;
}

const JSONValue* present(const Object& members, std::string_view key) {
    const auto found = members.find(std::string(key));
    if (found == members.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

std::int64_t requireInt(const Object& members, std::string_view key) {
    return asInt(required(members, key, Expected::integer), key);
}

double requireDouble(const Object& members, std::string_view key) {
    const JSONValue& value = required(members, key, Expected::number);
    // An integer value has an int64 by definition, so the dereference cannot fail. Beyond 2^53 the
    // cast rounds: 9007199254740993 becomes 9007199254740992.
    if (value.kind() == JSONValue::Kind::integer) return static_cast<double>(*value.int64Value());
    if (value.kind() != JSONValue::Kind::number) wrongKind(key, Expected::number);
    // A number too large for an integer is kept as a double by the reader.
    if (const auto integral = value.int64Value()) return static_cast<double>(*integral);
    // The accessors give no double, so read back the writer's shortest text
    // (locale-independent, exact round trip).
    const std::string text = value.encoded();
    double result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // Both tests are needed: from_chars reports success even when it parses just a prefix of the
    // text, and only the end pointer shows that characters are left over.
    if (error != std::errc() || end != text.data() + text.size()) wrongKind(key, Expected::number);
    return result;
}

std::string requireString(const Object& members, std::string_view key) {
    return asString(required(members, key, Expected::string), key);
}

bool requireBool(const Object& members, std::string_view key) {
    return asBool(required(members, key, Expected::boolean), key);
}

const Object& requireObject(const Object& members, std::string_view key) {
    // required() lets a null member through. objectPtr() then gives nullptr for it, as for a
    // string or an array, so null is reported as wrongKind and not as missing.
    const Object* inner = required(members, key, Expected::object).objectPtr();
    if (inner == nullptr) wrongKind(key, Expected::object);
    return *inner;
}

const Array& requireArray(const Object& members, std::string_view key) {
    const Array* elements = required(members, key, Expected::array).arrayPtr();
    if (elements == nullptr) wrongKind(key, Expected::array);
    return *elements;
}

std::optional<std::int64_t> optionalInt(const Object& members, std::string_view key) {
    const JSONValue* value = present(members, key);
    if (value == nullptr) return std::nullopt;
    return asInt(*value, key);
}

std::optional<std::string> optionalString(const Object& members, std::string_view key) {
    const JSONValue* value = present(members, key);
    if (value == nullptr) return std::nullopt;
    return asString(*value, key);
}

std::optional<bool> optionalBool(const Object& members, std::string_view key) {
    const JSONValue* value = present(members, key);
    if (value == nullptr) return std::nullopt;
    return asBool(*value, key);
}

const Object* optionalObject(const Object& members, std::string_view key) {
    const JSONValue* value = present(members, key);
    if (value == nullptr) return nullptr;
    const Object* inner = value->objectPtr();
    if (inner == nullptr) wrongKind(key, Expected::object);
    return inner;
}

}  // namespace tolvane::json_members
