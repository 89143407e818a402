#pragma once

#include <cstddef>
#include <string>

namespace tolvane::hostkit {

// A number read as strtod reads it, but in the C locale whatever locale the process runs in:
// the application object sets the user's, whose decimal separator may be ',', and "1.5" must
// still read as one and a half.
struct CLocaleDouble {
    double value = 0;
    // How many characters of the text the number took; 0 when the text starts with none.
    std::size_t length = 0;
};

// The longest number at the start of `text` (leading blanks skipped, as strtod does; the text
// ends at an embedded NUL).
CLocaleDouble readCLocaleDouble(const std::string& text);

}  // namespace tolvane::hostkit
