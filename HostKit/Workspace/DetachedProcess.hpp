#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::hostkit {

// The one way this tree starts a program that lives on by itself: directly (no shell), in a
// session of its own so it is not in our process group or terminal, with an empty signal mask
// and default dispositions (we block SIGTERM and ignore SIGPIPE, and both would be inherited),
// standard input from /dev/null and no descriptor from 3 up. A thread of ours reaps it when it
// ends, so it never lingers as a zombie while we run.
struct DetachedProcess final {
    DetachedProcess() = delete;

    enum class Output {
        inherit,     // our standard output and error, so a terminal or the journal sees it
        nullDevice,  // /dev/null
    };

    struct Options {
        Output output = Output::inherit;
        // Look `executable` up in PATH when it holds no '/'.
        bool searchPath = false;
    };

    // Starts `executable` with argv[0] its path and then `arguments`, with our environment.
    // Returns once the new program image runs; throws std::system_error with the errno of a
    // failed start (a missing or non-executable file among them).
    static std::int32_t start(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments, const Options& options);
    static std::int32_t start(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments) {
        return start(executable, arguments, Options{});
    }

    // The same program start, but only once this process has ended (all its threads gone),
    // however long that takes: a relaunch whose new instance must not overlap the old one.
    // The waiting child is forked now and runs nothing but system calls until its exec, so a
    // program that turns out missing by then fails silently; what can be checked beforehand
    // (the file is an executable we may run, this process can be watched) throws
    // std::system_error now. Returns the waiting child's pid, which the program keeps.
    static std::int32_t startAfterThisProcessEnds(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const Options& options);
    static std::int32_t startAfterThisProcessEnds(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments) {
        return startAfterThisProcessEnds(executable, arguments, Options{});
    }
};

}  // namespace tolvane::hostkit
