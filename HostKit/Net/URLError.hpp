#pragma once

#include <exception>
#include <string>

namespace tolvane {

// A URL-loading failure: no connection, time-out, TLS failure, a transfer
// aborted by us. Codes keep the numbering callers compare against, so a
// cancelled transfer is -999 whatever the library below reported.
struct URLError final : std::exception {
    static constexpr int cancelled = -999;
    static constexpr int badURL = -1000;
    static constexpr int timedOut = -1001;
    static constexpr int unsupportedURL = -1002;
    static constexpr int cannotFindHost = -1003;
    static constexpr int cannotConnectToHost = -1004;
    static constexpr int networkConnectionLost = -1005;
    static constexpr int badServerResponse = -1011;
    static constexpr int dataLengthExceedsMaximum = -1103;
    static constexpr int secureConnectionFailed = -1200;
    static constexpr int serverCertificateUntrusted = -1202;
    static constexpr int cannotLoadFromNetwork = -2000;

    explicit URLError(int code, std::string detail = {}) : code(code), detail(std::move(detail)) {}
    const char* what() const noexcept override {
        return detail.empty() ? "url error" : detail.c_str();
    }

    int code;
    std::string detail;  // the transport's own words, for diagnostics only
};

}  // namespace tolvane
