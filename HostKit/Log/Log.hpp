#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tolvane::hostkit {

enum class LogLevel { info, warning, error };

// One line on standard error for an operator running the recorder from a terminal or reading
// the journal: "tolvane <level> <area>: <message>". The message is a fixed sentence of the
// caller, perhaps with an error's own text; it never carries a token, an access code or a
// signed address. As a last guard, the query and fragment of any web address in it are
// dropped and line breaks become spaces, so one call is always exactly one line.
struct Log final {
    Log() = delete;

    // Never throws (a line that cannot be made is lost), so it fits the catch-all of a
    // noexcept function.
    static void write(LogLevel level, std::string_view area, std::string_view message) noexcept;
    static void warning(std::string_view area, std::string_view message) noexcept {
        write(LogLevel::warning, area, message);
    }
    static void error(std::string_view area, std::string_view message) noexcept {
        write(LogLevel::error, area, message);
    }
    // A warning "<what>: <what the error says of itself>", for a catch-all that goes on
    // without the step that failed.
    static void failure(std::string_view area, std::string_view what,
                        const std::exception_ptr& error) noexcept;

    // An exception's what(), or that it is not a std::exception.
    static std::string describe(const std::exception_ptr& failure);
    // The line `write` produces, without the newline.
    static std::string line(LogLevel level, std::string_view area, std::string_view message);
};

}  // namespace tolvane::hostkit
