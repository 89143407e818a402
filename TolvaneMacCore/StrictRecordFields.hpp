#pragma once

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "TolvaneCore/JSONValue.hpp"

// Typed member reads for the local records (manifests, reports, delivery
// records). A required member must be there with its JSON type; an optional
// one may be missing or null, but a present value of another type fails the
// whole record, so a damaged record is never half understood.
namespace tolvane::record_fields {

struct DecodeError final : std::exception {
    const char* what() const noexcept override { return "the record does not decode"; }
};

inline const JSONValue::Object& object(const JSONValue& value) {
    const JSONValue::Object* members = value.objectPtr();
    if (members == nullptr) throw DecodeError();
    return *members;
}

inline const JSONValue* member(const JSONValue::Object& members, std::string_view key) {
    const auto found = members.find(std::string(key));
    if (found == members.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

inline std::int64_t requireInt(const JSONValue::Object& members, std::string_view key) {
    const JSONValue* value = member(members, key);
    if (value == nullptr) throw DecodeError();
    const auto kind = value->kind();
    if (kind != JSONValue::Kind::integer && kind != JSONValue::Kind::number) throw DecodeError();
    const auto number = value->int64Value();
    if (!number) throw DecodeError();
    return *number;
}

inline double requireDouble(const JSONValue::Object& members, std::string_view key) {
    const JSONValue* value = member(members, key);
    if (value == nullptr) throw DecodeError();
    if (value->kind() == JSONValue::Kind::integer) return static_cast<double>(*value->int64Value());
    if (value->kind() != JSONValue::Kind::number) throw DecodeError();
    // A number too large for an integer is kept as a double by the reader.
    if (const auto integral = value->int64Value()) return static_cast<double>(*integral);
    // The accessors give no double, so read back the writer's shortest text
    // (locale-independent, exact round trip).
    const std::string text = value->encoded();
    double result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error != std::errc() || end != text.data() + text.size()) throw DecodeError();
    return result;
}

inline std::string requireString(const JSONValue::Object& members, std::string_view key) {
    const JSONValue* value = member(members, key);
    if (value == nullptr) throw DecodeError();
    auto text = value->stringValue();
    if (!text) throw DecodeError();
    return std::move(*text);
}

inline bool requireBool(const JSONValue::Object& members, std::string_view key) {
    const JSONValue* value = member(members, key);
    if (value == nullptr) throw DecodeError();
    const auto flag = value->boolValue();
    if (!flag) throw DecodeError();
    return *flag;
}

inline std::optional<std::int64_t> optionalInt(const JSONValue::Object& members,
                                               std::string_view key) {
    if (member(members, key) == nullptr) return std::nullopt;
    return requireInt(members, key);
}

inline std::optional<std::string> optionalString(const JSONValue::Object& members,
                                                 std::string_view key) {
    if (member(members, key) == nullptr) return std::nullopt;
    return requireString(members, key);
}

inline std::optional<bool> optionalBool(const JSONValue::Object& members, std::string_view key) {
    if (member(members, key) == nullptr) return std::nullopt;
    return requireBool(members, key);
}

}  // namespace tolvane::record_fields
