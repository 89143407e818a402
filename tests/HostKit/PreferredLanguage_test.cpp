/*
 * Checks that languageOf cuts a locale value down to its language, and gives nothing for the C and
 * POSIX locales.
 */
#include "HostKit/Text/PreferredLanguage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::hostkit {
namespace {

TEST(PreferredLanguage, TheLanguagePartOfALocaleValue) {
    struct Row {
        std::string value;
        std::optional<std::string> language;
    };
    // The value ends at the first separator: an underscore, dot, colon or at sign. An empty first
    // entry, as in ":de", gives nothing instead of moving on to "de".
    const std::vector<Row> rows = {
        {"de_CH.UTF-8", "de"},     {"pt_BR:pt", "pt"},    {"fr", "fr"},
        {"sr@latin", "sr"},        {"C", std::nullopt},   {"POSIX", std::nullopt},
        {"C.UTF-8", std::nullopt}, {":de", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(languageOf(row.value), row.language) << row.value;
}

}  // namespace
}  // namespace tolvane::hostkit
