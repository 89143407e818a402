#pragma once

// Small readers shared by the enrollment parsers. Every platform member is
// read with exactly one JSONValue accessor; these only let a missing member
// (an empty optional) flow through the same accessor without a branch at
// every call site.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane::enrollment_reading {

using Member = std::optional<JSONValue>;

// The member `key` of `value`, or nothing when `value` is not an object.
inline Member member(const Member& value, std::string_view key) {
    if (!value) return std::nullopt;
    return (*value)[key];
}

inline std::optional<std::string> stringValue(const Member& m) {
    return m ? m->stringValue() : std::nullopt;
}
inline std::optional<std::string> nonBlankString(const Member& m) {
    return m ? m->nonBlankString() : std::nullopt;
}
inline std::optional<bool> boolValue(const Member& m) { return m ? m->boolValue() : std::nullopt; }
inline std::optional<std::int64_t> int64Value(const Member& m) {
    return m ? m->int64Value() : std::nullopt;
}
inline std::int64_t optInt64(const Member& m) { return m ? m->optInt64() : 0; }
inline std::string optString(const Member& m) { return JSONValue::optString(m); }
inline bool optBool(const Member& m) { return JSONValue::optBool(m); }

inline bool isObject(const Member& m) { return m && m->kind() == JSONValue::Kind::object; }

// The object elements of an array member, in order; anything else in the
// array is dropped, and a member that is not an array gives nothing.
inline std::vector<JSONValue> objects(const Member& m) {
    std::vector<JSONValue> out;
    if (!m) return out;
    if (const JSONValue::Array* array = m->arrayPtr()) {
        for (const JSONValue& element : *array) {
            if (element.kind() == JSONValue::Kind::object) out.push_back(element);
        }
    }
    return out;
}

// Trimmed of white space and line breaks at both ends; empty when blank.
inline std::string trimmed(std::string_view text) { return Unicode::trimmingWhiteSpace(text); }

inline std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
    return std::clamp(value, low, high);
}

}  // namespace tolvane::enrollment_reading
