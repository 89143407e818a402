#pragma once

#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// Sends the participation's unsent recordings: waits for the last report of a recording's start
// or stop to the platform client, has the platform client upload, complete, verify and submit
// every pending clip of the session's scope, and answers the flow with exactly one of
// sendFinished, sendFailed or feedbackRefused. Only the real platform client can send; with any
// other the flow hears sendFailed(unavailable) at once. Progress reaches the flow through the
// platform client's progress handler, not through here. Main thread only.
class SendEffect final : public UnwiredShellEffects {
public:
    void sendRecordings(FlowModel& model) override;
};

}  // namespace tolvane
