#include "HostKit/Text/CLocaleNumber.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>

namespace tolvane {

namespace {

// Made once and never freed: every thread may read with it for the life of the process.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<double> CLocaleNumber::read(std::string_view text) {
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    const std::string owned(text);  // strtod_l wants a terminated string
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, locale);
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> CLocaleNumber::integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // One sign at the most: "+-7" is no number.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tolvane
