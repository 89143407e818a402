/*
 * Lower-cases a copy of the text byte by byte.
 */
#include "HostKit/Text/ASCII.hpp"

namespace tolvane {

std::string ASCII::lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowercased(c);
    return out;
}

}  // namespace tolvane
