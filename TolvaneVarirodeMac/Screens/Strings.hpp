#pragma once

#include <cstdint>
#include <filesystem>
#include <locale>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane {

// One string table of the application: key to text, read from "<language>.json" in the
// bundle's Resources folder (a JSON object of strings).
class Strings final {
public:
    using Argument = std::variant<std::string, std::int64_t, double>;

    Strings() = default;
    Strings(std::map<std::string, std::string> table, std::locale locale)
        : table_(std::move(table)), locale_(std::move(locale)) {}

    // The table of `language` in `resources`, else the English one, else an empty table.
    // Never fails: a missing or malformed file gives an empty table, whose lookups return
    // their keys.
    static Strings load(const std::filesystem::path& resources,
                        const std::optional<std::string>& language, std::locale locale);

    // The text of `key`, or the key itself when the table has none.
    std::string text(std::string_view key) const;
    // The text formatted with `arguments`: "%@" takes a text, "%d", "%ld" and "%lld" an
    // integer, "%f" and "%.Nf" a number, "%%" is a percent sign; numbers follow the locale's
    // decimal separator. "%2$@" (any of them with "N$") takes the N-th argument, so that a
    // language may reorder them. A placeholder without an argument, or of the wrong kind,
    // stays as written.
    std::string format(std::string_view key, const std::vector<Argument>& arguments) const;
    // The locale the table formats numbers with.
    const std::locale& locale() const { return locale_; }

    // The process-wide table that `tr` reads; set once by the application at start.
    static void install(Strings strings);
    static const Strings& current();

private:
    std::map<std::string, std::string> table_;
    std::locale locale_;
};

// The localised text of `key`, formatted when arguments are given.
std::string tr(std::string_view key);
template <class... Args>
std::string tr(std::string_view key, Args&&... args) {
    return Strings::current().format(key, {Strings::Argument(std::forward<Args>(args))...});
}

}  // namespace tolvane
