#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// This installation of the application as the platform sees it. Fixed when
// the API client is built.
struct ClientInfo {
    std::string appVersion;           // "X-App-Version" on every request
    std::int64_t osMajorVersion = 0;  // "osSdk" of the redeem body
    std::string language;             // "lang" when a call passes no language of its own
    std::string platform;             // "platform" of the redeem body; "macos" on the desktop

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

}  // namespace tolvane
