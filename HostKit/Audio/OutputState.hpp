#pragma once

#include <optional>

namespace tolvane::hostkit {

// The default sound output as the sound server reports it: the default
// sink's volume and its mute switch. Read only, never changed.
struct OutputState {
    // The loudest channel as a fraction of the server's normal volume
    // (1.0 is 100 %, 0.0 is silence; above 1.0 is amplified).
    std::optional<float> volume;
    std::optional<bool> muted;

    friend bool operator==(const OutputState&, const OutputState&) = default;
};

// Asks the PulseAudio (or PipeWire pulse) server once. Both values are absent
// when no server answers within `timeoutMs`, when it has no default sink, or
// when that sink cannot be read.
OutputState defaultOutputState(int timeoutMs = 2000);

}  // namespace tolvane::hostkit
