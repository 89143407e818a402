/*
 * Accepts a number only when the C-locale reader consumed the entire string, so a partial read
 * becomes nothing.
 */
#include "TolvaneMacCore/CLocaleNumber.hpp"

#include "HostKit/Text/CLocaleDouble.hpp"

namespace tolvane {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<double> cLocaleNumber(const std::string& text) {
    // The empty test comes first because front() on an empty string is undefined.
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    const auto number = hostkit::readCLocaleDouble(text);
    if (number.length != text.size()) return std::nullopt;
    return number.value;
}

}  // namespace tolvane
