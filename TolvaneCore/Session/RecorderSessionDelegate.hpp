#pragma once

#include <string>

#include "TolvaneCore/Session/RecorderSessionState.hpp"

namespace tolvane {

// Told of the recorder session's changes, in order, on the thread of the
// operation that made them, before that operation goes on. The session holds
// it weakly. It may read the session, but must not block.
class RecorderSessionDelegate {
public:
    virtual ~RecorderSessionDelegate() = default;
    virtual void recorderSessionDidChange(const RecorderSessionState& /*state*/) {}
    // The platform refused the recording that is running.
    virtual void recorderSessionShouldStopCapture(const std::string& /*code*/) {}
};

}  // namespace tolvane
