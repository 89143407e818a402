#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "TolvaneCore/Json/JSONValue.hpp"

// The strict member reader of every stored record (session records,
// enrollments, questionnaires and their outbox, manifests, reports, delivery
// records). A required member must be there with its JSON type; an optional
// one may be missing or null, but a present value of another type fails the
// whole record, so a damaged record is never half understood. Each record
// turns a JSONMemberError into its own decoding error.
namespace tolvane::json_members {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

struct JSONMemberError final : std::exception {
    enum class Reason {
        notAnObject,  // the value read as a record is not an object
        missing,      // a required member is absent
        wrongKind,    // a member is null (when required) or of another JSON type
    };
    // The JSON type the read asked for, in the words of a message.
    enum class Expected { object, array, string, integer, number, boolean };

    JSONMemberError(std::string key, Reason reason, Expected expected)
        : key(std::move(key)), reason(reason), expected(expected) {}
    const char* what() const noexcept override { return "a stored member does not decode"; }

    std::string key;  // empty for notAnObject
    Reason reason;
    Expected expected;
};

// "an object", "an array", "a string", "an integer", "a number", "a boolean".
std::string_view describe(JSONMemberError::Expected expected);

// The members of a record; throws notAnObject otherwise.
const Object& object(const JSONValue& value);

// A member that is present and not null; nullptr otherwise.
const JSONValue* present(const Object& members, std::string_view key);

// Integers are JSON integers; an integral double (what some encoders write
// for large numbers) reads too.
std::int64_t requireInt(const Object& members, std::string_view key);
// Any JSON number, read back exactly as written.
double requireDouble(const Object& members, std::string_view key);
std::string requireString(const Object& members, std::string_view key);
bool requireBool(const Object& members, std::string_view key);
const Object& requireObject(const Object& members, std::string_view key);
const Array& requireArray(const Object& members, std::string_view key);

std::optional<std::int64_t> optionalInt(const Object& members, std::string_view key);
std::optional<std::string> optionalString(const Object& members, std::string_view key);
std::optional<bool> optionalBool(const Object& members, std::string_view key);
const Object* optionalObject(const Object& members, std::string_view key);

}  // namespace tolvane::json_members
