#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// Permission to PUT one part: a presigned URL and the headers to send with it, exactly as granted.
struct PartGrant {
    URL url;
    std::map<std::string, std::string> headers;
    std::optional<std::int64_t> expiresAtUnixMs;

    friend bool operator==(const PartGrant&, const PartGrant&) = default;
};

}  // namespace tolvane
