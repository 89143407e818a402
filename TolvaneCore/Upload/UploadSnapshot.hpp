#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Upload/UploadPhase.hpp"

namespace tolvane {

// What an upload screen needs of the upload queue at one moment.
struct UploadSnapshot {
    UploadPhase phase = UploadPhase::idle;
    bool active = false;
    int queued = 0;    // ids in the queue, the one being uploaded included
    int runDone = 0;   // recordings uploaded in the current or last run
    int runTotal = 0;  // queue length when that run started
    int percent = 0;   // 0...100, of the recording being uploaded
    std::optional<std::string> currentSessionId;
    std::optional<APIError> error;  // the last failure of the current or last run

    // The current recording's position in the run, from 1.
    int displayIndex() const { return std::min(runDone + 1, runTotal); }

    static UploadSnapshot idle() { return UploadSnapshot{}; }

    friend bool operator==(const UploadSnapshot&, const UploadSnapshot&) = default;
};

}  // namespace tolvane
