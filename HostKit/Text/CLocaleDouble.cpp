#include "HostKit/Text/CLocaleDouble.hpp"

#include <locale.h>
#include <stdlib.h>

namespace tolvane::hostkit {

CLocaleDouble readCLocaleDouble(const std::string& text) {
    // The C locale, made once. Should it ever fail (out of memory), strtod in the process locale
    // is the nearest reading left.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = cLocale != static_cast<locale_t>(nullptr)
                             ? strtod_l(text.c_str(), &end, cLocale)
                             : strtod(text.c_str(), &end);
    return {value, static_cast<std::size_t>(end - text.c_str())};
}

}  // namespace tolvane::hostkit
