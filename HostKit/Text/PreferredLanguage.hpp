#pragma once

#include <optional>
#include <string>

namespace tolvane::hostkit {

// The user's interface language as the desktop session tells it: the first of $LANGUAGE,
// $LC_ALL, $LC_MESSAGES and $LANG that is set and not empty, cut to its language part
// ("de_CH.UTF-8" -> "de", "pt_BR:pt" -> "pt"). None when that is "C" or "POSIX" (no language
// chosen) or nothing is set.
std::optional<std::string> preferredLanguage();

// The same rule over one value, for tests.
std::optional<std::string> languageOf(const std::string& value);

}  // namespace tolvane::hostkit
