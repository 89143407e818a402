/*
 * Turns the process arguments into the settings of a recording self-test and judges the pause
 * schedule they give. gated() asks SelfTestPolicy about the bundle identifier before parse() looks
 * at an argument, and parse() then walks the list once, left to right. Neither calls
 * isConsistent(), so a caller that needs a usable schedule must ask for that check after parsing.
 */
#include "TolvaneMacCore/SelfTest/SelfTestOptions.hpp"

#include <algorithm>

#include "HostKit/Text/CLocaleNumber.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

namespace tolvane {

std::optional<SelfTestOptions> SelfTestOptions::parse(const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), flag) == arguments.end()) {
        return std::nullopt;
    }
    SelfTestOptions options;
    // Held as optionals during the walk, so a path that was not given, or was cleared by a
    // trailing option, stays distinct from one given as empty text.
    std::optional<std::string> output;
    std::optional<std::string> report;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        if (option == "--seconds" || option == "--pause-at" || option == "--pause-for") {
            const auto value = hasNext ? CLocaleNumber::read(arguments[i + 1]) : std::nullopt;
            if (!value) continue;  // the next argument is read as an option
            ++i;
            if (option == "--seconds") {
                options.length = Seconds(*value);
            } else if (option == "--pause-at") {
                // "--pause-at 5 --pause-for 2 --pause-at 9" gives the pauses {5, 2} and {9, 0}.
                options.pauses.push_back({Seconds(*value), Seconds(0.0)});
            } else if (!options.pauses.empty()) {
                // The length goes to the latest pause. Before the first "--pause-at" there is
                // none, and the number is consumed without effect.
                options.pauses.back().length = Seconds(*value);
            }
            continue;
        }
        std::optional<std::string>* field = option == "--output"   ? &output
                                            : option == "--report" ? &report
                                            : option == "--game"   ? &options.gamePath
                                                                   : nullptr;
        if (field == nullptr) continue;
        // "--output --report x" stores "--report" as the output and then passes over x, so the
        // report stays unset and the parse gives nothing.
        if (hasNext) {
            *field = arguments[++i];
        } else {
            field->reset();
        }
    }
    if (!output || !report) return std::nullopt;
    options.outputPath = std::move(*output);
    options.reportPath = std::move(*report);
    return options;
}

std::optional<SelfTestOptions> SelfTestOptions::gated(const std::vector<std::string>& arguments,
                                                      const std::optional<std::string>& bundleId) {
    if (!SelfTestPolicy::isEnabled(bundleId)) return std::nullopt;
    return parse(arguments);
}

bool SelfTestOptions::isConsistent() const {
    // Each test asks for the good case, so not-a-number fails it.
    if (!(length.count() > 0.0)) return false;
    // The end of the previous pause, and 0 before the first. In a 20 second recording {5, 2} and
    // {7, 1} pass, as 7 is not before 7, while {5, 2} and {6, 1} fail.
    double end = 0.0;
    for (const Pause& pause : pauses) {
        const double at = pause.at.count();
        const double pauseLength = pause.length.count();
        if (!(at >= end) || !(pauseLength >= 0.0) || !(at + pauseLength <= length.count())) {
            return false;
        }
        end = at + pauseLength;
    }
    return true;
}

}  // namespace tolvane
