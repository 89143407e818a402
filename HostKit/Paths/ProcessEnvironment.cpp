/*
 * Reads through getenv and copies the value, so the result doesn't depend on later environment
 * changes.
 */
#include "HostKit/Paths/ProcessEnvironment.hpp"

#include <stdlib.h>

namespace tolvane::hostkit {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace tolvane::hostkit
