#pragma once

#include <string>
#include <string_view>

// Unicode facts that archive entry names are checked against. Kept here so
// that only this area sees ICU.
namespace tolvane::hostkit {

// Whether the scalar's general category is control (Cc), format (Cf), line
// separator (Zl) or paragraph separator (Zp): characters that make a name
// look different from what it is.
bool isControlOrFormatScalar(char32_t scalar);

// The text's canonical decomposition (NFD), then lower-cased with the
// default, locale-independent case mapping. Two names with equal keys name
// the same item on a case-insensitive, normalization-insensitive file system.
// `utf8` must be well-formed UTF-8.
std::string foldedNameKey(std::string_view utf8);

}  // namespace tolvane::hostkit
