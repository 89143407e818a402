#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"

// The game copies' view of HostKit/Files: every place where a path could be attacked (game
// copies, the clip store) works relative to an open folder descriptor, one checked name at a
// time, never following a symbolic link, and a failure arrives as a GameError.
namespace tolvane::GameFiles {

// Maps an errno value to a GameError (not thrown): names that mean "the path
// is not what it must be" become unsafePath, a full disk or quota becomes
// diskSpace, anything else the caller's fallback code.
GameError error(int errnoValue, GameErrorCode fallback);
// The same for a file operation's std::system_error; one of another category takes the fallback.
GameError error(const std::system_error& failure, GameErrorCode fallback);

// Runs `operation`, turning a std::system_error it throws into the mapped GameError.
template <typename Operation>
decltype(auto) mappingErrors(GameErrorCode fallback, Operation&& operation) {
    try {
        return operation();
    } catch (const std::system_error& failure) {
        throw error(failure, fallback);
    }
}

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
FileDescriptor openDirectory(int parentFD, std::string_view name, bool create);

// Writes every byte, repeating short and interrupted writes.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tolvane::GameFiles
