/*
 * Turns a screen text into the string the user sees, and numbers into text with a locale's
 * separators. A ScreenText keeps its key and arguments until resolved looks them up in the current
 * string table, so the stream operator can also print the same value unresolved. The number
 * functions work from the values passed in and keep no state.
 */
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

#include <cmath>
#include <ostream>
#include <sstream>

namespace tolvane {

std::string ScreenText::resolved() const {
    if (verbatim) return key + suffix;
    // A text without arguments goes through tr alone and never reaches format.
    if (arguments.empty()) return tr(key) + suffix;
    return Strings::current().format(key, arguments) + suffix;
}

// Prints the key and not the looked-up text: the key, its arguments as in (1, 2), then the suffix.
// A verbatim text stands in quotes, which tells it from a key.
std::ostream& operator<<(std::ostream& out, const ScreenText& text) {
    if (text.verbatim) return out << '"' << text.key << '"' << text.suffix;
    out << text.key;
    if (!text.arguments.empty()) {
        out << '(';
        for (std::size_t i = 0; i < text.arguments.size(); ++i) {
            if (i) out << ", ";
            std::visit([&](const auto& value) { out << value; }, text.arguments[i]);
        }
        out << ')';
    }
    return out << text.suffix;
}

std::string ScreenNumbers::grouped(std::int64_t value, const std::locale& locale) {
    const auto& punct = std::use_facet<std::numpunct<char>>(locale);
    const std::string grouping = punct.grouping();
    const bool negative = value < 0;
    // The magnitude of INT64_MIN does not fit an int64_t.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    if (grouping.empty() || grouping[0] <= 0) return (negative ? "-" : "") + digits;
    std::string out;
    std::size_t group = 0;
    int inGroup = 0;
    for (std::size_t i = digits.size(); i-- > 0;) {
        // The last group size repeats: sizes 3 and 2 turn 1234567 into 12,34,567, and 3 alone
        // gives 1,234,567. A size of 127 ends the grouping, so the remaining digits stay together.
        const int size = static_cast<unsigned char>(grouping[std::min(group, grouping.size() - 1)]);
        if (inGroup == size && size > 0 && size < 127) {
            out.insert(out.begin(), punct.thousands_sep());
            inGroup = 0;
            if (group + 1 < grouping.size()) ++group;
        }
        out.insert(out.begin(), digits[i]);
        ++inGroup;
    }
    return (negative ? "-" : "") + out;
}

std::string ScreenNumbers::oneDecimal(double value, const std::locale& locale) {
    // Infinity and NaN come out as 0.0.
    if (!std::isfinite(value)) value = 0;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(1);
    out << value;
    std::string text = out.str();
    const char point = std::use_facet<std::numpunct<char>>(locale).decimal_point();
    for (char& c : text) {
        if (c == '.') c = point;
    }
    return text;
}

std::string ScreenNumbers::fileSize(std::int64_t bytes, const std::locale& locale) {
    if (bytes < 1000)
        return std::to_string(bytes < 0 ? 0 : bytes) + (bytes == 1 ? " byte" : " bytes");
    const double value = static_cast<double>(bytes);
    // Rounded to whole units: 34,400 bytes read 34 KB and 1,500 read 2 KB.
    if (bytes < 1'000'000)
        return std::to_string(static_cast<std::int64_t>(std::llround(value / 1e3))) + " KB";
    const char point = std::use_facet<std::numpunct<char>>(locale).decimal_point();
    const auto decimals = [&](double v, int places) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.setf(std::ios::fixed);
        out.precision(places);
        out << v;
        std::string text = out.str();
        for (char& c : text) {
            if (c == '.') c = point;
        }
        return text;
    };
    if (bytes < 1'000'000'000) return decimals(value / 1e6, 1) + " MB";
    return decimals(value / 1e9, 2) + " GB";
}

}  // namespace tolvane
