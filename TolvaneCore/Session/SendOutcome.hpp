#pragma once

#include <cstdint>
#include <optional>

#include "TolvaneCore/Enrollment/Receipt.hpp"

namespace tolvane {

// The result of one send of a participation's recordings.
struct SendOutcome {
    int uploaded = 0;
    int skipped = 0;
    bool minimumReached = false;
    std::optional<Receipt> receipt;  // once submitted
    std::int64_t acceptedActiveMs = 0;
    std::int64_t minimumActiveMs = 0;

    bool delivered() const { return receipt.has_value(); }

    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

}  // namespace tolvane
