#pragma once

#include <chrono>
#include <memory>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneMacPlatform/Game/GuideFetcher.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// Downloads the session's orientation video for one viewing of the guide screen: the verified
// transfer runs on the task runner, progress reaches `guideProgress`, an expired address is
// refreshed through the flow once, and the verified file is promoted and published as
// `guideFile` before the flow hears `guideDownloaded`. Only the viewing the flow still waits for
// is answered; a file nobody waits for is deleted. Main thread only.
class GuideDownloadEffect final : public UnwiredShellEffects {
public:
    struct Options {
        // Seconds without a received byte after which the transfer counts as stalled.
        double stallTimeoutSeconds = GuideFetcher::stallTimeoutSeconds;
        // The transfer's session; none: the verified download's own anonymous one.
        std::shared_ptr<HttpSession> session;
    };

    // How often a refresh of an expired address looks whether the flow's session refresh ended.
    static constexpr std::chrono::milliseconds refreshPoll{100};

    GuideDownloadEffect() = default;
    explicit GuideDownloadEffect(Options options) : options_(std::move(options)) {}

    // Cancels the download before, if any, and starts this one.
    void downloadGuide(FlowModel& model, const GuideAttempt& attempt) override;
    // Cancels the running download, if any; it sends nothing more.
    void cancelGuideDownload(FlowModel& model) override;

    struct Download;

private:
    Options options_;
    std::shared_ptr<Download> current_;
};

}  // namespace tolvane
