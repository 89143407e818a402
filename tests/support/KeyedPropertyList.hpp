#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tolvane::test {

// A property list whose root dictionary holds `strings` and then each of
// `keys` with the value true, in the order given, a key given twice as often
// as it comes; with `nested`, `keys` go in a dictionary of their own under the
// key "Nested". Written by hand, as XML or in the binary form: no writer puts
// a key twice in a dictionary.
std::string keyedPropertyList(const std::map<std::string, std::string>& strings,
                              const std::vector<std::string>& keys, bool nested, bool binary);

// `count` distinct keys of `prefix` and a few letters that libplist files
// under one chain of its dictionaries' table: their djb2 hashes, over bytes
// taken as signed chars, share their low 12 bits. The prefix may be any
// UTF-8.
std::vector<std::string> collidingKeys(std::size_t count, const std::string& prefix = "k");

// "Key000000", "Key000001", ...: keys as a generator would number them.
std::vector<std::string> plainKeys(std::size_t count);

// `keys` and then the last of them `times` more.
std::vector<std::string> withLastRepeated(std::vector<std::string> keys, std::size_t times);

}  // namespace tolvane::test
