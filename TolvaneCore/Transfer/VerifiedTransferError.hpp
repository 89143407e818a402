#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

namespace tolvane {

// Why a verified transfer did not leave the published file behind. Each caller maps the reason
// to its own error codes; the engine itself knows nothing of games or guides.
struct VerifiedTransferError final : std::exception {
    enum class Reason {
        encodedBody,   // a content coding other than identity
        wrongLength,   // Content-Length absent, unreadable or not the published size
        oversize,      // more body bytes than published
        writeFailed,   // the descriptor refused a write (`writeError`)
        redirect,      // a 3xx reply that was not followed (`status`)
        refused,       // any other reply than 200 (`status`, `retryAfterSeconds`)
        stalled,       // no byte arrived for the stall limit
        notHTTP,       // the peer did not answer with HTTP
        connection,    // the transport failed
        truncated,     // the reply ended before the published size
        hashMismatch,  // every byte arrived but the SHA-256 differs
    };

    explicit VerifiedTransferError(Reason reason, int status = 0,
                                   std::optional<std::int64_t> retryAfterSeconds = std::nullopt,
                                   std::error_code writeError = {})
        : reason(reason),
          status(status),
          retryAfterSeconds(retryAfterSeconds),
          writeError(writeError) {}

    const char* what() const noexcept override;

    Reason reason;
    int status;
    std::optional<std::int64_t> retryAfterSeconds;
    std::error_code writeError;
};

}  // namespace tolvane
