#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "TolvaneCore/Session/RecorderSessionDelegate.hpp"
#include "TolvaneCore/Session/RecorderSessionState.hpp"
#include "TolvaneMacCore/Flow/SendProgress.hpp"

namespace tolvane {

// The platform client's delegate of its recorder session: turns the published
// state into send progress for the flow, only while sending, clamped to
// 0...100, and never the same value twice in a row to one handler. Called on
// the session's threads; holds its lock only to compare and store, and calls
// the handler outside it, so the handler may call back into the client.
class ProgressRelay final : public RecorderSessionDelegate {
public:
    using Handler = std::function<void(const SendProgress&)>;

    void recorderSessionDidChange(const RecorderSessionState& state) override;
    void recorderSessionShouldStopCapture(const std::string& /*code*/) override {}

    // Replaces the handler and forgets the last value, so the next one is heard.
    void setHandler(Handler handler);

private:
    std::mutex lock_;
    Handler handler_;
    std::optional<SendProgress> last_;
};

}  // namespace tolvane
