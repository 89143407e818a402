#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvane::test {

// The stand-in desktop services (tests/fakes/FakeSessionService.cpp), for one test: started
// with the names in `services` ("screensaver", "filemanager", "powermanagement" on the session
// bus, "login1" on the system bus; ":silent" after a name for one that never answers its
// Inhibit calls) and `environment` over this process's (the system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names), ready once it owns them, stopped and reaped with this object.
// Needs the session bus of scripts/rig.sh.
class FakeSessionService final {
public:
    using Call = std::vector<std::string>;  // method name, then the logged fields

    FakeSessionService(const std::filesystem::path& log, const std::vector<std::string>& services,
                       const std::map<std::string, std::string>& environment = {});
    ~FakeSessionService();
    FakeSessionService(const FakeSessionService&) = delete;
    FakeSessionService& operator=(const FakeSessionService&) = delete;

    // Waits up to 60 s for the service to own its names.
    bool ready() const;
    // Every call logged so far whose method is `method`, in order.
    std::vector<Call> calls(const std::string& method) const;
    // Waits up to `limit` until at least `count` calls of `method` are logged.
    bool waitForCalls(const std::string& method, std::size_t count,
                      std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    std::filesystem::path log_;
    pid_t pid_ = 0;
    mutable bool ended_ = false;
};

// Writes an executable "xdg-open" into `folder` that appends one line per call to `log`, each
// argument in brackets ("[first][second]"), and puts `folder` first on this process's PATH for the
// rest of the test process.
void installFakeOpener(const std::filesystem::path& folder, const std::filesystem::path& log);

}  // namespace tolvane::test
