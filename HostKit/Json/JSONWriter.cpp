/*
 * Builds JSON text by appending to one string, while a stack of open arrays and objects decides
 * where commas, line breaks and indentation go. Each value passes through beforeValue, which
 * writes the separator unless a key has just done so. Keys and string values share one escaping
 * routine. The caller keeps begin and end calls paired, since key and the end calls need an open
 * level.
 */
#include "HostKit/Json/JSONWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

std::string JSONWriter::numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, in scientific form: "-1.25e+02".
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    // atoi accepts the sign and leading zeros, so "+02" gives 2 and "-07" gives -7.
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    // Beyond 2^53 not every integer is a double, so long digit runs there
    // would suggest a precision the value lacks.
    if (exponent < -4 || std::fabs(value) > 9007199254740992.0) return std::string(scientific);

    std::string_view mantissa = scientific.substr(0, e);
    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // digits = d1 d2 d3 ... with the value d1.d2d3... * 10^exponent.
    if (exponent < 0) {
        out += "0.";
        // 0.00125 arrives as "1.25e-03": exponent -3 puts two zeros before the digits 125.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    // 1200 is "1.2e+03": digits "12" are padded to four places, giving "1200.0". 12.5 is
    // "1.25e+01" and is split after two digits instead.
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
    }
    return out;
}

void JSONWriter::newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void JSONWriter::beforeValue() {
    // The key already wrote the comma and line break for its member, so its value follows
    // directly.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    newline();
}

void JSONWriter::appendQuoted(std::string& out, std::string_view text, bool escapeSlash) {
    // Checked before the opening quote, so a refused string adds nothing of its own to `out`.
    if (!Unicode::isValidUTF8(text)) throw std::invalid_argument("string is not well-formed UTF-8");
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending unescaped bytes
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so the bytes of multi-byte UTF-8 characters compare above 0x20 and are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && !(escapeSlash && c == '/')) continue;
        // Plain bytes are copied in whole runs, each flushed when a byte needs escaping; the last
        // run goes out after the loop.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
        }
    }
    out.append(text, run, std::string_view::npos);
    out.push_back('"');
}

std::string JSONWriter::quoted(std::string_view text, bool escapeSlash) {
    std::string out;
    appendQuoted(out, text, escapeSlash);
    return out;
}

void JSONWriter::null() {
    beforeValue();
    out_ += "null";
}

void JSONWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void JSONWriter::integer(std::int64_t value) {
    beforeValue();
    // The longest int64 text takes 20 characters, sign included.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JSONWriter::number(double value) {
    // Refused before beforeValue runs, so the throw leaves no stray comma behind.
    if (!std::isfinite(value)) throw std::invalid_argument("non-finite number");
    beforeValue();
    out_ += numberText(value);
}

void JSONWriter::string(std::string_view value) {
    beforeValue();
    appendQuoted(out_, value, false);
}

void JSONWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    levels_.push_back({false, true});
}

void JSONWriter::endArray() {
    const bool empty = levels_.back().empty;
    // Popped before the line break, so the closing bracket is indented like the line that opened
    // the array.
    levels_.pop_back();
    if (!empty) newline();
    out_.push_back(']');
}

void JSONWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    levels_.push_back({true, true});
}

void JSONWriter::key(std::string_view key) {
    Level& level = levels_.back();
    // Commas between members are written here, because beforeValue skips its own after a key.
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    newline();
    appendQuoted(out_, key, false);
    out_ += pretty_ ? ": " : ":";
    afterKey_ = true;
}

void JSONWriter::endObject() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) newline();
    out_.push_back('}');
}

}  // namespace tolvane
