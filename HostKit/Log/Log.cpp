#include "HostKit/Log/Log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tolvane::hostkit {

namespace {

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    return "error";
}

bool endsAddress(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
           c == '>';
}

// The message with line breaks as spaces and every web address cut at its '?' or '#': a
// signed address carries its signature there.
std::string cleaned(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t scheme = message.find("://", at);
        const std::size_t stop = scheme == std::string_view::npos ? message.size() : scheme + 3;
        for (; at < stop; ++at) {
            const char c = message[at];
            out.push_back(c == '\n' || c == '\r' ? ' ' : c);
        }
        if (scheme == std::string_view::npos) break;
        bool dropping = false;
        for (; at < message.size() && !endsAddress(message[at]); ++at) {
            if (!dropping && (message[at] == '?' || message[at] == '#')) {
                dropping = true;
                out += "?...";
            }
            if (!dropping) out.push_back(message[at]);
        }
    }
    return out;
}

}  // namespace

std::string Log::line(LogLevel level, std::string_view area, std::string_view message) {
    std::string text = "tolvane ";
    text += levelName(level);
    text += ' ';
    text += cleaned(area);
    text += ": ";
    text += cleaned(message);
    return text;
}

void Log::write(LogLevel level, std::string_view area, std::string_view message) noexcept {
    std::string text;
    try {
        text = line(level, area, message) + "\n";
    } catch (...) {
        return;  // out of memory: there is no line to write
    }
    // One write, so lines of several threads never interleave; a full or closed standard error
    // loses the line, which nothing here can report.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void Log::failure(std::string_view area, std::string_view what,
                  const std::exception_ptr& error) noexcept {
    try {
        std::string message(what);
        message += ": ";
        message += describe(error);
        write(LogLevel::warning, area, message);
    } catch (...) {
        write(LogLevel::warning, area, what);  // the error's own words did not fit in memory
    }
}

std::string Log::describe(const std::exception_ptr& failure) {
    if (!failure) return "no error";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an error that is not a std::exception";
    }
}

}  // namespace tolvane::hostkit
