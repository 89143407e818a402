/*
 * Assembles the flow model at launch from the host's parts, the arguments and the bundle's
 * identity. `build` first fills one `Services` value, choosing the platform by the endpoint, then
 * moves it into the model, and finally wires up what needs a living model: progress, feedback and
 * cleanup of leftovers. A failure to set up the real platform or the guide folder does not stop
 * the launch; the model then runs without that part. Callbacks hold the model weakly, so they do
 * nothing once it is gone.
 */
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "HostKit/Bundle/RunningBundle.hpp"
#include "HostKit/Paths/ProcessEnvironment.hpp"
#include "HostKit/Paths/StandardPaths.hpp"
#include "HostKit/Paths/SystemVersion.hpp"
#include "HostKit/Text/PreferredLanguage.hpp"
#include "HostKit/Workspace/ProcessProbe.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/InstallIdentity.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowSelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Host/GameLister.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateSeam.hpp"

namespace tolvane {

std::optional<std::string> CompositionRoot::preferredLanguage() {
    return hostkit::preferredLanguage();
}

std::unique_ptr<FlowModel> CompositionRoot::build(const LaunchOptions& options,
                                                  DevOverrides overrides,
                                                  const std::vector<std::string>& arguments,
                                                  Host host) {
    FlowModel::Services s;
    const std::optional<std::string>& bundleId = host.bundleId;
    s.isDev = SelfTestPolicy::isEnabled(bundleId);
    // No DEV override ever takes effect in a release build.
    if (!s.isDev) overrides = DevOverrides();
    s.endpoint = MacEndpoint::resolve(arguments, bundleId);

    const MacPaths paths(bundleId, host.applicationSupport);
    const bool talks = s.endpoint.talksToPlatform();
    std::filesystem::path sessions = paths.sessions();
    // The override counts only while the endpoint does not talk to a platform; otherwise
    // recordings stay in the standard folder.
    if (!talks && overrides.sessionsRoot) sessions = *overrides.sessionsRoot;
    // Must be filled before the next statement, which builds the clip store on it.
    s.store.emplace(sessions);
    s.clips = std::make_shared<MacClipStore>(
        *s.store, std::make_shared<SystemTimeSource>(),
        bundleId ? std::optional<std::string_view>(*bundleId) : std::nullopt);
    s.devDelivery = DevDeliveryOptions::parse(arguments, s.endpoint, bundleId);

    // The version of the bundle that runs, not one compiled into the executable: a bundle built
    // as another version tells the platform that version. The platform configuration and each
    // new recording's manifest take it through the same check.
    const std::string bundleVersion =
        host.appVersion ? *host.appVersion
                        : hostkit::RunningBundle::string("CFBundleShortVersionString");
    // A bundle version that fails the check is replaced by the compiled-in one for the manifests,
    // while the configuration below is given the raw string.
    s.appVersion = MacPlatformConfiguration::validAppVersion(bundleVersion)
                       .value_or(std::string(BuildMetadata::version));

    std::shared_ptr<MacVarirodePlatform> real;
    if (std::holds_alternative<MacEndpoint::StandIn>(s.endpoint.kind)) {
        // `make` may decline, which leaves the platform unset for the fallback further down.
        if (auto standIn = DevStandInPlatform::make(bundleId, overrides)) {
            s.platform = std::make_shared<DevStandInPlatform>(std::move(*standIn));
        }
    } else if (talks) {
        // The install identity, the configuration and the platform succeed or fail together: an
        // exception in one of them leaves `real` null, and so no game delivery, progress handler
        // or feedback wiring either.
        try {
            const std::string installId = InstallIdentity::loadOrCreate(paths.installIdFile());
            const MacPlatformConfiguration configuration(
                s.endpoint, installId, bundleVersion, SystemVersion::majorVersion(),
                host.language.value_or("en"), s.devDelivery.storagePort, s.devDelivery.testMode,
                paths.feedback());
            real = MacVarirodePlatform::make(configuration, s.clips, bundleId);
        } catch (const std::exception&) {
            real = nullptr;
        }
        if (real) {
            s.platform = real;
            auto store = std::make_shared<GameStore>(host.applicationSupport,
                                                     bundleId.value_or(std::string()));
            auto installer = std::make_shared<MacGameInstaller>(
                bundleId, store, std::make_shared<LaunchServicesLauncher>());
            // Installer and platform are shared with the delivery, so both live as long as it
            // does.
            s.delivery = std::make_shared<GameDelivery>(installer, real);
        }
    }
    if (!s.platform) s.platform = std::make_shared<UnavailablePlatform>();

    s.clock = host.clock;
    s.applicationSupport = host.applicationSupport;
    s.listGames = host.listGames;
    if (!s.listGames) s.listGames = [] { return GameLister::running(); };
    s.relaunched = options.relaunched;
    s.queue = host.queue;
    s.tasks = host.tasks;
    s.permissions = host.permissions;
    s.workspace = host.workspace;
    s.effects = host.effects;

    // The recording, flow and platform-flow runners rehearse against a fixed version: the DEV
    // update options stay off for them (the UI preview keeps them).
    const bool platformRehearsal =
        s.isDev && std::find(arguments.begin(), arguments.end(),
                             PlatformFlowSelfTestOptions::flag) != arguments.end();
    // One matching runner is enough to turn updates off. The result is passed on as a flag, so an
    // updater is built in either case.
    const bool updatesEnabled = !SelfTestOptions::gated(arguments, bundleId) &&
                                !FlowSelfTestOptions::gated(arguments, bundleId) &&
                                !platformRehearsal;
    std::function<void()> terminate = host.terminate;
    // Gives the updater something callable when the host has no way to end the process. A host
    // with its own `updateParts` is not handed this callback.
    if (!terminate) terminate = [] {};
    RecorderUpdateModel::Parts updateParts =
        host.updateParts ? host.updateParts(arguments, updatesEnabled)
                         : RecorderUpdateModel::production(arguments, updatesEnabled,
                                                           bundleId.value_or(std::string()),
                                                           host.queue, std::move(terminate));
    s.updater =
        std::make_shared<RecorderUpdateSeam>(RecorderUpdateModel::make(std::move(updateParts)));
    // Taken now because `s` is moved into the model below and its members can't be relied on
    // afterwards.
    const std::weak_ptr<UpdateSeam> updater = s.updater;

    // The same id names this process's guide folder and is handed to the sweep below.
    const pid_t ownPid = ProcessProbe::currentID();
    std::optional<std::filesystem::path> temporaryRoot = host.temporaryRoot;
    try {
        // A root given by the host wins; the system's is looked up only without one.
        if (!temporaryRoot) temporaryRoot = StandardPaths::temporaryRoot();
        s.guideDirectory = GuideFetcher::instanceDirectory(ownPid, *temporaryRoot);
    } catch (const std::exception&) {
        // No safe temporary root: no guide can be kept, and none is swept.
        temporaryRoot.reset();
    }

    // Read while `s` still holds the permissions, which the host must have supplied.
    const PermissionSnapshot snapshot = s.permissions->read();
    // Three seconds unless overridden; in a release build the overrides were reset above, so it is
    // three there.
    const std::int64_t countdown = overrides.countdownSeconds.value_or(3);
    auto model = std::make_unique<FlowModel>(std::move(s), snapshot, countdown);
    model->setUpdater(updater);

    // Recordings an earlier run left behind, only against a real platform.
    if (talks && real) {
        // The requested deletions are retried before the candidates are listed, and a false result
        // is what raises the failure mark.
        model->setMediaCleanupFailed(!model->clips()->retryRequested());
        if (!model->offeredDiscardThisLaunch) {
            auto candidates = model->clips()->discardCandidates();
            // An empty list leaves the once-per-launch mark unset, so nothing counts as offered.
            if (!candidates.empty()) {
                model->offeredDiscardThisLaunch = true;
                model->setDiscardOffer(std::move(candidates));
            }
        }
    }

    if (real) {
        // The platform is held by the model and keeps these handlers, so a strong pointer here
        // would tie the two together.
        std::weak_ptr<FlowModel*> weak = model->lifetime();
        std::shared_ptr<MainQueue> queue = host.queue;
        // Progress may arrive on any thread; it reaches the flow on the main queue.
        real->setProgressHandler([weak, queue](const SendProgress& progress) {
            queue->post([weak, progress] {
                if (const auto self = weak.lock())
                    (*self)->send(flow_event::SendProgress{progress});
            });
        });
        model->feedback().platform = FeedbackPlatform::of(real);
        // Unlike progress, a report is sent to the flow directly, on the thread that calls it.
        model->feedback().report = [weak](const FlowEvent& event) {
            if (const auto self = weak.lock()) (*self)->send(event);
        };
    }

    // Skipped when no root was found, as the reset above leaves nothing to search.
    if (temporaryRoot) {
        GuideFetcher::sweepDeadInstances(*temporaryRoot, ownPid);
    }
    if (const auto& directory = model->guideDirectory()) {
        // Without a real platform a default policy will do, because this fetcher only removes
        // files.
        const GuideFetcher fetcher(real ? real->guideDownloadPolicy() : DownloadUrlPolicy(),
                                   *directory);
        fetcher.removeAll();
    }
    if (const auto delivery = model->delivery()) {
        // Game copies left by dead processes; the result does not matter.
        model->tasks().start([delivery](std::stop_token) {
            try {
                (void)delivery->sweepStale();
            } catch (const std::exception&) {
            }
        });
    }
    return model;
}

}  // namespace tolvane
