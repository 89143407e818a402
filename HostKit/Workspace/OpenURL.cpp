#include "HostKit/Workspace/OpenURL.hpp"

#include <system_error>

#include "HostKit/Workspace/DetachedProcess.hpp"

namespace tolvane {

bool openURL(const std::string& link) {
    // A link starting with "-" would read as an option of the opener.
    if (link.empty() || link.front() == '-') return false;
    // xdg-open returns once the handler has been started; it is not waited for here, which
    // would hold the caller (the main thread) for as long as the desktop takes.
    try {
        (void)hostkit::DetachedProcess::start("xdg-open", {link}, {.searchPath = true});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tolvane
