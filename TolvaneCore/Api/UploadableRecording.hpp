#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// What the upload side needs of a finished recording so that it can send it.
class UploadableRecording {
public:
    virtual ~UploadableRecording() = default;
    // The recording's id, sent (made canonical) as its client session id.
    virtual std::string id() const = 0;
    // The participation the recording belongs to.
    virtual std::optional<std::string> participationId() const = 0;
    // Bytes of the finished video; absent or not positive: nothing to send.
    virtual std::optional<std::int64_t> videoBytes() const = 0;
    // The recording context the recording belongs to, when it has one.
    virtual std::optional<std::string> recordingContextId() const = 0;
    // The audio-track description sent as upload-create's "audio".
    virtual std::optional<JSONValue> audioManifest() const = 0;
    // The device description sent as upload-create's "device".
    virtual std::optional<JSONValue> uploadDevice() const { return std::nullopt; }
    // The "metadata" object of upload-create.
    virtual JSONValue::Object uploadMetadata(
        const std::string& appVersion, std::int64_t osMajorVersion, const std::string& captureScope,
        const std::set<std::string>& terminalReasons) const = 0;
};

}  // namespace tolvane
