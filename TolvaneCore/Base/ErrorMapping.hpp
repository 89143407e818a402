#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "TolvaneCore/Base/UserMessage.hpp"

namespace tolvane {

// Pure folding of errors into wire codes and participant messages.
struct ErrorMapping final {
    ErrorMapping() = delete;

    // Server text shown to the participant is cut to 400 characters
    // (grapheme clusters) and then to 800 Unicode scalars, so a text of
    // stacked combining marks cannot grow without bound.
    static constexpr std::size_t maximumServerTextLength = 400;
    static constexpr std::size_t maximumServerTextScalars = 800;

    // The code of any error: an APIError's code (a 409 "test_concluded"
    // whose details say "reason": "session_recording_done" gives that
    // reason), "cancelled" for task cancellation and cancelled transfers,
    // "network" for other URL-loading and POSIX errors, else "unexpected".
    static std::string code(const std::exception_ptr& error);
    static std::string code(const std::exception& error);

    // The server's text with line breaks and spaces folded into single
    // spaces, control, format and default-ignorable scalars dropped, trimmed
    // and cut to the limits above; absent when nothing visible remains.
    static std::optional<std::string> serverText(const std::optional<std::string>& text);

    static UserMessage message(const std::exception_ptr& error);
    static UserMessage message(const std::exception& error);
};

}  // namespace tolvane
