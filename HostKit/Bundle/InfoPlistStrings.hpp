#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace tolvane::hostkit {

// An Info.plist is untrusted input: anything larger than this is not read at
// all. Real ones are a few KiB. This is the cap of the recorder's own bundle
// and of its updates.
inline constexpr std::size_t maxInfoPlistBytes = 1'048'576;  // 1 MiB

// The cap of a game's Info.plist, wherever it is read: at the install, at
// each launch and when the running applications are listed, so a game that
// installs also launches and is found running.
inline constexpr std::size_t maxGameInfoPlistBytes = 4'194'304;  // 4 MiB

// The top-level string values (CFBundleIdentifier, CFBundleExecutable, ...)
// of the property list (XML or binary) at `<bundlePath>/Contents/Info.plist`.
// None when the file is missing, a link, not a regular file, larger than
// `maxBytes`, or not a property list whose root is a dictionary (see
// parseInfoPlistStrings).
std::optional<std::map<std::string, std::string>> readInfoPlistStrings(
    const std::string& bundlePath, std::size_t maxBytes = maxInfoPlistBytes);

// The same through an open descriptor of the bundle folder; neither
// "Contents" nor the Info.plist may be a link.
std::optional<std::map<std::string, std::string>> readInfoPlistStringsAt(
    int bundleFd, std::size_t maxBytes = maxInfoPlistBytes);

// The same for property-list bytes already read (XML or binary). None when
// they are not a property list whose root is a dictionary; when they nest
// arrays and dictionaries deeper than a real Info.plist ever does (a few
// hundred levels) or would make the parser build more nodes or bytes than one
// ever needs (a few hundred thousand nodes, 32 MiB; an object counted with
// all its bytes at each reference), which the parser could not take; or when
// they use XML beyond what a property list needs or that the parser reads
// otherwise than XML does (an internal document-type subset, markup inside a
// processing instruction, an unknown entity, a quoted value or comment that
// the two end in different places), where the depth could not be counted the
// way the parser reads it; or when the parser, which decodes the entity and
// character references of a string or key in time growing with the square of
// their number, would take long over them (more than 4 GiB of text moved,
// summed over the list; up to 1,000 references in every string and key of a
// list within the game's cap are always read); or when a dictionary gives a
// key twice, in either form, or an XML list's keys would take the parser long
// to file in its table of fixed size (keys chosen to share one chain: more
// than about 6 million steps, a second, summed over the list; 124,000 plain
// keys, the most the node cap allows, are always read).
std::optional<std::map<std::string, std::string>> parseInfoPlistStrings(const void* bytes,
                                                                        std::size_t size);

}  // namespace tolvane::hostkit
