#pragma once

#include <filesystem>

namespace tolvane::test {

// Leaves a unix socket file at `path` (its socket closed), however long the path is. A
// socket's address holds 107 bytes of path (sun_path), which a test's folder below a long
// TMPDIR soon passes: the socket is bound through "/proc/self/fd/<n>/<name>", where <n> is
// an fd of the folder, a path of a few bytes to the same place. Throws std::system_error
// when the socket cannot be made, std::invalid_argument when the file's own name is too long.
void makeSocketFile(const std::filesystem::path& path);

}  // namespace tolvane::test
