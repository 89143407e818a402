#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Files/FileDescriptor.hpp"
#include "TolvaneCore/Api/UploadCompletion.hpp"
#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"

namespace tolvane {

// One recording waiting for upload, as a clip store hands it out.
struct RecorderClip {
    std::shared_ptr<const UploadableRecording> recording;
    URL videoURL;
    std::optional<std::string> uploadId;  // the server upload already allocated, if any
    // Opens the movie for reading; empty: the uploader opens videoURL itself.
    std::function<FileDescriptor()> openVideo;
};

// How the recorder session finds and books the clips of a participation.
// Every requirement has a neutral default.
class RecorderClipStore {
public:
    virtual ~RecorderClipStore() = default;

    // True: a clip must carry exact identifiers to match a view, and a
    // receipt with a blank id does not count.
    virtual bool requiresExactBinding() const { return false; }
    // Whether sending goes on with pending clips once the view shows the submission delivered.
    virtual bool resumesAfterReceipt() const { return false; }
    // Told every view that the session adopts.
    virtual void observedEnrollment(const EnrollmentView& /*view*/) {}
    virtual std::vector<RecorderClip> pendingClips(const std::string& /*participationId*/) {
        return {};
    }
    virtual void clipUploadAllocated(const std::string& /*clipId*/,
                                     const std::string& /*uploadId*/) {}
    virtual void clipUploaded(const std::string& /*clipId*/,
                              const UploadCompletion& /*completion*/) {}
    // A code stored earlier that forbids sending for this participation and context.
    virtual std::optional<std::string> sendStopCode(
        const std::string& /*participationId*/,
        const std::optional<std::string>& /*recordingContextId*/) {
        return std::nullopt;
    }
    // Stores that code; an absent code clears it.
    virtual void setSendStop(const std::string& /*participationId*/,
                             const std::optional<std::string>& /*recordingContextId*/,
                             const std::optional<std::string>& /*code*/) {}
};

}  // namespace tolvane
