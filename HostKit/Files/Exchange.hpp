#pragma once

#include <string>

namespace tolvane {

// One atomic exchange of two names (renameat2 with RENAME_EXCHANGE): both
// items always exist, each ends up at the other's place, or nothing changes.
struct Exchange final {
    Exchange() = delete;

    // 0 on success, else the errno. A file system or kernel without the
    // exchange (EINVAL, ENOSYS) is reported as ENOTSUP, so callers treat it as
    // "cannot be done here" rather than as a transient failure; there is no
    // non-atomic fallback, since a rename in two steps could leave neither
    // bundle in place after a crash.
    static int exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                          const std::string& toName) noexcept;
};

}  // namespace tolvane
