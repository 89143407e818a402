/*
 * Picks the first locale variable that has a value and cuts that value down to its language code.
 */
#include "HostKit/Text/PreferredLanguage.hpp"

#include <cstdlib>

namespace tolvane::hostkit {

std::optional<std::string> languageOf(const std::string& value) {
    std::string text = value.substr(0, value.find(':'));
    text = text.substr(0, text.find_first_of("_.@"));
    if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
    return text;
}

std::optional<std::string> preferredLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        // The first non-empty variable settles it: with LC_ALL=C and LANG=de_DE.UTF-8 the answer
        // is none, not "de".
        return languageOf(value);
    }
    return std::nullopt;
}

}  // namespace tolvane::hostkit
