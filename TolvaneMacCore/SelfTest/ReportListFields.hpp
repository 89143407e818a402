#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Json/JSONMembers.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

// List members of the DEV reports, written and read as strictly as the
// scalar members: a list of the wrong element type fails the whole report.
namespace tolvane::json_members {

inline JSONValue stringList(const std::vector<std::string>& list) {
    JSONValue::Array array;
    array.reserve(list.size());
    for (const auto& text : list) array.emplace_back(text);
    return JSONValue(std::move(array));
}

inline JSONValue doubleList(const std::vector<double>& list) {
    JSONValue::Array array;
    array.reserve(list.size());
    for (const double number : list) array.emplace_back(number);
    return JSONValue(std::move(array));
}

inline std::vector<std::string> requireStrings(const JSONValue::Object& members,
                                               std::string_view key) {
    std::vector<std::string> list;
    for (const JSONValue& element : requireArray(members, key)) {
        auto text = element.stringValue();
        if (!text) {
            throw JSONMemberError(std::string(key), JSONMemberError::Reason::wrongKind,
                                  JSONMemberError::Expected::string);
        }
        list.push_back(std::move(*text));
    }
    return list;
}

// One array element read as a number, through the same rules as a member.
inline double requireDoubleElement(const JSONValue& element) {
    return requireDouble(JSONValue::Object{{"n", element}}, "n");
}

inline std::vector<double> requireDoubles(const JSONValue::Array& array) {
    std::vector<double> list;
    list.reserve(array.size());
    for (const JSONValue& element : array) list.push_back(requireDoubleElement(element));
    return list;
}

inline std::optional<double> optionalDouble(const JSONValue::Object& members,
                                            std::string_view key) {
    if (present(members, key) == nullptr) return std::nullopt;
    return requireDouble(members, key);
}

inline std::vector<double> requireDoubles(const JSONValue::Object& members, std::string_view key) {
    return requireDoubles(requireArray(members, key));
}

}  // namespace tolvane::json_members
