#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"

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
    static std::string code(std::nullopt_t) { return "none"; }

    // The codes of the values the rehearsal names. Their own descriptions
    // write a text or a number payload bare ("wrongPlatform(mac)"), which
    // the rule above would take for a case name; these describe a payload
    // that is a plain case as "Enumeration.case" and any other payload as a
    // labelled value, so a server's text never becomes part of a code:
    // offline -> "offline", rateLimited(5) -> "rateLimited",
    // game(downloadFailed) -> "game.downloadFailed".
    static std::string code(const FlowNotice& notice);
    static std::string code(const PlatformError& error);
    static std::string code(const GameFailure& failure);
    static std::string code(const FeedbackFailure& failure);

    // Any other value that can be written to a stream.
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
