#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The result of one headless platform self-test: whether it passed and one
// record per step, in the order the steps ran. Its single JSON line is the
// whole interface to whoever started the command.
struct PlatformSelfTestReport {
    struct Step {
        std::string name;
        bool ok = false;
        std::int64_t ms = 0;
        std::optional<std::string> error;          // the error token of a failed step
        std::map<std::string, std::string> facts;  // empty for a failed step

        // "name", "ok", "ms" and "facts" are required, "error" may be missing
        // or null; throws APIError "invalid_response" otherwise.
        static Step fromJSON(const JSONValue& value);
        friend bool operator==(const Step&, const Step&) = default;
    };

    bool ok = false;
    std::vector<Step> steps;

    // One line, no spaces, keys sorted at every level, "/" written as "\/",
    // no trailing line break; {"ok":false} when a text is not valid UTF-8.
    std::string json() const;
    // "ok" and "steps" are required.
    static PlatformSelfTestReport fromJSON(const JSONValue& value);

    friend bool operator==(const PlatformSelfTestReport&, const PlatformSelfTestReport&) = default;
};

}  // namespace tolvane
