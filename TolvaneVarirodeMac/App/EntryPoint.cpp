/*
 * Chooses what this process does by trying the modes in a fixed order: permission status, platform
 * self-test, update self-test, then the application. The first mode that was asked for supplies
 * the exit status and the later ones do not run. The permission status is answered before the
 * signal reader is created, so it needs none.
 */
#include "TolvaneVarirodeMac/App/EntryPoint.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "HostKit/Files/AtomicFile.hpp"
#include "TolvaneMacCore/Base/LaunchOptions.hpp"
#include "TolvaneVarirodeMac/App/QtApplication.hpp"
#include "TolvaneVarirodeMac/Host/PermissionService.hpp"
#include "TolvaneVarirodeMac/Rehearsal/PlatformSelfTestCommand.hpp"
#include "TolvaneVarirodeMac/Rehearsal/UpdateSelfTestCommand.hpp"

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
    // SIGTERM and SIGINT were blocked by `main`; both paths below read them.
    std::unique_ptr<hostkit::TerminationSignals> signals;
    try {
        signals = std::make_unique<hostkit::TerminationSignals>();
    } catch (const std::exception&) {
        // Startup goes on without the signal reader; the platform self-test and the application
        // then receive a null pointer.
        signals = nullptr;
    }
    // An empty result means the command was not requested. A present status of 0 still ends the
    // process here instead of starting the application.
    if (const auto status =
            PlatformSelfTestCommand::runIfRequested(argv, bundleId, signals.get())) {
        return *status;
    }
    if (const auto status = UpdateSelfTestCommand::runIfRequested(argv, bundleId)) return *status;
    return QtApplication::run(argv, bundleId, signals.get());
}

}  // namespace tolvane
