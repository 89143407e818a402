#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The platform's receipt for one submission. An empty identifier still makes
// a receipt here; the recorder side decides whether it counts.
struct Receipt {
    std::string receiptId;
    std::int64_t submittedAtUnixMs = 0;
    std::int64_t acceptedActiveMs = 0;
    std::int64_t minimumActiveSeconds = 0;  // 0...1,000,000,000
    std::optional<URL> contactURL;

    friend bool operator==(const Receipt&, const Receipt&) = default;

    // Nothing for a missing member or one that is not an object; a receipt
    // (possibly all defaults) otherwise.
    static std::optional<Receipt> parse(const std::optional<JSONValue>& value,
                                        const UrlPolicy& policy);
};

}  // namespace tolvane
