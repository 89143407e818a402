#pragma once

// Here: the archive downloaded over libcurl (HostKit/Net).

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"
#include "TolvaneMacPlatform/Game/VerifiedDownload.hpp"

namespace tolvane {

// The game archive download of the installer: the package's address checked against the policy,
// then the verified download with the package's size, digest and expiry. Redirects are refused.
class MacGameDownloader final {
public:
    // `monotonic` is the stall watchdog's clock (default: the steady clock).
    MacGameDownloader(DownloadUrlPolicy policy, double stallTimeout = 60,
                      VerifiedDownload::UnixMsClock now = VerifiedDownload::wallClockMs,
                      std::shared_ptr<HttpSession> session = nullptr,
                      VerifiedDownload::MonotonicClock monotonic = nullptr);

    // Throws GameError (invalidPackage "the download address is not allowed" first), or
    // CancellationError.
    void download(const MacGamePackage& package, int fd,
                  const std::function<void(const GameDownloadProgress&)>& progress,
                  std::stop_token stop = {}) const;

    const DownloadUrlPolicy policy;
    const double stallTimeout;
    const VerifiedDownload::UnixMsClock now;

private:
    std::shared_ptr<HttpSession> session_;
    VerifiedDownload::MonotonicClock monotonic_;
};

}  // namespace tolvane
