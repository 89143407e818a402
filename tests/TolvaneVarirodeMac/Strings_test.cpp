// The string tables: lookups, the fallback to English and to the key, and formatting.

#include "TolvaneVarirodeMac/Screens/Strings.hpp"

#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// A locale whose decimal separator is a comma and which groups thousands with dots.
struct CommaDecimals final : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(Strings, LookupFallbackAndFormatting) {
    const test::Sandbox sandbox;
    sandbox.write("en.json", R"({"greet":"Hello %@","size":"%.1f of %.1f MiB","pct":"%d%%",)"
                             R"("raw":"100% sure","count":"%lld files"})");
    sandbox.write("pt.json", R"({"greet":"Olá %@"})");
    sandbox.write("es.json", "not json");
    const std::locale comma(std::locale::classic(), new CommaDecimals);

    const Strings pt = Strings::load(sandbox.path(), "pt", comma);
    EXPECT_EQ(pt.format("greet", {std::string("Ana")}), "Olá Ana");
    EXPECT_EQ(pt.text("size"), "size") << "a key the table lacks is returned as it stands";

    // A damaged or missing table falls back to English.
    for (const std::optional<std::string>& language :
         {std::optional<std::string>("es"), std::optional<std::string>("de"),
          std::optional<std::string>()}) {
        EXPECT_EQ(Strings::load(sandbox.path(), language, comma).text("greet"), "Hello %@");
    }

    const Strings en = Strings::load(sandbox.path(), "en", comma);
    struct Row {
        std::string key;
        std::vector<Strings::Argument> arguments;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"size", {1234.56, 2048.0}, "1234,6 of 2048,0 MiB"},
        {"pct", {std::int64_t{42}}, "42%"},
        {"count", {std::int64_t{12345}}, "12345 files"},
        // A missing or mismatched argument leaves the placeholder.
        {"greet", {}, "Hello %@"},
        {"pct", {std::string("x")}, "%d%"},
        {"missing", {std::int64_t{1}}, "missing"},
    };
    for (const auto& row : rows) EXPECT_EQ(en.format(row.key, row.arguments), row.text) << row.key;

    // Without arguments the text is not interpreted.
    Strings::install(en);
    EXPECT_EQ(tr("raw"), "100% sure");
    EXPECT_EQ(tr("pct", std::int64_t{7}), "7%");
    Strings::install(Strings());
    EXPECT_EQ(tr("raw"), "raw");
}

}  // namespace
}  // namespace tolvane
