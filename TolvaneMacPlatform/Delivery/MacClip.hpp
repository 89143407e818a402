#pragma once

// Here: no OS call of its own; plain values of one recording folder's manifest.

#include <optional>
#include <set>
#include <string>

#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneMacCore/Recording/SessionManifest.hpp"

namespace tolvane {

// One finished desktop recording as the upload worker sees it. Built only by
// the clip store, from the folder's manifest.
struct MacClip final : UploadableRecording {
    std::string clipId;  // lower-case 8-4-4-4-12 form of the folder name
    SessionManifest manifest;
    bool testMode = false;

    MacClip(std::string clipId, SessionManifest manifest, bool testMode)
        : clipId(std::move(clipId)), manifest(std::move(manifest)), testMode(testMode) {}

    std::string id() const override { return clipId; }
    std::optional<std::string> participationId() const override { return manifest.participationId; }
    std::optional<std::int64_t> videoBytes() const override { return manifest.fileBytes; }
    std::optional<std::string> recordingContextId() const override {
        return manifest.recordingContextId;
    }
    // Which tracks the file holds: one or two AAC tracks, or nothing for any
    // other count.
    std::optional<JSONValue> audioManifest() const override;
    std::optional<JSONValue> uploadDevice() const override { return std::nullopt; }
    // Everything comes from the manifest; of the arguments only the running
    // version is used, as a stand-in for a manifest version that is not valid.
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t osMajorVersion,
                                     const std::string& captureScope,
                                     const std::set<std::string>& terminalReasons) const override;

    friend bool operator==(const MacClip& a, const MacClip& b) {
        return a.clipId == b.clipId && a.manifest == b.manifest && a.testMode == b.testMode;
    }
};

}  // namespace tolvane
