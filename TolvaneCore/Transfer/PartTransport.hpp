#pragma once

#include <map>
#include <stop_token>
#include <string>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

// Sends one part body to a granted object-storage URL and returns the HTTP
// status, whatever it is: judging it belongs to the upload worker.
class PartTransport {
public:
    virtual ~PartTransport() = default;
    virtual int putPart(const URL& url, const std::map<std::string, std::string>& headers,
                        std::string body, std::stop_token stop = {}) = 0;
};

}  // namespace tolvane
