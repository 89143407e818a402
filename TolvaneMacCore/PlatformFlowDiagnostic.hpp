#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "TolvaneCore/JSONValue.hpp"

namespace tolvane {

// Short codes for the platform flow rehearsal's own failure sentences, and
// the removal of the access code from its report.
struct PlatformFlowDiagnostic final {
    PlatformFlowDiagnostic() = delete;

    // The code of a value's description ("case", "case(payload)",
    // "Type(fields)"): "none" without one; a description without "(" gives
    // its last "."-separated piece; "a(b)" gives "a.b" when the payload is a
    // plain case of another enumeration (letters, digits, "_" and "." only,
    // the last piece kept), and the head alone for any other payload.
    static std::string code(std::optional<std::string_view> description);

    // The same over a value that can be written to a stream (flow notices,
    // platform errors, game failures, ...).
    template <class Value>
    static std::string code(const Value& value) {
        std::ostringstream out;
        out << value;
        return code(std::optional<std::string_view>(out.str()));
    }
    template <class Value>
    static std::string code(const std::optional<Value>& value) {
        if (!value) return code(std::optional<std::string_view>());
        return code(*value);
    }

    // Every occurrence of `secret` in `text`, in any letter case, that stands
    // on its own (no ASCII letter or digit right before or after it) becomes
    // "<code>"; the text is scanned once from the start. An empty secret
    // changes nothing. A word that merely contains the same letters is left
    // alone, so "PASSED" as the secret never touches "passed".
    static std::string redact(std::string_view text, std::string_view secret);

    // The same applied to every string value of a JSON tree; keys, numbers
    // and booleans are never touched, so a code that spells (part of) a key
    // cannot corrupt the report.
    static JSONValue redactValues(const JSONValue& value, std::string_view secret);

    static constexpr std::string_view redactedMark = "<code>";
};

}  // namespace tolvane
