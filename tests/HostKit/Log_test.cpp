/*
 * Checks how a log line is composed and how a caught exception is put into words. Both come back
 * as strings and are compared directly.
 */
#include "HostKit/Log/Log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::hostkit {
namespace {

TEST(Log, OneLineWithLevelAndAreaAndNoSignedAddress) {
    struct Row {
        LogLevel level;
        std::string message;
        std::string line;
    };
    // Each line break turns into one space, so the "\r" at the end leaves a trailing space. In a
    // URL, everything from "?" or "#" to the next space becomes "?...", so "a#frag" gives "a?...";
    // a URL with neither is kept whole.
    const std::vector<Row> rows = {
        {LogLevel::warning, "the folder could not be removed",
         "tolvane warning game: the folder could not be removed"},
        {LogLevel::error, "two\nlines\r", "tolvane error game: two lines "},
        {LogLevel::info,
         "GET https://bucket.example/game.zip?X-Amz-Signature=abc&X-Amz-Credential=k failed",
         "tolvane info game: GET https://bucket.example/game.zip?... failed"},
        {LogLevel::info, "see http://127.0.0.1:8080/a#frag and https://b.example/x",
         "tolvane info game: see http://127.0.0.1:8080/a?... and https://b.example/x"},
        {LogLevel::info, "at the end https://c.example/p?token=secret",
         "tolvane info game: at the end https://c.example/p?..."},
    };
    for (const Row& row : rows) EXPECT_EQ(Log::line(row.level, "game", row.message), row.line);
}

TEST(Log, DescribesWhatACatchAllCaught) {
    EXPECT_EQ(Log::describe(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(Log::describe(std::make_exception_ptr(42)), "an error that is not a std::exception");
    // A null exception_ptr must not be rethrown, so it needs an answer of its own.
    EXPECT_EQ(Log::describe(nullptr), "no error");
    // Writing never throws, also for an error that is no std::exception.
    Log::failure("test", "a step failed", std::make_exception_ptr(42));
}

}  // namespace
}  // namespace tolvane::hostkit
