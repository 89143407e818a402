#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacPlatform/Delivery/MacClipStore.hpp"

namespace tolvane {

class MacVarirodePlatform;

// A ready-made movie turned into a finished recording of the current
// participation, in a throw-away folder, so the real send path can carry it
// without a capture. One value serves one self-test run.
class SyntheticUpload final {
public:
    struct Registered {
        std::string clipName;  // the clip folder's name, 32 lower-case hex digits
        std::filesystem::path recordingPath;
        std::int64_t audioTracks = 0;
        std::int64_t activeMs = 0;
        std::int64_t bytes = 0;
        std::string manifestStatus;
        friend bool operator==(const Registered&, const Registered&) = default;
    };

    // Carries a verdict reason ("nothing_uploaded", ...) to the caller.
    struct VerdictFailure final : std::exception {
        explicit VerdictFailure(std::string reason) : reason(std::move(reason)) {}
        const char* what() const noexcept override { return reason.c_str(); }
        std::string reason;
    };

    // What the movie holds, as the registration reads it.
    struct MovieFacts {
        bool hasVideo = false;
        std::int64_t audioTracks = 0;
        double durationSeconds = 0;  // never negative
        std::int64_t width = 0;      // 0 without a video track
        std::int64_t height = 0;
        friend bool operator==(const MovieFacts&, const MovieFacts&) = default;
    };

    // Writes nothing. `root` is the temporary folder plus "tolvane-selftest-"
    // and a fresh upper-case UUID; `bundleId` is the running build's, which
    // decides whether the clip store may send test-mode clips. Without
    // `temporaryFolder` it is $TMPDIR, else /tmp.
    SyntheticUpload(std::filesystem::path video, bool testMode,
                    std::optional<std::string_view> bundleId,
                    std::optional<std::filesystem::path> temporaryFolder = std::nullopt);

    const std::filesystem::path& video() const { return video_; }
    bool testMode() const { return testMode_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path feedbackDirectory() const { return root_ / "Feedback"; }
    const std::shared_ptr<MacClipStore>& clips() const { return clips_; }

    // Binds the capture, makes the clip folder, copies the movie, writes the
    // delivery record and the manifest, and tells the recorder session the
    // recording started and stopped. The first failure is thrown unchanged;
    // nothing made before it is removed (cleanUp() does that).
    Registered registerClip(MacVarirodePlatform& platform, const GameScope& scope);

    // The reason of the first failed check, nothing when the clip went through.
    static std::optional<std::string> verdict(
        std::int64_t uploaded, const std::vector<std::pair<std::string, std::string>>& uploads,
        const std::string& clipName, bool hasReceipt, bool mediaDeleted, bool manifestKept);

    // Removes `root` with everything in it; throws std::system_error when it
    // cannot, a folder that was never made included.
    void cleanUp() const;

    // Throws std::system_error when the movie cannot be read as one.
    static MovieFacts inspect(const std::filesystem::path& movie);

private:
    std::filesystem::path video_;
    bool testMode_;
    std::filesystem::path root_;
    RecordingStore store_;
    std::shared_ptr<MacClipStore> clips_;
};

}  // namespace tolvane
