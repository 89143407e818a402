#include "TolvaneVarirodeMac/EntryPoint.hpp"

#include <cstdio>
#include <exception>

#include "HostKit/Files/AtomicFile.hpp"
#include "TolvaneMacCore/LaunchOptions.hpp"
#include "TolvaneVarirodeMac/PermissionService.hpp"
#include "TolvaneVarirodeMac/PlatformSelfTestCommand.hpp"
#include "TolvaneVarirodeMac/UpdateSelfTestCommand.hpp"

namespace tolvane {

void EntryPoint::printPermissionStatus(const std::vector<std::string>& argv,
                                       std::string_view bundleId) {
    const LaunchOptions options = LaunchOptions::fromProcessArguments(argv);
    const std::string line = PermissionService::statusReport(bundleId).jsonLine() + "\n";
    if (!options.outputPath) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    try {
        AtomicFile::write(*options.outputPath, line);
    } catch (const std::exception&) {
        // An unwritable path produces no message; the exit status stays 0.
    }
}

int EntryPoint::run(const std::vector<std::string>& argv, std::string_view bundleId) {
    const LaunchOptions options = LaunchOptions::fromProcessArguments(argv);
    if (options.permissionsStatus) {
        printPermissionStatus(argv, bundleId);
        return 0;
    }
    // Ends the process itself when the DEV build is asked for the self-test.
    PlatformSelfTestCommand::runIfRequested(argv, bundleId);
    if (const auto status = UpdateSelfTestCommand::runIfRequested(argv, bundleId)) return *status;
    // The application object comes with the application shell; until then a
    // plain start has nothing to show and ends at once.
    return 0;
}

}  // namespace tolvane
