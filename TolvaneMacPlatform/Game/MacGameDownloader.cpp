/*
 * Checks a game package's address against the policy and hands the transfer to VerifiedDownload,
 * together with the package's size, digest and expiry.
 */
#include "TolvaneMacPlatform/Game/MacGameDownloader.hpp"

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

MacGameDownloader::MacGameDownloader(DownloadUrlPolicy policy, double stallTimeout,
                                     VerifiedDownload::UnixMsClock now,
                                     std::shared_ptr<HttpSession> session,
                                     VerifiedDownload::MonotonicClock monotonic)
    : policy(policy),
      stallTimeout(stallTimeout),
      now(std::move(now)),
      session_(std::move(session)),
      monotonic_(std::move(monotonic)) {}

void MacGameDownloader::download(const MacGamePackage& package, int fd,
                                 const std::function<void(const GameDownloadProgress&)>& progress,
                                 std::stop_token stop) const {
    // The transfer uses the URL that validate returns, not the package's own value, so what was
    // checked is what is fetched.
    const std::optional<URL> url = policy.validate(package.downloadURL.absoluteString());
    if (!url) throw GameError(GameErrorCode::invalidPackage, "the download address is not allowed");
    VerifiedDownload::Options options;
    options.expiresAt = package.downloadExpiresAtUnixMs;
    options.stallTimeout = stallTimeout;
    options.now = now;
    options.progress = progress;
    options.session = session_;
    // An empty clock is not copied, because it would replace the default in Options with a
    // function that cannot be called.
    if (monotonic_) options.monotonic = monotonic_;
    // The bytes go to the caller's descriptor, which this method does not close.
    VerifiedDownload::run(*url, package.bytes, package.sha256, fd, options, std::move(stop));
}

}  // namespace tolvane
