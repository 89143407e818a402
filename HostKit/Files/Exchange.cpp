/*
 * Turns the outcome of PosixFiles::exchangeAt into an error number: true becomes 0, false becomes
 * ENOTSUP, and a std::system_error gives up its code.
 */
#include "HostKit/Files/Exchange.hpp"

#include <cerrno>
#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane {

int Exchange::exchangeAt(int fromDirFd, const std::string& fromName, int toDirFd,
                         const std::string& toName) noexcept {
    try {
        return PosixFiles::exchangeAt(fromDirFd, fromName, toDirFd, toName) ? 0 : ENOTSUP;
    } catch (const std::system_error& failure) {
        return failure.code().value();
    }
}

}  // namespace tolvane
