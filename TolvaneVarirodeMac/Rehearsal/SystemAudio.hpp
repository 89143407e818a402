#pragma once

#include <optional>

namespace tolvane {

// The default sound output's volume and mute switch, read for the rehearsals that play the
// test game's tone (they refuse to run unless the output is silent). Never changes them.
struct SystemAudio final {
    SystemAudio() = delete;

    struct OutputState {
        std::optional<float> volume;  // 0.0 to 1.0 at the server's normal volume
        std::optional<bool> muted;
    };

    // The default sink of the sound server; both absent when there is no server or no
    // default sink, or it does not answer within 2 s. Any thread.
    static OutputState outputState();
    // The same through the silence rule of the self-tests.
    static bool outputIsSilent();
};

}  // namespace tolvane
