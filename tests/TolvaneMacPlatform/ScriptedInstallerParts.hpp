#pragma once

#include <memory>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

namespace tolvane::test {

// Installer parts whose downloads go to a scripted session: the production
// URL policy and a 60 s stall limit on the wall clock, as shipped. Free
// space and the sleeper stay the caller's to fill.
inline MacGameInstaller::Parts scriptedInstallerParts(std::shared_ptr<GameStore> store,
                                                      std::shared_ptr<HttpSession> session,
                                                      std::shared_ptr<GameLaunching> launcher) {
    MacGameInstaller::Parts parts;
    parts.store = std::move(store);
    parts.policy = DownloadUrlPolicy::production();
    parts.downloader = std::make_shared<MacGameDownloader>(
        parts.policy, 60, VerifiedDownload::wallClockMs, std::move(session));
    parts.launcher = std::move(launcher);
    return parts;
}

}  // namespace tolvane::test
