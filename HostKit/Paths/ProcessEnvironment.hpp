#pragma once

#include <optional>
#include <string>

namespace tolvane::hostkit {

// One variable of this process's environment (LANG, LC_ALL...); nothing when it is unset or
// empty, which the C library's readers of those variables treat alike.
std::optional<std::string> environmentValue(const char* name);

}  // namespace tolvane::hostkit
