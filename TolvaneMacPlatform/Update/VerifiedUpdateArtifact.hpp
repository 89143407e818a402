#pragma once

#include <memory>

#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneMacPlatform/Update/UpdateSeams.hpp"

namespace tolvane {

// Downloads the release archive with its exact size and SHA-256 into
// "download.zip" of the staging folder (created exclusively, 0600, always
// removed before returning), then unpacks it into "Extracted" with the game
// archive's reader and extractor and their fixed limits.
class VerifiedUpdateArtifact final : public UpdateArtifactExtracting {
public:
    static constexpr double stallTimeoutSeconds = 60;

    // `session` is for tests; by default the anonymous download session.
    explicit VerifiedUpdateArtifact(std::shared_ptr<HttpSession> session = nullptr)
        : session_(std::move(session)) {}

    // Throws GameError (metadata, download, archive, file operations) or
    // CancellationError; a partly unpacked "Extracted" stays for the caller.
    std::filesystem::path extract(const RecorderRelease& release, const UpdateSource& source,
                                  const std::filesystem::path& staging,
                                  std::stop_token stop) const override;

private:
    std::shared_ptr<HttpSession> session_;
};

}  // namespace tolvane
