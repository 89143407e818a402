#pragma once

#include <cstdint>
#include <iosfwd>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneVarirodeMac/Screens/Strings.hpp"

namespace tolvane {

// The colour a screen line is drawn in.
enum class ScreenTint { primary, secondary, red, orange, green };

// One visible text of a screen model: a string-table key with its format arguments, or a text
// shown as it came (a game name, a server text, an option label). Models hand these out so
// tests compare keys and arguments; widgets resolve them through the current table.
struct ScreenText {
    std::string key;
    std::vector<Strings::Argument> arguments;
    bool verbatim = false;
    // Appended after the looked-up text (the rate-limit minutes, " (3 min)").
    std::string suffix;

    static ScreenText of(std::string key) { return {std::move(key), {}, false, {}}; }
    static ScreenText of(std::string key, std::vector<Strings::Argument> arguments) {
        return {std::move(key), std::move(arguments), false, {}};
    }
    template <class... Args>
    static ScreenText of(std::string key, Args&&... args) {
        return {std::move(key), {Strings::Argument(std::forward<Args>(args))...}, false, {}};
    }
    static ScreenText plain(std::string text) { return {std::move(text), {}, true, {}}; }

    bool empty() const { return key.empty(); }
    // The text as shown: verbatim, the table's text, or the table's format with the arguments;
    // then the suffix.
    std::string resolved() const;

    friend bool operator==(const ScreenText&, const ScreenText&) = default;
};

std::ostream& operator<<(std::ostream& out, const ScreenText& text);

// Number texts the screens share, written with the separators of `locale`.
struct ScreenNumbers final {
    ScreenNumbers() = delete;

    // Decimal digits with the locale's grouping ("1,048,576"); plain digits when the locale
    // groups nothing.
    static std::string grouped(std::int64_t value, const std::locale& locale);
    // One decimal place with the locale's decimal separator ("1.5", "1,5").
    static std::string oneDecimal(double value, const std::locale& locale);
    // A file size in decimal units as file browsers show it: "512 bytes", "34 KB", "1.5 MB",
    // "2.25 GB".
    static std::string fileSize(std::int64_t bytes, const std::locale& locale);
};

}  // namespace tolvane
