/*
 * Turns one window listing into the candidates for the game picker. The entry point fetches the
 * listing and hands it on with this process's ID and its own bundle identifiers; the windows are
 * then reduced to one entry per application, and GameCandidates::filter makes the final choice. No
 * state is kept between calls.
 */
#include "TolvaneVarirodeMac/Host/GameLister.hpp"

#include <algorithm>
#include <exception>

#include "HostKit/Workspace/ProcessProbe.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

std::vector<GameCandidate> GameLister::running() {
    hostkit::ShareableContent content;
    try {
        content = hostkit::shareableContent(true);
    } catch (const std::exception&) {
        return {};
    }
    return from(content, ProcessProbe::currentID(), ownBundleIds());
}

std::vector<GameCandidate> GameLister::from(const hostkit::ShareableContent& content,
                                            std::int32_t ownProcessID,
                                            const std::set<std::string>& ownBundleIds) {
    std::vector<RunningAppCandidate> apps;
    std::set<std::int32_t> taken;
    for (const hostkit::ShareableWindow& window : content.windows) {
        if (window.layer != 0) continue;
        if (window.frame.width < minimumSide || window.frame.height < minimumSide) continue;
        const auto owner =
            std::find_if(content.applications.begin(), content.applications.end(),
                         [&](const hostkit::ShareableApplication& app) {
                             // A window with process ID 0 gets no owner, even if a listed
                             // application has ID 0 too.
                             return app.processID == window.processID && window.processID != 0;
                         });
        if (owner == content.applications.end()) continue;
        // Comes after the size test: if process 42 has a 60 x 400 window before an 800 x 600 one,
        // the first is skipped and the second takes the entry.
        if (!taken.insert(owner->processID).second) continue;
        apps.push_back(RunningAppCandidate{owner->processID, owner->bundleIdentifier,
                                           owner->applicationName, true});
    }
    return GameCandidates::filter(apps, ownProcessID, ownBundleIds);
}

std::set<std::string> GameLister::ownBundleIds() {
    std::set<std::string> ids{std::string(BuildMetadata::releaseBundleId),
                              std::string(BuildMetadata::devBundleId)};
    if (const auto self = hostkit::runningApplication(ProcessProbe::currentID())) {
        if (self->bundleIdentifier && !self->bundleIdentifier->empty())
            ids.insert(*self->bundleIdentifier);
    }
    return ids;
}

}  // namespace tolvane
