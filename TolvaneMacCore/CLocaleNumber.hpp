#pragma once

#include <optional>
#include <string>

namespace tolvane {

// The whole text as a C-locale double: the user's decimal separator must not
// change how "1.5" reads. Nothing for an empty text, a leading blank or
// anything left over (also an embedded NUL).
std::optional<double> cLocaleNumber(const std::string& text);

}  // namespace tolvane
