/*
 * Checks, from two tables, whether a failed upload is tried again and how long it waits first.
 * Both functions under test are called without an object, so the rows share no state and their
 * order does not matter. A failing row prints its inputs or its name, and the rows after it still
 * run. An empty wait means that no further retry is offered.
 */
#include "TolvaneCore/Upload/UploadRetryPolicy.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {

TEST(UploadRetryPolicy, Waits) {
    struct Row {
        std::int64_t retriesDone;
        std::optional<std::int64_t> retryAfter;
        std::optional<std::int64_t> wait;
    };
    // The steps are 10, 30 and 60 seconds, and a retryAfter hint can lengthen a step but not
    // shorten it: after one retry 45 beats 30, after two 60 beats 45. A hint of 1000 is cut to
    // 300. Counts of 3 and -1 give no wait, even with a hint.
    const std::vector<Row> rows = {
        {0, std::nullopt, 10}, {1, std::nullopt, 30},
        {2, std::nullopt, 60}, {1, 45, 45},
        {2, 45, 60},           {0, 1000, 300},
        {2, 60, 60},           {0, 5, 10},
        {0, -3, 10},           {3, std::nullopt, std::nullopt},
        {3, 45, std::nullopt}, {-1, 45, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UploadRetryPolicy::waitSeconds(row.retriesDone, row.retryAfter), row.wait)
            << row.retriesDone << " / " << row.retryAfter.value_or(-99);
    }
}

TEST(UploadRetryPolicy, Transience) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool transient;
    };
    // Status and code both matter. A 401 stays final although its code is network, and
    // upgrade_required stays final although its status is 500. Without a status the code decides,
    // and a cancellation is final even when it arrives as a URLError.
    const std::vector<Row> rows = {
        {"network", std::make_exception_ptr(URLError(URLError::timedOut)), true},
        {"posix", std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())),
         true},
        {"verification", std::make_exception_ptr(APIError("verification_failed")), true},
        {"503", std::make_exception_ptr(APIError("broker_http_503", 503)), true},
        {"500", std::make_exception_ptr(APIError("internal", 500)), true},
        {"429", std::make_exception_ptr(APIError("rate_limited", 429, 45)), true},
        {"408", std::make_exception_ptr(APIError("timeout", 408)), true},
        {"s3 500", std::make_exception_ptr(APIError("s3_http_500", 500)), true},
        {"404", std::make_exception_ptr(APIError("not_found", 404)), false},
        {"400", std::make_exception_ptr(APIError("invalid_request", 400)), false},
        {"401 network code", std::make_exception_ptr(APIError("network", 401)), false},
        {"426 verification code", std::make_exception_ptr(APIError("verification_failed", 426)),
         false},
        {"terminal with 500", std::make_exception_ptr(APIError("upgrade_required", 500)), false},
        {"session expired", std::make_exception_ptr(APIError("session_expired", 401)), false},
        {"context changed", std::make_exception_ptr(APIError("recording_context_changed")), false},
        {"no status", std::make_exception_ptr(APIError("local_video_changed")), false},
        {"cancelled", std::make_exception_ptr(CancellationError{}), false},
        {"cancelled transfer", std::make_exception_ptr(URLError(URLError::cancelled)), false},
        {"unexpected", std::make_exception_ptr(std::runtime_error("x")), false},
        {"nothing", std::exception_ptr{}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(UploadRetryPolicy::isTransient(row.error), row.transient) << row.name;
}

}  // namespace tolvane
