/*
 * Binds a unix socket through a short /proc/self/fd alias of its folder, then closes both
 * descriptors and leaves the socket's file behind.
 */
#include "tests/support/SocketFile.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tolvane::test {

void makeSocketFile(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) throw std::system_error(errno, std::generic_category(), folder.string());
    const std::string shortPath =
        "/proc/self/fd/" + std::to_string(folderFd) + "/" + path.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero. With folder fd 5 the prefix takes 16 bytes,
    // which leaves 91 of the 107 for the name.
    if (shortPath.size() >= sizeof address.sun_path) {
        ::close(folderFd);
        throw std::invalid_argument("socket name too long: " + path.filename().string());
    }
    std::memcpy(address.sun_path, shortPath.c_str(), shortPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The errno is saved here because the close() calls below may overwrite it; both descriptors
    // are closed before anything is thrown.
    const int error = fd < 0 ? errno
                      : ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                          ? errno
                          : 0;
    // Closing does not remove the file that bind() made; that takes an unlink.
    if (fd >= 0) ::close(fd);
    ::close(folderFd);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "bind " + path.string());
}

}  // namespace tolvane::test
