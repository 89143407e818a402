#include "TolvaneVarirodeMac/App/QtApplication.hpp"

#include <cstdio>
#include <exception>
#include <locale>
#include <memory>
#include <variant>

#include "HostKit/Bundle/RunningBundle.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/LaunchOptions.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneVarirodeMac/App/ApplicationWindow.hpp"
#include "TolvaneVarirodeMac/App/WindowContent.hpp"
#include "TolvaneVarirodeMac/Effects/CaptureEffects.hpp"
#include "TolvaneVarirodeMac/Effects/GameDeliveryEffects.hpp"
#include "TolvaneVarirodeMac/Effects/GuideDownloadEffect.hpp"
#include "TolvaneVarirodeMac/Effects/SendEffect.hpp"
#include "TolvaneVarirodeMac/Flow/ThreadTaskRunner.hpp"
#include "TolvaneVarirodeMac/Host/HostWorkspace.hpp"
#include "TolvaneVarirodeMac/Host/PermissionService.hpp"
#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"
#include "TolvaneVarirodeMac/Rehearsal/DevLaunch.hpp"
#include "TolvaneVarirodeMac/Rehearsal/DevRunners.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "TolvaneVarirodeMac/Shell/ApplicationShell.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"

// Qt last: its "signals" keyword would otherwise rename identifiers in our headers.
#include <QApplication>
#include <QSocketNotifier>

namespace tolvane {

namespace {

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
    const std::optional<std::string> bundle{std::string(bundleId)};
    DevLaunch::Parsed parsed = DevLaunch::parse(argv, bundle);
    if (const auto* refusal = std::get_if<DevLaunch::Refusal>(&parsed)) {
        const std::string line = DevLaunch::refusalLine(*refusal);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 2;
    }
    const DevLaunch launch = std::get<DevLaunch>(std::move(parsed));

    int argc = 1;
    std::string program = argv.empty() ? std::string("TolvaneVarirodeMac") : argv.front();
    char* qtArgv[] = {program.data(), nullptr};
    QApplication app(argc, qtArgv);
    // Closing the only window is a quit request that the delegate may refuse; the window
    // decides, not Qt.
    QApplication::setQuitOnLastWindowClosed(false);

    // The window's title and the name the desktop shows beside the display held awake: the
    // running bundle's display name ("Tolvane Varirode", "Tolvane Varirode DEV"), not the
    // executable's file name, which every bundle shares.
    std::string displayName = hostkit::RunningBundle::string("CFBundleDisplayName");
    if (displayName.empty()) {
        displayName =
            (BuildMetadata::isDev(bundle) ? BuildMetadata::dev() : BuildMetadata::release())
                .displayName;
    }
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(displayName));

    const auto language = CompositionRoot::preferredLanguage();
    if (const auto running = hostkit::RunningBundle::path()) {
        Strings::install(
            Strings::load(*running / "Contents" / "Resources", language, userLocale()));
    }

    auto queue = std::make_shared<QtMainQueue>();
    std::function<void()> terminate;  // set once the shell exists
    auto permissions = std::make_shared<HostPermissionSystem>([&terminate] {
        if (terminate) terminate();
    });

    CompositionRoot::Host host;
    host.bundleId = bundle;
    host.clock = std::make_shared<SystemTimeSource>();
    host.queue = queue;
    host.tasks = std::make_shared<ThreadTaskRunner>();
    host.permissions = permissions;
    host.workspace = std::make_shared<HostWorkspace>(displayName);
    // The game's effects stay at hand: a quit releases the copy through them.
    const auto game = std::make_shared<GameDeliveryEffects>();
    ComposedShellEffects::Parts effects;
    effects.guide = std::make_shared<GuideDownloadEffect>();
    effects.game = game;
    effects.capture = std::make_shared<CaptureEffects>();
    effects.send = std::make_shared<SendEffect>();
    host.effects = std::make_shared<ComposedShellEffects>(std::move(effects));
    host.language = language;
    host.terminate = [&terminate] {
        if (terminate) terminate();
    };

    const LaunchOptions options = LaunchOptions::fromProcessArguments(argv);
    int status = 0;
    {
        ApplicationShell::Options shellOptions;
        shellOptions.refreshes = false;  // the window's root view refreshes
        shellOptions.releaseForQuit = [game](FlowModel& model, AppDelegate::ReleaseDone done) {
            game->releaseGameForQuit(model, std::move(done));
        };
        ApplicationShell shell(
            CompositionRoot::build(options, launch.overrides, argv, host),
            [&status](int code) {
                status = code;
                QCoreApplication::exit(code);
            },
            std::move(shellOptions));
        terminate = [&shell] { shell.requestQuit(); };

        ApplicationWindow window(makeWindowContent(shell.model()), [&shell] {
            return shell.requestTerminate() == AppDelegate::Reply::terminateNow;
        });

        std::unique_ptr<QSocketNotifier> notifier;
        if (termination != nullptr) {
            notifier =
                std::make_unique<QSocketNotifier>(termination->descriptor(), QSocketNotifier::Read);
            // Every signal is one more quit request: a second one while the recording
            // finalises is refused like any other.
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [termination, &shell] {
                while (termination->take()) shell.requestQuit();
            });
        }

        DevRunners::Host runnerHost;
        runnerHost.model = &shell.model();
        runnerHost.exit = [&shell](int code) { shell.exit(code); };
        runnerHost.quit = [&shell](int code) {
            shell.setExitStatus(code);
            shell.requestQuit();
        };
        DevRunners::installed().start(launch, std::move(runnerHost));

        window.setWindowTitle(QString::fromStdString(displayName));
        window.show();
        // A signal that came before the loop ran is still pending and is read at once.
        app.exec();
        terminate = nullptr;
        if (const auto& directory = shell.model().guideDirectory()) {
            // This process's guide files go with it.
            GuideFetcher(DownloadUrlPolicy(), *directory).removeAll();
        }
    }
    return status;
}

}  // namespace tolvane
