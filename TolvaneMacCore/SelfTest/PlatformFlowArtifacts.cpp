/*
 * Builds screenshot names in two steps: label describes the moment in the flow, and fileName turns
 * such a label and a running index into a name made only of ASCII letters, digits, "-" and the
 * ".png" ending. Both are pure functions of their arguments.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowArtifacts.hpp"

#include <vector>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

namespace {

std::string_view stepName(InstallStep step) {
    switch (step) {
        case InstallStep::ready:
            return "ready";
        case InstallStep::installing:
            return "installing";
        case InstallStep::installed:
            return "installed";
        case InstallStep::launching:
            return "launching";
    }
    // Reached only by a value outside the enumeration, since each step returns above.
    return "ready";
}

// Takes a whole grapheme cluster: anything longer than one byte, such as an accented letter, is
// refused before its bytes are looked at.
bool isAsciiAlphanumeric(std::string_view character) {
    if (character.size() != 1) return false;
    const char c = character.front();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string PlatformFlowArtifacts::label(FlowStage stage, std::optional<InstallStep> installStep,
                                         const std::optional<std::string>& suffix) {
    std::string out(flow_stage::rawValue(stage));
    if (stage == FlowStage::install && installStep)
        out += "-" + std::string(stepName(*installStep));
    // An empty suffix leaves a "-" at the end of the label, which fileName later drops.
    if (suffix) out += "-" + *suffix;
    return out;
}

std::string PlatformFlowArtifacts::fileName(std::int64_t index, std::string_view label) {
    // Lower-cased first, then judged per grapheme cluster: "é" written as "e"
    // and a combining accent is one character and becomes one "-".
    std::string cleaned;
    for (const std::string& character : Unicode::graphemes(Unicode::lowercased(label))) {
        cleaned += isAsciiAlphanumeric(character) ? character : std::string("-");
    }
    std::string joined;
    std::size_t start = 0;
    // Copies the non-empty pieces between dashes: "-a--b-" gives "a-b". After a final dash start
    // equals the size, where find is still valid and the empty piece is skipped.
    while (start <= cleaned.size()) {
        const auto dash = cleaned.find('-', start);
        const auto end = dash == std::string::npos ? cleaned.size() : dash;
        if (end > start) {
            if (!joined.empty()) joined += "-";
            joined += cleaned.substr(start, end - start);
        }
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (joined.empty()) joined = "stage";
    // Examples: 7 gives "07", 12 gives "12" and -3 gives "00".
    const std::string number =
        index < 10 ? "0" + std::to_string(index < 0 ? 0 : index) : std::to_string(index);
    return number + "-" + joined + ".png";
}

}  // namespace tolvane
