#pragma once

#include <optional>
#include <string>

namespace tolvane {

// A recording that the upload side can send; the upload calls read these two facts of it.
class UploadableRecording {
public:
    virtual ~UploadableRecording() = default;
    // The recording's id, sent (made canonical) as its client session id.
    virtual std::string id() const = 0;
    // The recording context the recording belongs to, when it has one.
    virtual std::optional<std::string> recordingContextId() const = 0;
};

}  // namespace tolvane
