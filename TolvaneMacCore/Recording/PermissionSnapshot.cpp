/*
 * Converts microphone states to names and back through one shared table, whose order must match
 * the enum because both directions treat the index as the enumerator's value.
 */
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"

#include <array>

namespace tolvane::microphone_state {

namespace {
constexpr std::array<std::string_view, 4> names = {"authorized", "denied", "notDetermined",
                                                   "restricted"};
}

std::string_view rawValue(MicrophoneState state) { return names[static_cast<std::size_t>(state)]; }

// An unknown or empty name matches no entry and gives nothing, not a default state.
std::optional<MicrophoneState> fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw) return static_cast<MicrophoneState>(i);
    }
    return std::nullopt;
}

}  // namespace tolvane::microphone_state
