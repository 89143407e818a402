/*
 * Parses semantic version strings and orders them by precedence. parse() cuts off the build part,
 * then the pre-release part, and checks what remains as three numbers; a broken rule in any part
 * rejects the whole string. isStable() and isNewer() both rest on it, so malformed text is neither
 * stable nor newer than anything.
 */
#include "TolvaneCore/Base/RecorderVersion.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane {

namespace {

// The core holds major, minor and patch in that order, so comparing arrays compares versions. The
// entries of pre are views into the parsed text, which must outlive this object; an empty pre
// means a release.
struct Parsed {
    std::array<std::int32_t, 3> core{};
    std::vector<std::string_view> pre;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool allDigits(std::string_view s) {
    for (char c : s) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Splits at "."; empty when any identifier is empty or holds a character
// outside 0-9, A-Z, a-z and "-".
std::optional<std::vector<std::string_view>> identifiers(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = text.find('.', from);
        const std::string_view part =
            text.substr(from, dot == std::string_view::npos ? dot : dot - from);
        // Catches empty text, a doubled dot and a trailing dot: "rc." gives "rc" and then an empty
        // part.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (!isIdentChar(c)) return std::nullopt;
        }
        out.push_back(part);
        if (dot == std::string_view::npos) return out;
        from = dot + 1;
    }
}

// "0" or a digit 1-9 and more digits, within the signed 32-bit range.
std::optional<std::int32_t> coreNumber(std::string_view text) {
    if (text.empty() || !allDigits(text)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    // At most ten digits reach the loop, so the 64-bit value cannot overflow before the range
    // check.
    if (text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value > 2'147'483'647) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<Parsed> parse(std::string_view text) {
    std::string_view rest = text;
    // The build part goes first because it may contain "-": in "1.0.0+a-b" the dash must not start
    // a pre-release. It is checked but not kept.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        if (!identifiers(rest.substr(plus + 1))) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    std::string_view coreText = rest;
    std::optional<std::string_view> preText;
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        coreText = rest.substr(0, dash);
        preText = rest.substr(dash + 1);
    }
    Parsed parsed;
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = coreText.find('.', from);
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto number =
            coreNumber(coreText.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (!number) return std::nullopt;
        parsed.core[static_cast<std::size_t>(i)] = *number;
        from = dot + 1;
    }
    if (preText) {
        auto ids = identifiers(*preText);
        if (!ids) return std::nullopt;
        for (const auto id : *ids) {
            // Refuses "01" but accepts "0" and "0a". compareIdentifiers() relies on this when it
            // orders numbers by length.
            if (id.size() >= 2 && id.front() == '0' && allDigits(id)) return std::nullopt;
        }
        parsed.pre = std::move(*ids);
    }
    return parsed;
}

// Negative when a < b, 0 when equal, positive when a > b.
int compareIdentifiers(std::string_view a, std::string_view b) {
    const bool aNumeric = allDigits(a);
    const bool bNumeric = allDigits(b);
    if (aNumeric && bNumeric) {
        // No leading zeros, so more digits means a larger number, whatever
        // the length.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b);
    }
    // A numeric identifier ranks below one with letters, so "9" comes before "alpha".
    if (aNumeric) return -1;
    if (bNumeric) return 1;
    return a.compare(b);
}

}  // namespace

bool RecorderVersion::isStable(std::string_view version) {
    if (version.find_first_of("-+") != std::string_view::npos) return false;
    return parse(version).has_value();
}

bool RecorderVersion::isNewer(std::string_view first, std::string_view second) {
    const auto a = parse(first);
    const auto b = parse(second);
    if (!a || !b) return false;
    if (a->core != b->core) return a->core < b->core;
    // With equal cores a release outranks its pre-releases: nothing is newer than a release first,
    // and a release second is newer than a pre-release first.
    if (a->pre.empty()) return false;
    if (b->pre.empty()) return true;
    const std::size_t shared = std::min(a->pre.size(), b->pre.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const int order = compareIdentifiers(a->pre[i], b->pre[i]);
        if (order != 0) return order < 0;
    }
    // All shared identifiers are equal, so the longer list wins: "1.0.0-rc.1.1" is newer than
    // "1.0.0-rc.1".
    return b->pre.size() > a->pre.size();
}

}  // namespace tolvane
