/*
 * Parses, queries, writes, compares and hashes JSON trees. parse() feeds the reader's events to
 * TreeBuilder, which stacks open containers and hands back the finished root; encoded() walks a
 * tree the other way into a writer. Arrays and objects sit behind shared pointers to const, so
 * copying a value shares its subtree. Equality treats canonically equivalent Unicode text as
 * equal, and hash() has to follow the same rule. The plain accessors return nothing on a kind
 * mismatch, while the opt readers fall back to 0, an empty string or false.
 */
#include "TolvaneCore/Json/JSONValue.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>

#include "HostKit/Json/JSONReader.hpp"
#include "HostKit/Json/JSONWriter.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"
#include "HostKit/Text/Unicode.hpp"

namespace tolvane {
namespace {

// Positions of the alternatives in Storage. The order must match both Storage and Kind, because
// kind() casts the variant index straight to Kind: a double is alternative 3, and Kind::number is
// 3 too.
enum Index : std::size_t {
    nullIndex,
    boolIndex,
    intIndex,
    doubleIndex,
    stringIndex,
    arrayIndex,
    objectIndex
};

// Assembles the reader's events into a tree. Containers are built in place
// on a stack and frozen into shared immutable storage when they close.
class TreeBuilder final : public JSONBuilder {
public:
    void null() override { add(JSONValue()); }
    void boolean(bool value) override { add(JSONValue(value)); }
    void integer(std::int64_t value) override { add(JSONValue(value)); }
    void number(double value) override { add(JSONValue(value)); }
    void string(std::string&& value) override { add(JSONValue(std::move(value))); }
    void beginArray() override { stack_.push_back(Frame{false, {}, {}, {}}); }
    void endArray() override {
        // The contents are moved out before the pop destroys the frame, and the pop comes before
        // add(), which must find the parent on top of the stack and not the container being
        // closed.
        JSONValue::Array array = std::move(stack_.back().array);
        stack_.pop_back();
        add(JSONValue(std::move(array)));
    }
    void beginObject() override { stack_.push_back(Frame{true, {}, {}, {}}); }
    // The key waits in the object's own frame until its value is complete. For {"a":[1]} the array
    // fills a frame above it, and add() uses "a" when that array closes.
    void key(std::string&& key) override { stack_.back().key = std::move(key); }
    void endObject() override {
        JSONValue::Object members = std::move(stack_.back().members);
        stack_.pop_back();
        add(JSONValue(std::move(members)));
    }

    // Moves the root out, so a builder gives up its tree once, after the reader has finished.
    JSONValue take() { return std::move(root_); }

private:
    struct Frame {
        bool object;
        JSONValue::Array array;
        JSONValue::Object members;
        std::string key;
    };

    // Places a finished value: it becomes the root when no container is open, otherwise it joins
    // the innermost one. In [[1],2] the 1 goes to the inner frame, then the closed [1] and the 2
    // go to the outer one.
    void add(JSONValue value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& frame = stack_.back();
        if (frame.object) {
            // A key given twice keeps its last value.
            frame.members.insert_or_assign(std::move(frame.key), std::move(value));
        } else {
            frame.array.push_back(std::move(value));
        }
    }

    std::vector<Frame> stack_;
    JSONValue root_;
};

// Folds a value into a running hash. The step depends on order, which suits arrays but not object
// members.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4));
}

bool isASCII(std::string_view text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass as
    // ASCII.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Equal strings (canonical equivalence) must hash alike, so non-ASCII text is
// hashed in its composed form.
std::size_t hashText(std::string_view text) {
    // Composition leaves ASCII unchanged, so this shortcut agrees with the long way. The branches
    // can meet: the Kelvin sign U+212A composes to plain K, and the standard gives a string and a
    // string_view of the same characters the same hash.
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(Unicode::nfc(text));
}

// Object equality when keys differ byte-wise: keys are compared as Unicode
// text, so "é" precomposed and "e" + U+0301 name the same member.
bool equalByCanonicalKeys(const JSONValue::Object& a, const JSONValue::Object& b) {
    using Entry = std::pair<std::string, const JSONValue*>;
    const auto entries = [](const JSONValue::Object& object) {
        std::vector<Entry> out;
        out.reserve(object.size());
        for (const auto& [key, value] : object) out.emplace_back(Unicode::nfc(key), &value);
        // Composing the keys can change their byte order, so the map's order no longer holds and
        // the entries are sorted again before they are paired up.
        std::stable_sort(out.begin(), out.end(),
                         [](const Entry& x, const Entry& y) { return x.first < y.first; });
        return out;
    };
    const std::vector<Entry> left = entries(a);
    const std::vector<Entry> right = entries(b);
    // operator== has already found the sizes equal, so left's bound holds for right as well.
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].first != right[i].first || !(*left[i].second == *right[i].second)) return false;
    }
    return true;
}

}  // namespace

JSONValue JSONValue::parse(std::string_view bytes) {
    TreeBuilder builder;
    try {
        // If reading fails, the builder and its half-built tree are dropped, and the reader's
        // reason is carried over into a JSONParseError.
        JSONReader::read(bytes, builder, maximumDepth);
    } catch (const JSONReadError& error) {
        throw JSONParseError(error.why);
    }
    return builder.take();
}

JSONValue::Kind JSONValue::kind() const { return static_cast<Kind>(value_.index()); }

std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
    const Object* members = objectPtr();
    if (members == nullptr) return std::nullopt;
    // The exact key wins when several equivalent spellings are present. Only when it is absent
    // does the linear scan run, and that returns the first equivalent key in byte order.
    if (const auto found = members->find(std::string(key)); found != members->end())
        return found->second;
    for (const auto& [name, member] : *members) {
        if (Unicode::canonicallyEquivalent(name, key)) return member;
    }
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
    if (const bool* value = std::get_if<bool>(&value_)) return *value;
    return std::nullopt;
}

std::optional<std::string> JSONValue::stringValue() const {
    if (const std::string* value = std::get_if<std::string>(&value_)) return *value;
    return std::nullopt;
}

std::optional<std::string> JSONValue::nonBlankString() const {
    const std::string* value = std::get_if<std::string>(&value_);
    if (value == nullptr) return std::nullopt;
    std::string trimmed = Unicode::trimmingWhiteSpace(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<JSONValue::Object> JSONValue::objectValue() const {
    // Copies the map itself, though containers nested inside it stay shared. objectPtr() avoids
    // the copy.
    if (const Object* members = objectPtr()) return *members;
    return std::nullopt;
}

std::optional<JSONValue::Array> JSONValue::arrayValue() const {
    if (const Array* elements = arrayPtr()) return *elements;
    return std::nullopt;
}

const JSONValue::Object* JSONValue::objectPtr() const {
    // The pointer does not keep the storage alive; a JSONValue that shares it must outlast its
    // use.
    if (const auto* members = std::get_if<std::shared_ptr<const Object>>(&value_))
        return members->get();
    return nullptr;
}

const JSONValue::Array* JSONValue::arrayPtr() const {
    if (const auto* elements = std::get_if<std::shared_ptr<const Array>>(&value_))
        return elements->get();
    return nullptr;
}

std::optional<std::int64_t> JSONValue::int64Value() const {
    if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) return *value;
    if (const double* value = std::get_if<double>(&value_)) {
        // [-2^63, 2^63): both bounds are exact doubles, and every double in
        // between that has no fraction converts to int64 exactly.
        constexpr double limit = 9223372036854775808.0;
        // The tests come before the cast because converting a non-finite or out-of-range double is
        // undefined. 42.0 gives 42 and -2^63 passes, but 2^63 is refused, being one above the
        // largest int64.
        if (std::isfinite(*value) && std::trunc(*value) == *value && *value >= -limit &&
            *value < limit) {
            return static_cast<std::int64_t>(*value);
        }
    }
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    if (const double* value = std::get_if<double>(&value_)) return *value;
    if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) {
        return static_cast<double>(*value);
    }
    return std::nullopt;
}

std::int64_t JSONValue::optInt64() const {
    if (const auto value = int64Value()) return *value;
    // A number that has no int64Value, such as 5.5, is not text either and gives 0, while the
    // string " 42 " goes on to be trimmed and parsed as 42.
    const std::string* text = std::get_if<std::string>(&value_);
    if (text == nullptr) return 0;
    // Beyond the 64-bit range, or not a whole number: 0.
    return CLocaleNumber::integer(Unicode::trimmingSpacesAndTabs(*text)).value_or(0);
}

std::string JSONValue::optString(const std::optional<JSONValue>& value) {
    if (!value) return {};
    switch (value->value_.index()) {
        case boolIndex:
            return std::get<bool>(value->value_) ? "true" : "false";
        case intIndex:
            return std::to_string(std::get<std::int64_t>(value->value_));
        case doubleIndex:
            return JSONWriter::numberText(std::get<double>(value->value_));
        case stringIndex:
            return std::get<std::string>(value->value_);
        // Null, arrays and objects read as empty text, the same as a missing member.
        default:
            return {};
    }
}

bool JSONValue::optBool(const std::optional<JSONValue>& value) {
    if (!value) return false;
    if (const bool* flag = std::get_if<bool>(&value->value_)) return *flag;
    if (const std::string* text = std::get_if<std::string>(&value->value_)) {
        // Case is folded first, so "TRUE" counts as true. Numbers, 1 included, fall through to
        // false.
        return Unicode::canonicallyEquivalent(Unicode::lowercased(*text), "true");
    }
    return false;
}

std::string JSONValue::encoded(bool pretty) const {
    JSONWriter writer(pretty);
    // A lambda cannot name itself, so it receives itself as self in order to recurse into elements
    // and members.
    const auto write = [&writer](const auto& self, const JSONValue& value) -> void {
        switch (value.value_.index()) {
            case nullIndex:
                writer.null();
                return;
            case boolIndex:
                writer.boolean(std::get<bool>(value.value_));
                return;
            case intIndex:
                writer.integer(std::get<std::int64_t>(value.value_));
                return;
            case doubleIndex: {
                const double number = std::get<double>(value.value_);
                if (!std::isfinite(number))
                    throw JSONEncodeError("JSON has no form for a non-finite number");
                writer.number(number);
                return;
            }
            case stringIndex:
                writer.string(std::get<std::string>(value.value_));
                return;
            case arrayIndex:
                writer.beginArray();
                for (const JSONValue& element : *value.arrayPtr()) self(self, element);
                writer.endArray();
                return;
            default:
                // std::map orders keys byte-wise, which for UTF-8 is code point order.
                writer.beginObject();
                for (const auto& [key, member] : *value.objectPtr()) {
                    writer.key(key);
                    self(self, member);
                }
                writer.endObject();
                return;
        }
    };
    // An invalid_argument raised during the walk leaves as JSONEncodeError. The error thrown above
    // for a non-finite number is not an invalid_argument and passes through unchanged.
    try {
        write(write, *this);
    } catch (const std::invalid_argument& error) {
        throw JSONEncodeError(error.what());
    }
    return writer.take();
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Kinds must match, so the integer 1 and the number 1.0 are unequal even though int64Value()
    // gives 1 for both.
    if (a.value_.index() != b.value_.index()) return false;
    switch (a.value_.index()) {
        case nullIndex:
            return true;
        case boolIndex:
            return std::get<bool>(a.value_) == std::get<bool>(b.value_);
        case intIndex:
            return std::get<std::int64_t>(a.value_) == std::get<std::int64_t>(b.value_);
        case doubleIndex:
            return std::get<double>(a.value_) == std::get<double>(b.value_);
        case stringIndex:
            return Unicode::canonicallyEquivalent(std::get<std::string>(a.value_),
                                                  std::get<std::string>(b.value_));
        case arrayIndex: {
            const JSONValue::Array& x = *a.arrayPtr();
            const JSONValue::Array& y = *b.arrayPtr();
            // Copies share their storage, so the address test settles them without walking the
            // elements.
            return &x == &y || std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
        default: {
            const JSONValue::Object& x = *a.objectPtr();
            const JSONValue::Object& y = *b.objectPtr();
            if (&x == &y) return true;
            if (x.size() != y.size()) return false;
            // Equal sizes let both maps be walked in step. The first byte-wise key difference does
            // not prove inequality, so the whole comparison is then redone on composed keys.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first) return equalByCanonicalKeys(x, y);
                if (!(i->second == j->second)) return false;
            }
            return true;
        }
    }
}

std::size_t JSONValue::hash() const {
    // The kind goes in first, so values of different kinds, which are never equal, start from
    // different seeds.
    std::size_t seed = mix(0, value_.index());
    switch (value_.index()) {
        case nullIndex:
            return seed;
        case boolIndex:
            return mix(seed, std::get<bool>(value_) ? 1 : 0);
        case intIndex:
            return mix(seed, std::hash<std::int64_t>{}(std::get<std::int64_t>(value_)));
        case doubleIndex: {
            const double value = std::get<double>(value_);
            // 0.0 == -0.0, so both hash as +0.0.
            return mix(seed, std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value));
        }
        case stringIndex:
            return mix(seed, hashText(std::get<std::string>(value_)));
        case arrayIndex: {
            const Array& elements = *arrayPtr();
            seed = mix(seed, elements.size());
            for (const JSONValue& element : elements) seed = mix(seed, element.hash());
            return seed;
        }
        default: {
            // Combined by exclusive-or so the result ignores member order.
            std::size_t members = 0;
            // Equal objects can hold their members in different byte orders when their keys are
            // spelled with different code points; an order-dependent mix would give them different
            // hashes.
            for (const auto& [key, member] : *objectPtr())
                members ^= mix(hashText(key), member.hash());
            return mix(seed, members);
        }
    }
}

}  // namespace tolvane
