#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneMacPlatform/Game/GameError.hpp"

// Descriptor-relative file operations for every place where a path could be
// attacked (game copies, the clip store, the self-update): everything happens
// relative to an open folder descriptor, one checked name at a time, and no
// symbolic link is ever followed. Descriptors are plain ints owned by the
// caller; an operation that opens one hands it back for the caller to close.
namespace tolvane::Posix {

// Maps an errno value to a GameError (not thrown): names that mean "the path
// is not what it must be" become unsafePath, a full disk or quota becomes
// diskSpace, anything else the caller's fallback code.
GameError error(int errnoValue, GameErrorCode fallback);

// Throws unsafePath unless `name` is a single usable path component: not
// empty, not "." or "..", no "/" and no NUL byte.
void requireComponent(std::string_view name);

// The names in the folder behind `directoryFD` (without "." and ".."), in the
// order the system returns them. The caller's descriptor stays open.
std::vector<std::string> list(int directoryFD);

// Size of the regular file behind `fd`; anything else is refused.
std::uint64_t fileSize(int fd);

// Exactly `count` bytes from `offset`, read with positional reads so the
// descriptor's own offset never moves (safe for concurrent readers).
std::vector<std::uint8_t> readExactly(int fd, std::uint64_t offset, std::size_t count);

// Opens the child folder `name` of `parentFD` without following a link,
// creating it with mode 0700 first when `create` is set.
int openDirectory(int parentFD, std::string_view name, bool create);

// Writes all `count` bytes, repeating short and interrupted writes.
void writeAll(int fd, const std::uint8_t* bytes, std::ptrdiff_t count);

}  // namespace tolvane::Posix
