#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneMacCore/Recording/SessionManifest.hpp"

namespace tolvane {

// The Sessions folder and its layout: one private folder per recording, named
// by 32 lower-case hex digits, holding "recording.mp4", "session.json" and the
// clip store's "delivery.json". Keeps no state beyond its root and takes no
// lock: callers that share clip folders serialise their own access.
//
// Every access goes through descriptors from "/" with O_NOFOLLOW, so a link
// anywhere from the root down is refused. The user's home may itself lie
// behind a link on this system, so the folders above the Sessions folder are
// resolved once, when the store is made; the Sessions folder itself and
// everything below it must be real folders and files.
struct RecordingStore {
    static constexpr std::string_view manifestName = "session.json";
    static constexpr std::string_view recordingName = "recording.mp4";
    static constexpr std::string_view neverIndexName = ".metadata_never_index";

    struct NewClip {
        std::string sessionId;            // the folder's name
        std::filesystem::path directory;  // below privateRoot()
        std::filesystem::path recordingURL;

        friend bool operator==(const NewClip&, const NewClip&) = default;
    };

    struct Clip {
        std::filesystem::path directory;
        SessionManifest manifest;

        friend bool operator==(const Clip&, const Clip&) = default;
    };

    std::filesystem::path root;

    // Reads no file; resolves the links above the root's last component.
    explicit RecordingStore(std::filesystem::path root);

    // <application folder>/Sessions.
    static std::filesystem::path defaultRoot(
        const std::optional<std::string>& bundleId,
        const std::optional<std::filesystem::path>& applicationSupport);

    static bool isSessionFolderName(std::string_view name);
    // 8-4-4-4-12 form of a folder name, still lower case.
    static std::optional<std::string> wireID(std::string_view name);

    // The resolved form of `root` that every operation uses.
    const std::filesystem::path& privateRoot() const { return privateRoot_; }

    // Walks every folder down to privateRoot without following links, making
    // the missing ones (mode 0700) when asked. FileError fileWriteNoPermission.
    void validateRoot(bool create) const;
    // Makes the folder of a new recording; see the .cpp for the steps.
    NewClip newClip(const UUID& id) const;
    // Atomically replaces the folder's "session.json". FileError fileWriteUnknown
    // for open, sync and rename failures; the previous manifest stays whole.
    void writeManifest(const SessionManifest& manifest,
                       const std::filesystem::path& directory) const;
    // Nothing when missing, damaged, larger than 64 KiB, a link or not a file.
    std::optional<SessionManifest> manifest(const std::filesystem::path& directory) const;
    // Every readable clip, oldest start first; equal starts keep listing order.
    std::vector<Clip> clips() const;
    // The clips still marked "recording": their stop was never written.
    std::vector<std::filesystem::path> unfinishedClips() const;

private:
    std::filesystem::path privateRoot_;
};

}  // namespace tolvane
