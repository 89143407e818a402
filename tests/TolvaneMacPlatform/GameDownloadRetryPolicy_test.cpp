/*
 * Tests the rules that decide whether a failed download is tried again and how long to wait first,
 * and then the text codes and equality of the error type those rules read. The decisions depend on
 * the error's type, its code and its status together, so the tables vary these separately.
 */
#include "TolvaneMacPlatform/Game/GameDownloadRetryPolicy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {
namespace {

// Wraps the error in an exception_ptr, the form in which the policy takes it.
std::exception_ptr failure(GameErrorCode code, std::int64_t status) {
    return std::make_exception_ptr(GameError(code, "reason", status));
}

// The requested wait is held between 10 and 120 seconds: 7 becomes 10, 11 stays 11 and 3600
// becomes 120. A missing or negative value gives 10.
TEST(GameDownloadRetryPolicy, WaitsTenToOneHundredTwentySeconds) {
    const std::vector<std::pair<std::optional<std::int64_t>, double>> rows = {
        {std::nullopt, 10}, {-5, 10}, {0, 10}, {7, 10}, {10, 10}, {11, 11}, {120, 120}, {3600, 120},
    };
    for (const auto& [retryAfter, wait] : rows) {
        EXPECT_EQ(GameDownloadRetryPolicy::waitFor(retryAfter), wait) << retryAfter.value_or(-999);
    }
}

// For a failed download the status decides: 0, 403, 408, 429, 500 and 503 may pass, while -1, 302,
// 404 and 410 do not. An expired link is retried with either status, and a wrong checksum or a
// full disk is not.
TEST(GameDownloadRetryPolicy, RetriesOnlyFailuresThatMayPass) {
    struct Row {
        GameErrorCode code;
        std::int64_t status;
        bool transient;
    };
    const std::vector<Row> rows = {
        {GameErrorCode::downloadFailed, 0, true},    {GameErrorCode::downloadFailed, 403, true},
        {GameErrorCode::downloadFailed, 408, true},  {GameErrorCode::downloadFailed, 429, true},
        {GameErrorCode::downloadFailed, 500, true},  {GameErrorCode::downloadFailed, 503, true},
        {GameErrorCode::downloadFailed, -1, false},  {GameErrorCode::downloadFailed, 404, false},
        {GameErrorCode::downloadFailed, 410, false}, {GameErrorCode::downloadFailed, 302, false},
        {GameErrorCode::checksumFailed, 0, false},   {GameErrorCode::diskSpace, 0, false},
        {GameErrorCode::unsafePath, 0, false},       {GameErrorCode::linkExpired, 0, true},
        {GameErrorCode::linkExpired, 403, true},     {GameErrorCode::invalidPackage, 0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GameDownloadRetryPolicy::isTransient(failure(row.code, row.status)),
                  row.transient)
            << rawValue(row.code) << " " << row.status;
    }
    // A cancellation must not be retried, or the download would start again after being stopped.
    EXPECT_FALSE(
        GameDownloadRetryPolicy::isTransient(std::make_exception_ptr(CancellationError{})));
    EXPECT_FALSE(
        GameDownloadRetryPolicy::isTransient(std::make_exception_ptr(std::runtime_error("x"))));
    // Goes by the code, not the status: a failed download with 403 is retried, yet does not count
    // as an expired link.
    EXPECT_TRUE(GameDownloadRetryPolicy::isLinkExpired(failure(GameErrorCode::linkExpired, 0)));
    EXPECT_FALSE(
        GameDownloadRetryPolicy::isLinkExpired(failure(GameErrorCode::downloadFailed, 403)));
}

TEST(GameError, WireCodesAndEquality) {
    // The text here differs from the constant's name, so the names cannot be used to work out the
    // codes. Matching is exact, including case and the "game_" prefix.
    EXPECT_EQ(gameErrorCodeFromRawValue("invalid_response"), GameErrorCode::invalidPackage);
    EXPECT_EQ(gameErrorCodeFromRawValue("game_disk_space"), GameErrorCode::diskSpace);
    EXPECT_EQ(gameErrorCodeFromRawValue("GAME_DISK_SPACE"), std::nullopt);
    EXPECT_EQ(gameErrorCodeFromRawValue("disk_space"), std::nullopt);
    EXPECT_EQ(
        GameError(GameErrorCode::cleanupFailed, "the game copy could not be removed").description(),
        "game_cleanup_failed: the game copy could not be removed");
    // The two differ only in the last argument, so equality has to include it.
    EXPECT_FALSE(GameError(GameErrorCode::downloadFailed, "r", 503) ==
                 GameError(GameErrorCode::downloadFailed, "r", 503, 10));
}

}  // namespace
}  // namespace tolvane
