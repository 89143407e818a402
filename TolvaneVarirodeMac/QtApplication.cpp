/*
 * Runs the application from launch to exit status on one Qt event loop. The strings and host
 * services are set up first, the composition root turns them into the shell, and the shell's start
 * is posted so that it runs inside the loop. Quit requests from the services and from termination
 * signals meet in the shell's requestQuit; the shell's exit callback then stores the status and
 * ends the loop. The closures hold locals by reference, so declaration order matters here.
 */
#include "TolvaneVarirodeMac/QtApplication.hpp"

#include <exception>
#include <locale>
#include <memory>

#include "TolvaneCore/SystemTimeSource.hpp"
#include "TolvaneMacCore/DevOverrides.hpp"
#include "TolvaneMacCore/LaunchOptions.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneVarirodeMac/ApplicationShell.hpp"
#include "TolvaneVarirodeMac/CompositionRoot.hpp"
#include "TolvaneVarirodeMac/HostWorkspace.hpp"
#include "TolvaneVarirodeMac/PermissionService.hpp"
#include "TolvaneVarirodeMac/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/Strings.hpp"
#include "TolvaneVarirodeMac/ThreadTaskRunner.hpp"

// Qt last: its "signals" keyword would otherwise rename identifiers in our headers.
#include <QCoreApplication>
#include <QSocketNotifier>

namespace tolvane {

namespace {

// The empty name asks for the locale of the user's environment. The constructor throws when the
// environment names a locale the system lacks, and the classic "C" locale then keeps the start
// going.
std::locale userLocale() {
    try {
        return std::locale("");
    } catch (const std::exception&) {
        return std::locale::classic();
    }
}

}  // namespace

int QtApplication::run(const std::vector<std::string>& argv, std::string_view bundleId,
                       hostkit::TerminationSignals* termination) {
    // Qt is given the program name alone, so the application's own options never reach its parser.
    // It keeps references to argc and the array, so both must outlive `app`.
    int argc = 1;
    std::string program = argv.empty() ? std::string("TolvaneVarirodeMac") : argv.front();
    char* qtArgv[] = {program.data(), nullptr};
    QCoreApplication app(argc, qtArgv);

    const auto language = CompositionRoot::preferredLanguage();
    if (const auto bundle = PermissionService::runningBundle()) {
        Strings::install(Strings::load(*bundle / "Contents" / "Resources", language, userLocale()));
    }

    auto queue = std::make_shared<QtMainQueue>();
    std::weak_ptr<ApplicationShell*> shellSlot;
    std::function<void()> terminate;  // set once the shell exists
    auto permissions = std::make_shared<HostPermissionSystem>([&terminate] {
        if (terminate) terminate();
    });

    CompositionRoot::Host host;
    host.bundleId = std::string(bundleId);
    host.clock = std::make_shared<SystemTimeSource>();
    host.queue = queue;
    host.tasks = std::make_shared<ThreadTaskRunner>();
    host.permissions = permissions;
    host.workspace = std::make_shared<HostWorkspace>();
    host.effects = std::make_shared<UnwiredShellEffects>();
    host.language = language;
    host.terminate = [&terminate] {
        if (terminate) terminate();
    };

    const LaunchOptions options = LaunchOptions::fromProcessArguments(argv);
    const DevOverrides overrides = DevOverrides::gated(argv, bundleId);
    int status = 0;
    {
        ApplicationShell shell(CompositionRoot::build(options, overrides, argv, host),
                               [&status](int code) {
                                   status = code;
                                   QCoreApplication::exit(code);
                               });
        // Until this assignment a terminate request from the services does nothing, because both
        // closures test the empty function first.
        terminate = [&shell] { shell.requestQuit(); };

        std::unique_ptr<QSocketNotifier> notifier;
        if (termination != nullptr) {
            notifier =
                std::make_unique<QSocketNotifier>(termination->descriptor(), QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [termination, &shell] {
                while (termination->take()) shell.requestQuit();
            });
        }
        queue->post([&shell] { shell.start(); });
        // A signal that came before the loop ran is still pending and is read at once.
        app.exec();
        // The shell dies at the end of this block while the services may still hold their
        // closures; clearing the function keeps a late request from reaching a destroyed shell.
        terminate = nullptr;
        if (const auto& directory = shell.model().guideDirectory()) {
            // This process's guide files go with it.
            GuideFetcher(DownloadUrlPolicy(), *directory).removeAll();
        }
    }
    return status;
}

}  // namespace tolvane
