/*
 * Loads a JSON table of texts, looks texts up by key and fills in printf-like patterns. One shared
 * table is put in place by install and read through current, on which tr relies. Lookups and
 * patterns do not fail: an unknown key comes back as itself, and a conversion that cannot be
 * filled stays in the output as written.
 */
#include "TolvaneVarirodeMac/Screens/Strings.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

namespace {

// A string table is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maximumTableBytes = 1 << 20;

// Gives nullopt for a file that is absent, too large, unreadable, malformed or not a JSON object,
// so load can move on to its next choice.
std::optional<std::map<std::string, std::string>> readTable(const std::filesystem::path& file) {
    try {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (error || size > maximumTableBytes) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        const JSONValue value = JSONValue::parse(bytes.str());
        const auto object = value.objectValue();
        if (!object) return std::nullopt;
        std::map<std::string, std::string> table;
        // An entry that is not a string is left out, and its key then behaves like an unknown one.
        for (const auto& [key, entry] : *object) {
            if (const auto text = entry.stringValue()) table.emplace(key, *text);
        }
        return table;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::mutex& currentLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<const Strings>& currentSlot() {
    // Starts with a default Strings, so current() has an object to return even before install.
    static std::shared_ptr<const Strings> slot = std::make_shared<const Strings>();
    return slot;
}

}  // namespace

Strings Strings::load(const std::filesystem::path& resources,
                      const std::optional<std::string>& language, std::locale locale) {
    // The fallback is per table, not per key: once the language's table loads, a key it lacks
    // yields the key itself, not the English text. If en.json fails too, the table is empty and
    // every lookup gives its key.
    if (language) {
        if (auto table = readTable(resources / (*language + ".json"))) {
            return Strings(std::move(*table), locale);
        }
    }
    if (auto table = readTable(resources / "en.json")) return Strings(std::move(*table), locale);
    return Strings({}, locale);
}

std::string Strings::text(std::string_view key) const {
    const auto found = table_.find(std::string(key));
    return found == table_.end() ? std::string(key) : found->second;
}

// Copies the pattern and replaces each conversion whose argument exists and has exactly the
// matching type. Plain conversions take arguments in turn through next; numbered ones leave next
// alone, so "%2$@ %@" with "a" and "b" gives "b a".
std::string Strings::format(std::string_view key, const std::vector<Argument>& arguments) const {
    const std::string pattern = text(key);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        std::size_t j = i + 1;
        if (pattern[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // "%2$@": the second argument, so that a language may reorder them.
        std::optional<std::size_t> position;
        {
            std::size_t k = j;
            std::size_t n = 0;
            // The bound on n stops at three digits at most, so a long run of digits cannot
            // overflow. Digits without a following "$" are not a position, which leaves "%5d" as
            // literal text.
            while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9' && n < 100) {
                n = n * 10 + static_cast<std::size_t>(pattern[k] - '0');
                ++k;
            }
            if (k > j && k < pattern.size() && pattern[k] == '$' && n >= 1) {
                position = n - 1;
                j = k + 1;
                if (j >= pattern.size()) {
                    out += '%';
                    continue;
                }
            }
        }
        std::size_t slot = position.value_or(next);
        // Called only once the argument is known to fit, so a failed conversion does not use up an
        // argument.
        const auto take = [&] {
            if (!position) ++next;
            return slot;
        };
        if (pattern[j] == '@') {
            if (slot < arguments.size() && std::holds_alternative<std::string>(arguments[slot])) {
                out += std::get<std::string>(arguments[take()]);
                i = j;
                continue;
            }
            out += '%';
            continue;
        }
        // %d, %ld, %lld, %f, %.Nf
        std::optional<int> precision;
        // Accepts a single digit of precision: "%.2f" gives 2 and moves j to the "f", while
        // "%.10f" stays literal.
        if (pattern[j] == '.' && j + 2 < pattern.size() && pattern[j + 1] >= '0' &&
            pattern[j + 1] <= '9' && pattern[j + 2] == 'f') {
            precision = pattern[j + 1] - '0';
            j += 2;
        }
        while (j < pattern.size() && pattern[j] == 'l' && !precision) ++j;
        const char conversion = j < pattern.size() ? pattern[j] : '\0';
        std::ostringstream number;
        number.imbue(locale_);
        bool done = false;
        if (slot < arguments.size()) {
            if (conversion == 'd' && std::holds_alternative<std::int64_t>(arguments[slot])) {
                // Integers without grouping, as the format asks for digits only.
                out += std::to_string(std::get<std::int64_t>(arguments[take()]));
                done = true;
            } else if (conversion == 'f' && std::holds_alternative<double>(arguments[slot])) {
                number.setf(std::ios::fixed);
                number.precision(precision.value_or(6));
                number << std::get<double>(arguments[take()]);
                std::string text = number.str();
                // Only the decimal separator follows the locale; no grouping.
                const auto& punct = std::use_facet<std::numpunct<char>>(locale_);
                std::string plain;
                // With "." for grouping and "," for decimals, 1234567.5 under "%.1f" arrives as
                // "1.234.567,5" and leaves as "1234567,5". A character that is also the decimal
                // separator is kept.
                for (const char c : text) {
                    if (c == punct.thousands_sep() && punct.grouping().size() > 0 &&
                        c != punct.decimal_point()) {
                        continue;
                    }
                    plain += c;
                }
                out += plain;
                done = true;
            }
        }
        if (done) {
            // Moves to the conversion letter, and the loop's own step passes it. On failure i
            // stays at the "%", so the rest of the conversion is copied as ordinary characters.
            i = j;
        } else {
            out += '%';
        }
    }
    return out;
}

// Replacing the slot drops its hold on the former table, so a reference obtained from current()
// must not be used past this call.
void Strings::install(Strings strings) {
    std::lock_guard lock(currentLock());
    currentSlot() = std::make_shared<const Strings>(std::move(strings));
}

// The lock covers reading the slot, not the use of the returned reference.
const Strings& Strings::current() {
    std::lock_guard lock(currentLock());
    // Installed once at start and never replaced afterwards while screens run.
    return *currentSlot();
}

std::string tr(std::string_view key) {
    // Without arguments the text is returned as it stands: a "%" in it is not interpreted.
    return Strings::current().text(key);
}

}  // namespace tolvane
