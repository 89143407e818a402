#include "TolvaneMacCore/CLocaleNumber.hpp"

#include <locale.h>
#include <stdlib.h>

namespace tolvane {

namespace {

// The C locale, made once: the application object may have set the user's
// locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<double> cLocaleNumber(const std::string& text) {
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, locale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tolvane
