#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The command line of the recording self-test ("--record-selftest"), which
// records the sibling test game straight through the capture layer for a
// given time with scheduled pauses, then writes the movie and its recording
// report. Parsed only once the DEV gate is open.
struct SelfTestOptions {
    using Seconds = std::chrono::duration<double>;

    static constexpr std::string_view flag = "--record-selftest";

    struct Pause {
        Seconds at{0.0};      // from the start of the recording
        Seconds length{0.0};  // 0 until "--pause-for" sets it

        friend bool operator==(const Pause&, const Pause&) = default;
    };

    Seconds length{20.0};
    std::vector<Pause> pauses;
    std::string outputPath;  // the movie
    std::string reportPath;  // the JSON recording report
    std::optional<std::string> gamePath;

    // `arguments` includes the program path. Nothing without the flag, or
    // without both "--output" and "--report". "--seconds", "--pause-at" and
    // "--pause-for" take a C-locale number that spans the whole next
    // argument; a next argument that is no number is left for the walk to
    // read as an option. Path options take the next argument whatever it is,
    // and as the last argument clear their field. Later options win, except
    // "--pause-at", which adds a pause each time. No range is checked here.
    static std::optional<SelfTestOptions> parse(const std::vector<std::string>& arguments);
    // The same behind the DEV gate: nothing for any other identifier.
    static std::optional<SelfTestOptions> gated(const std::vector<std::string>& arguments,
                                                const std::optional<std::string>& bundleId);

    // A positive length, and pauses in order that start at 0 or later, have
    // no negative length, do not overlap (touching is fine) and end within
    // the recording. Not-a-number anywhere fails.
    bool isConsistent() const;

    friend bool operator==(const SelfTestOptions&, const SelfTestOptions&) = default;
};

}  // namespace tolvane
