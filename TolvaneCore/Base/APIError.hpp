#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The core's one error type, thrown by value. Callers decide on `code`, never
// on text.
struct APIError final : std::exception {
    explicit APIError(std::string code, std::optional<std::int64_t> httpStatus = std::nullopt,
                      std::optional<std::int64_t> retryAfterSeconds = std::nullopt,
                      std::optional<JSONValue> details = std::nullopt)
        : code(std::move(code)),
          httpStatus(httpStatus),
          retryAfterSeconds(retryAfterSeconds),
          details(std::move(details)) {}

    const char* what() const noexcept override { return code.c_str(); }

    friend bool operator==(const APIError& a, const APIError& b) {
        return a.code == b.code && a.httpStatus == b.httpStatus &&
               a.retryAfterSeconds == b.retryAfterSeconds && a.details == b.details;
    }

    std::string code;
    std::optional<std::int64_t> httpStatus;
    std::optional<std::int64_t> retryAfterSeconds;
    std::optional<JSONValue> details;  // the server's error body, when it was an object
};

}  // namespace tolvane
