/*
 * Reduces failures and notices to short codes and blanks a secret out of text and JSON. For a
 * code, the typed overloads first have conventional write a description in one fixed shape, then
 * hand it to the text overload of code, which keeps a payload only if it looks like a plain case
 * name. The two halves depend on each other: what conventional writes inside the brackets decides
 * what code lets through. Redaction is separate, with redactValues walking a tree and calling
 * redact on its strings.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowDiagnostic.hpp"

#include <variant>
#include <vector>

#include "TolvaneCore/Base/Overloaded.hpp"

namespace tolvane {

namespace {

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Changes ASCII letters only and leaves other bytes alone, so the comparison does not depend on
// the locale and works byte by byte.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last non-empty piece between "."; nothing when every piece is empty.
std::optional<std::string_view> lastPiece(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    const auto dot = text.rfind('.');
    return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

// The caller must keep at within text.size(), or the unsigned subtraction wraps round.
bool matchesAt(std::string_view text, std::size_t at, std::string_view secret) {
    if (text.size() - at < secret.size()) return false;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        if (lower(text[at + i]) != lower(secret[i])) return false;
    }
    return true;
}

// The case name: a description up to its first "(".
std::string caseName(std::string_view description) {
    // Without a "(" find returns npos and substr keeps the whole description.
    return std::string(description.substr(0, description.find('(')));
}

// The colon and the space are what make code refuse the payload: "rateLimited(minutes: _)" comes
// out as "rateLimited".
std::string labelled(std::string_view name, std::string_view label) {
    return std::string(name) + "(" + std::string(label) + ": _)";
}

// The last, generic lambda takes each alternative not listed above it. A new error with a payload
// therefore compiles without a change here and yields its bare case name, because caseName has
// already cut the payload off.
std::string conventional(const PlatformError& error) {
    const std::string name = caseName(error.description());
    return std::visit(
        Overloaded{
            [&](const PlatformError::CodeClosed& c) {
                return name + "(CodeClosure." + std::string(rawValue(c.closure)) + ")";
            },
            [&](const PlatformError::SessionUnsupported& c) {
                return name + "(UnsupportedReason." + std::string(rawValue(c.reason)) + ")";
            },
            [&](const PlatformError::UpgradeRequired&) { return labelled(name, "minimumVersion"); },
            [&](const PlatformError::RateLimited&) { return labelled(name, "retryAfterSeconds"); },
            [&](const PlatformError::WrongPlatform&) { return labelled(name, "serverText"); },
            [&](const PlatformError::CodeReplaced&) { return labelled(name, "serverText"); },
            [&](const PlatformError::AgreementNotSigned&) { return labelled(name, "serverText"); },
            [&](const auto&) { return name; },
        },
        error.value());
}

// A platform failure nests the error's own description. If that has brackets itself, code finds a
// "(" in the payload and keeps just the head; without them, "platform(PlatformError.offline)"
// becomes "platform.offline".
std::string conventional(const GameFailure& failure) {
    const std::string name(rawValue(failure.kind));
    if (failure.kind != GameFailure::Kind::platform || !failure.platformError) return name;
    return name + "(PlatformError." + conventional(*failure.platformError) + ")";
}

// Game failures can nest twice: "game(GameFailure.platform(PlatformError.offline))" holds inner
// brackets, so its code is "game", while "game(GameFailure.downloadFailed)" gives
// "game.downloadFailed".
std::string conventional(const FlowNotice& notice) {
    const std::string name = caseName(describe(notice));
    if (const auto* n = std::get_if<flow_notice::Game>(&notice)) {
        return name + "(GameFailure." + conventional(n->failure) + ")";
    }
    if (const auto* n = std::get_if<flow_notice::CodeClosed>(&notice)) {
        return name + "(CodeClosure." + std::string(rawValue(n->closure)) + ")";
    }
    if (const auto* n = std::get_if<flow_notice::SessionUnsupported>(&notice)) {
        return name + "(UnsupportedReason." + std::string(rawValue(n->reason)) + ")";
    }
    if (std::holds_alternative<flow_notice::RateLimited>(notice)) return labelled(name, "minutes");
    if (std::holds_alternative<flow_notice::Bonus>(notice)) return labelled(name, "minutesLeft");
    if (std::holds_alternative<flow_notice::WrongPlatform>(notice) ||
        std::holds_alternative<flow_notice::CodeReplaced>(notice) ||
        std::holds_alternative<flow_notice::AgreementNotSigned>(notice)) {
        return labelled(name, "serverText");
    }
    return name;
}

}  // namespace

// The view points into a temporary string that lives until the end of the full expression, long
// enough because the result is a string of its own.
std::string PlatformFlowDiagnostic::code(const FlowNotice& notice) {
    return code(std::optional<std::string_view>(conventional(notice)));
}

std::string PlatformFlowDiagnostic::code(const PlatformError& error) {
    return code(std::optional<std::string_view>(conventional(error)));
}

std::string PlatformFlowDiagnostic::code(const GameFailure& failure) {
    return code(std::optional<std::string_view>(conventional(failure)));
}

std::string PlatformFlowDiagnostic::code(const FeedbackFailure& failure) {
    // Its only payload is a text, so the case name is the whole code.
    return code(std::optional<std::string_view>(failure.what()));
}

std::string PlatformFlowDiagnostic::code(std::optional<std::string_view> description) {
    if (!description) return "none";
    const std::string_view text = *description;
    const auto open = text.find('(');
    if (open == std::string_view::npos) {
        const auto piece = lastPiece(text);
        // A text that is empty or made of dots alone has no last piece and is returned unchanged.
        return std::string(piece ? *piece : text);
    }
    const std::string_view head = text.substr(0, open);
    // Leaves out the "(" and the last character: for "a(b)" open is 1 and the length is 4 - 1 - 2
    // = 1, giving "b". For "a(" the test fails, which keeps the length from wrapping below zero.
    const std::string_view inner = open + 2 <= text.size()
                                       ? text.substr(open + 1, text.size() - open - 2)
                                       : std::string_view();
    // The last character was cut without looking at it, so it is checked here to be the closing
    // bracket; "a()" has an empty payload and gives "a".
    bool plain = !inner.empty() && text.back() == ')';
    for (const char c : inner) {
        if (!isAsciiAlphanumeric(c) && c != '_' && c != '.') plain = false;
    }
    if (!plain) return std::string(head);
    const auto piece = lastPiece(inner);
    return std::string(head) + "." + std::string(piece ? *piece : std::string_view());
}

std::string PlatformFlowDiagnostic::redact(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // matchesAt must come first: it proves that i + secret.size() does not pass the end, which
        // the last index relies on. With the secret "AB12", "code ab12." becomes "code <code>.",
        // and "xab12" stays as it is.
        const bool standsAlone =
            matchesAt(text, i, secret) && (i == 0 || !isAsciiAlphanumeric(text[i - 1])) &&
            (i + secret.size() == text.size() || !isAsciiAlphanumeric(text[i + secret.size()]));
        if (standsAlone) {
            out += redactedMark;
            // Skips the whole match, so the mark just written is not scanned again. The neighbour
            // test reads the original text, not the output.
            i += secret.size();
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// Builds a new tree and leaves the input untouched. The kind is tested before each pointer is
// followed, and recursion goes as deep as the arrays and objects are nested.
JSONValue PlatformFlowDiagnostic::redactValues(const JSONValue& value, std::string_view secret) {
    if (secret.empty()) return value;
    switch (value.kind()) {
        case JSONValue::Kind::string:
            return JSONValue(redact(*value.stringValue(), secret));
        case JSONValue::Kind::array: {
            JSONValue::Array array;
            for (const JSONValue& element : *value.arrayPtr()) {
                array.push_back(redactValues(element, secret));
            }
            return JSONValue(std::move(array));
        }
        case JSONValue::Kind::object: {
            JSONValue::Object object;
            for (const auto& [key, member] : *value.objectPtr()) {
                object.emplace(key, redactValues(member, secret));
            }
            return JSONValue(std::move(object));
        }
        default:
            return value;
    }
}

}  // namespace tolvane
