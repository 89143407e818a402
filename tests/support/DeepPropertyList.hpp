#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tolvane::test {

// A binary property list whose root dictionary holds `strings` and, under
// the key "Nested", `levels` arrays each inside the one before. Written byte
// by byte: libplist's own writer cannot take such a depth.
std::string deepBinaryPropertyList(std::size_t levels,
                                   const std::map<std::string, std::string>& strings = {});

// The same as XML text.
std::string deepXMLPropertyList(std::size_t levels,
                                const std::map<std::string, std::string>& strings = {});

// The same XML behind a document type whose internal subset holds an
// apostrophe, and a comment after the list holding another: a reader that
// takes apostrophes for quotes sees one document type running to the end of
// the file, while libplist ends the subset at its "]>" and reads every level.
std::string deepXMLPropertyListBehindASubset(
    std::size_t levels, const std::map<std::string, std::string>& strings = {});

// A binary property list whose root dictionary holds `strings` and, under
// the key "Shared", a container holding the one below it twice, `doublings`
// times over (the last one empty): each object is written once, but a reader
// that builds a node at every reference builds about 2^(doublings + 1).
// `dictionaries` uses dictionaries (keys "a" and "b") where it otherwise
// uses arrays.
std::string sharedBinaryPropertyList(std::size_t doublings,
                                     const std::map<std::string, std::string>& strings = {},
                                     bool dictionaries = false);

// What the one leaf of sharedLeafBinaryPropertyList is.
enum class SharedLeaf { ascii, data, utf16 };

// A binary property list whose root dictionary holds `strings` and, under
// the key "Shared", an array referencing one leaf `references` times: an
// ASCII string of `bytes` letters, a data object of `bytes` bytes, or a
// UTF-16 string of `bytes / 2` units of U+20AC (3 bytes each in UTF-8). The
// leaf is written once; a reader that copies it at every reference builds
// about `references` times its size.
std::string sharedLeafBinaryPropertyList(SharedLeaf leaf, std::size_t bytes, std::size_t references,
                                         const std::map<std::string, std::string>& strings = {});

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
