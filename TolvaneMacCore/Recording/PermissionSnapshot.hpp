#pragma once

#include <optional>
#include <string_view>

namespace tolvane {

// The microphone authorisation; raw values are the case names. An
// authorisation state the system adds later counts as `restricted`.
enum class MicrophoneState { authorized, denied, notDetermined, restricted };

namespace microphone_state {
std::string_view rawValue(MicrophoneState state);
// Case-sensitive: "Authorized" is no state.
std::optional<MicrophoneState> fromRawValue(std::string_view raw);
}  // namespace microphone_state

// Screen Recording and Microphone permission at one moment.
struct PermissionSnapshot {
    bool screenRecording = false;
    MicrophoneState microphone = MicrophoneState::notDetermined;

    bool isReady() const { return screenRecording && microphone == MicrophoneState::authorized; }
    bool shouldReturnToGate() const { return !isReady(); }
    // The system will still show its own request.
    bool canRequestMicrophone() const { return microphone == MicrophoneState::notDetermined; }
    // Only the system settings can change it.
    bool microphoneNeedsSettings() const {
        return microphone == MicrophoneState::denied || microphone == MicrophoneState::restricted;
    }

    friend bool operator==(const PermissionSnapshot&, const PermissionSnapshot&) = default;
};

enum class GateDecision { advance, relaunch, waitForSystem, showGate };

// What the permission screen does next.
struct PermissionGate final {
    PermissionGate() = delete;

    // A relaunched process never relaunches again, and a process that holds
    // a session waits rather than restart.
    static GateDecision decide(const PermissionSnapshot& snapshot,
                               std::optional<bool> freshProcessSeesScreenRecording,
                               bool alreadyRelaunched, bool sessionInProgress) {
        if (snapshot.microphone != MicrophoneState::authorized) return GateDecision::showGate;
        if (snapshot.screenRecording) return GateDecision::advance;
        if (!freshProcessSeesScreenRecording.value_or(false)) return GateDecision::showGate;
        if (alreadyRelaunched || sessionInProgress) return GateDecision::waitForSystem;
        return GateDecision::relaunch;
    }
};

// The settings pages the permission screen opens. On this host there is no
// per-application grant to change, so opening them shows nothing; the links
// stay as the permission screen names them.
struct SettingsLink final {
    SettingsLink() = delete;
    static constexpr std::string_view screenRecording =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr std::string_view microphone =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
};

}  // namespace tolvane
