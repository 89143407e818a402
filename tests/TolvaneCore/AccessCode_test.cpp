#include "TolvaneCore/Enrollment/AccessCode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(AccessCode, Normalize) {
    struct Row {
        std::string text;
        std::optional<std::string> code;
    };
    const std::vector<Row> rows = {
        {"ab3k9z", "AB3K9Z"},
        {"AB3-K9Z", "AB3K9Z"},
        {"  a b\t3 k-9 z  ", "AB3K9Z"},
        {"i1lo0A",
         "1110"
         "0A"},
        {"IiLlOo", "111100"},
        {"AB3K9", std::nullopt},
        {"AB3K9ZZ", std::nullopt},
        {"", std::nullopt},
        {"AB3K9U", std::nullopt},
        {"ab3k9u", std::nullopt},
        {"AB3_K9Z", std::nullopt},
        {"AB3K9\u00df", std::nullopt},  // sharp s upper-cases to two letters
        {"AB3K9\uff3a", std::nullopt},  // full-width Z
        {"AB3\u212a9Z", "AB3K9Z"},      // KELVIN SIGN is canonically K
        {"AB3K9Z\r\n", std::nullopt},
        {"AB3 \u0301K9Z", std::nullopt},  // a mark on a space is no separator
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(AccessCode::normalize(row.text), row.code);
    }
}

TEST(AccessCode, CleanInput) {
    struct Row {
        std::string text;
        std::string field;
    };
    const std::vector<Row> rows = {
        {"ab3-k9z", "AB3K9Z"},
        {"AB3_K9Z", "AB3K9Z"},  // through the per-character fallback
        {"Your unique code is AB3-K9Z.", "AB3K9Z"},
        {"AB3K9Z QRS7TV", "QRS7TV"},
        {"hello world", "HE110W"},
        {"", ""},
        {"\uff11\uff12\uff13", ""},
        {"a", "A"},
        {"ab3k9zq", "AB3K9Z"},  // typing never grows the field beyond six
        {"code:\r\nAB3K9Z", "AB3K9Z"},
        {"AB3K9\u00e9Z", "AB3K9Z"},  // é is no token character and maps to nothing
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(AccessCode::cleanInput(row.text), row.field);
    }
}

TEST(AccessCode, MapCharacter) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"\u00df", std::nullopt},
        {"o", "0"},
        {"O", "0"},
        {"i", "1"},
        {"l", "1"},
        {"u", std::nullopt},
        {"U", std::nullopt},
        {"z", "Z"},
        {"7", "7"},
        {"-", std::nullopt},
        {"\u212a", "K"},
        {"e\u0301", std::nullopt},
    };
    for (const auto& [character, mapped] : rows) {
        SCOPED_TRACE(character);
        EXPECT_EQ(AccessCode::mapCharacter(character), mapped);
    }
    EXPECT_EQ(AccessCode::alphabet.size(), 32u);
}

}  // namespace
}  // namespace tolvane
