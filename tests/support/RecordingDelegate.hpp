#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "TolvaneCore/Session/RecorderSessionDelegate.hpp"
#include "TolvaneCore/Session/RecorderSessionState.hpp"
#include "TolvaneCore/Upload/UploadProgress.hpp"

namespace tolvane::test {

// Keeps every state a RecorderSession publishes and every stop it asks for.
// The session calls it from its own queue; the accessors copy under the
// lock, so a test reads them from its thread at any time.
class RecordingDelegate final : public RecorderSessionDelegate {
public:
    void recorderSessionDidChange(const RecorderSessionState& state) override {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    void recorderSessionShouldStopCapture(const std::string& code) override {
        std::lock_guard lock(mutex_);
        stops_.push_back(code);
    }
    std::vector<RecorderSessionState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<std::string> stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    // The upload progress of each published state that had one, in order.
    std::vector<UploadProgress> uploads() const {
        std::lock_guard lock(mutex_);
        std::vector<UploadProgress> list;
        for (const RecorderSessionState& state : states_) {
            if (state.upload) list.push_back(*state.upload);
        }
        return list;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecorderSessionState> states_;
    std::vector<std::string> stops_;
};

}  // namespace tolvane::test
