#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tolvane {

// Receives the events of one JSON text in document order. The reader checks
// the grammar, the UTF-8 of the whole text and the nesting depth, so a
// builder only has to assemble what it is told.
class JSONBuilder {
public:
    virtual ~JSONBuilder() = default;
    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    // A number written without fraction or exponent that fits int64.
    virtual void integer(std::int64_t value) = 0;
    // Every other number; always finite.
    virtual void number(double value) = 0;
    virtual void string(std::string&& value) = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;
    virtual void beginObject() = 0;
    // The key of the member whose value comes next.
    virtual void key(std::string&& key) = 0;
    virtual void endObject() = 0;
};

// Why a text was refused, and the byte offset of the offending byte (the
// text's length when it ended early; 0 for a refusal by depth or range).
struct JSONReadError final : std::exception {
    JSONReadError(std::string why, std::size_t offset) : why(std::move(why)), offset(offset) {}
    const char* what() const noexcept override { return why.c_str(); }
    std::string why;
    std::size_t offset;
};

struct JSONReader final {
    JSONReader() = delete;

    // Reads exactly one JSON text (RFC 8259, any value at the top level,
    // an optional leading UTF-8 byte order mark) into `builder`. Throws
    // JSONReadError for malformed or truncated text, ill-formed UTF-8, a
    // number too large for a double, or arrays and objects nested more than
    // `maximumDepth` deep. After a throw the builder holds a partial tree
    // that the caller discards.
    static void read(std::string_view bytes, JSONBuilder& builder, int maximumDepth);
};

}  // namespace tolvane
