#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tolvane::test {

// A binary property list whose root dictionary holds `strings` and, under
// the key "Nested", `levels` arrays each inside the one before. Written byte
// by byte: libplist's own writer cannot take such a depth.
std::string deepBinaryPropertyList(std::size_t levels,
                                   const std::map<std::string, std::string>& strings = {});

// The same as XML text.
std::string deepXMLPropertyList(std::size_t levels,
                                const std::map<std::string, std::string>& strings = {});

}  // namespace tolvane::test
