#pragma once

#include <string>
#include <string_view>

// Small text rules shared by the endpoint and link checks.
namespace tolvane::host_rules {

// 1 to 253 bytes, each a lower-case ASCII letter, digit, "-" or ".". Labels, dots and hyphen
// positions are not checked further.
bool isValidHostName(std::string_view lowerCaseHost);

// The text without leading and trailing Unicode white space and line breaks (UTF-8).
std::string_view trimmedWhitespace(std::string_view text);

}  // namespace tolvane::host_rules
