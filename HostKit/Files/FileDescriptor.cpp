/*
 * Closes a held descriptor once; -1 then marks the owner empty.
 */
#include "HostKit/Files/FileDescriptor.hpp"

#include <unistd.h>

namespace tolvane {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tolvane
