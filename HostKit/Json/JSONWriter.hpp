#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Streams JSON text into a string, in the order the caller gives. Compact
// form has no white space at all; pretty form puts each array element and
// object member on its own line, indented by two spaces a level, with ": "
// after a key; empty arrays and objects stay "[]" and "{}". Strings are
// written as UTF-8 with only the quote, the backslash and control
// characters escaped ("/" stays as it is).
class JSONWriter final {
public:
    explicit JSONWriter(bool pretty = false) : pretty_(pretty) {}

    // Each of these throws std::invalid_argument for a value JSON cannot
    // carry (a non-finite double, a string that is not well-formed UTF-8).
    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void number(double value);
    void string(std::string_view value);
    void beginArray();
    void endArray();
    void beginObject();
    void key(std::string_view key);
    void endObject();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

    // The shortest decimal text that reads back as the same double, with a
    // ".0" kept on integral values ("2.0", "0.1", "1e+16", "1.5e-07").
    // Exponent form is used below 1e-4 and above 2^53 in magnitude.
    // Non-finite values give "inf", "-inf" and "nan".
    static std::string numberText(double value);

    // One string as a JSON string literal, escaped as above; with
    // escapeSlash, "/" is written as "\/" too. Throws std::invalid_argument
    // for text that is not well-formed UTF-8.
    static std::string quoted(std::string_view text, bool escapeSlash = false);

private:
    struct Level {
        bool object;
        bool empty;
    };
    void beforeValue();
    void newline();
    static void appendQuoted(std::string& out, std::string_view text, bool escapeSlash);

    bool pretty_;
    bool afterKey_ = false;
    std::vector<Level> levels_;
    std::string out_;
};

}  // namespace tolvane
