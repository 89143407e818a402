#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneMacCore/Base/LaunchOptions.hpp"
#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

namespace tolvane {

// Builds the application's object graph once: endpoint, sessions folder, recording and clip
// stores, platform client and game delivery, the flow in its first stage, the ticker, the
// progress and feedback wiring, the update model, and the sweeps of what earlier processes left
// behind. Never fails: a platform client that cannot be built leaves the unavailable one in place.
struct CompositionRoot final {
    CompositionRoot() = delete;

    // What the process supplies besides its arguments.
    struct Host {
        std::optional<std::string> bundleId;
        std::shared_ptr<const TimeSource> clock;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<TaskRunner> tasks;
        std::shared_ptr<PermissionSystem> permissions;
        std::shared_ptr<AppWorkspace> workspace;
        std::shared_ptr<ShellEffects> effects;
        // The game picker's window query; none: the desktop's windows.
        std::function<std::vector<GameCandidate>()> listGames;
        // Application Support and the temporary root; none: the user's own.
        std::optional<std::filesystem::path> applicationSupport;
        std::optional<std::filesystem::path> temporaryRoot;
        // The application's version as its bundle states it; none: the running bundle's
        // "CFBundleShortVersionString" (empty without one).
        std::optional<std::string> appVersion;
        // The first of the user's preferred languages; none: "en".
        std::optional<std::string> language;
        // Asks the application to quit once a new version has taken over.
        std::function<void()> terminate;
        // The update model's parts for the process arguments and whether the DEV update options
        // count; none: the production parts.
        std::function<RecorderUpdateModel::Parts(const std::vector<std::string>&, bool)>
            updateParts;
    };

    // `arguments` is the whole process argument list; `overrides` the DEV overrides already
    // merged by the application (emptied here for any build but the DEV one).
    static std::unique_ptr<FlowModel> build(const LaunchOptions& options, DevOverrides overrides,
                                            const std::vector<std::string>& arguments, Host host);

    // The first preferred language of the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
    // as its language part ("pt" of "pt_BR.UTF-8"); none for the C locale or when unset.
    static std::optional<std::string> preferredLanguage();
};

}  // namespace tolvane
