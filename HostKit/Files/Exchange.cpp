#include "HostKit/Files/Exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace tolvane {

int Exchange::exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                         const std::string& toName) noexcept {
    if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_EXCHANGE) == 0) {
        return 0;
    }
    const int error = errno;
    return error == EINVAL || error == ENOSYS ? ENOTSUP : error;
}

}  // namespace tolvane
