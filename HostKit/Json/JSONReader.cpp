#include "HostKit/Json/JSONReader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvane {
namespace {

// Forwards nlohmann's SAX events to a JSONBuilder. The parser behind
// sax_parse keeps its own state on the heap, not on the call stack, so a text
// of a million "[" costs no stack; the depth cap bounds the builder's work.
class Forwarder final {
public:
    using json = nlohmann::json;

    Forwarder(JSONBuilder& builder, int maximumDepth)
        : builder_(builder), maximumDepth_(maximumDepth) {}

    bool null() {
        builder_.null();
        return true;
    }
    bool boolean(bool value) {
        builder_.boolean(value);
        return true;
    }
    bool number_integer(json::number_integer_t value) {
        builder_.integer(static_cast<std::int64_t>(value));
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value) {
        // 9223372036854775808 and up do not fit int64: they are doubles.
        if (value <=
            static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            builder_.integer(static_cast<std::int64_t>(value));
        } else {
            builder_.number(static_cast<double>(value));
        }
        return true;
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        // 1e400 overflows to infinity, which no JSON text can stand for.
        if (!std::isfinite(value)) return fail("number out of range");
        builder_.number(value);
        return true;
    }
    bool string(json::string_t& value) {
        builder_.string(std::move(value));
        return true;
    }
    bool binary(json::binary_t&) { return fail("binary value"); }
    bool start_object(std::size_t) {
        if (++depth_ > maximumDepth_)
            return fail("nesting deeper than " + std::to_string(maximumDepth_));
        builder_.beginObject();
        return true;
    }
    bool key(json::string_t& key) {
        builder_.key(std::move(key));
        return true;
    }
    bool end_object() {
        --depth_;
        builder_.endObject();
        return true;
    }
    bool start_array(std::size_t) {
        if (++depth_ > maximumDepth_)
            return fail("nesting deeper than " + std::to_string(maximumDepth_));
        builder_.beginArray();
        return true;
    }
    bool end_array() {
        --depth_;
        builder_.endArray();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) {
        // nlohmann counts characters read, the offending one included.
        offset_ = position > 0 ? position - 1 : 0;
        why_ = error.what();
        return false;
    }

    JSONReadError error() const {
        return JSONReadError(why_.empty() ? "invalid JSON" : why_, offset_.value_or(0));
    }

private:
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    JSONBuilder& builder_;
    int maximumDepth_;
    int depth_ = 0;
    std::string why_;
    std::optional<std::size_t> offset_;
};

}  // namespace

void JSONReader::read(std::string_view bytes, JSONBuilder& builder, int maximumDepth) {
    // No JSON text holds a raw NUL (strings escape it as \u0000), and the
    // lexer below would take one for the end of input, accepting "[1]" NUL
    // followed by anything at all.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw JSONReadError("NUL byte in JSON text", nul);
    }
    Forwarder forwarder(builder, maximumDepth);
    const char* first = bytes.data();
    const char* last = bytes.data() + bytes.size();
    if (!nlohmann::json::sax_parse(first, last, &forwarder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
        JSONReadError error = forwarder.error();
        error.offset = std::min(error.offset, bytes.size());
        throw error;
    }
}

}  // namespace tolvane
