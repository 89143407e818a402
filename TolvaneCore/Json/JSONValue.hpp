#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane {

// The one generic JSON tree: every request body, reply, error body and stored
// metadata object. Immutable value with value semantics; safe to share
// between threads. Readers go through the accessors below, whose rules are
// part of the wire contract (a number sent as a string still reads through
// optInt64, an integral double is still an integer).
class JSONValue final {
public:
    enum class Kind { null, boolean, integer, number, string, array, object };

    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    JSONValue() = default;  // null
    JSONValue(std::nullptr_t) {}
    JSONValue(bool b) : value_(b) {}
    JSONValue(int i) : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(std::int64_t i) : value_(i) {}
    JSONValue(double d) : value_(d) {}
    JSONValue(std::string s) : value_(std::move(s)) {}
    JSONValue(const char* s) : value_(std::string(s)) {}
    JSONValue(Array a) : value_(std::make_shared<const Array>(std::move(a))) {}
    JSONValue(Object o) : value_(std::make_shared<const Object>(std::move(o))) {}

    // Reads one JSON text. Throws JSONParseError on anything that is not
    // exactly one well-formed UTF-8 JSON text, or that nests deeper than
    // maximumDepth; never returns a partial tree.
    static constexpr int maximumDepth = 512;
    static JSONValue parse(std::string_view bytes);

    // Writes the value with sorted keys; pretty adds line breaks and
    // two-space indentation. Throws JSONEncodeError for a non-finite double.
    std::string encoded(bool pretty = false) const;

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }

    // Member of an object (a present null member yields null); absent when
    // this is not an object or has no such key.
    std::optional<JSONValue> operator[](std::string_view key) const;

    std::optional<bool> boolValue() const;
    std::optional<std::string> stringValue() const;
    // The string trimmed of white space and line breaks; absent when blank.
    std::optional<std::string> nonBlankString() const;
    std::optional<Object> objectValue() const;
    std::optional<Array> arrayValue() const;
    // Borrowing forms of the two above, for readers that only walk a tree.
    const Object* objectPtr() const;
    const Array* arrayPtr() const;
    // An int, or a finite integral double in [-2^63, 2^63).
    std::optional<std::int64_t> int64Value() const;
    // Any number (an integer as its nearest double).
    std::optional<double> doubleValue() const;

    // int64Value, or a base-10 integer string trimmed of spaces and tabs; 0 otherwise.
    std::int64_t optInt64() const;

    // Unlike the accessors above these take an optional value, so a missing
    // member can be passed straight in.
    static std::string optString(const std::optional<JSONValue>& value);
    static bool optBool(const std::optional<JSONValue>& value);

    friend bool operator==(const JSONValue& a, const JSONValue& b);
    std::size_t hash() const;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
    Storage value_;
};

// Failures of JSONValue::parse and JSONValue::encoded. Callers turn them into
// their own error (the request pipeline into "invalid_response").
struct JSONParseError final : std::exception {
    explicit JSONParseError(std::string why) : why(std::move(why)) {}
    const char* what() const noexcept override { return why.c_str(); }
    std::string why;
};

struct JSONEncodeError final : std::exception {
    explicit JSONEncodeError(std::string why) : why(std::move(why)) {}
    const char* what() const noexcept override { return why.c_str(); }
    std::string why;
};

}  // namespace tolvane

template <>
struct std::hash<tolvane::JSONValue> {
    std::size_t operator()(const tolvane::JSONValue& v) const noexcept { return v.hash(); }
};
