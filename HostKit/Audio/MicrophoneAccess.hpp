#pragma once

namespace tolvane::hostkit {

// The microphone as the sound server reports it to this process.
enum class MicrophoneAccess {
    available,  // the server answers and has a default source
    missing,    // no default source, or no server that answers in time
    refused,    // the server refused this client
};

// Asks the PulseAudio (or PipeWire pulse) server once; gives up after
// `timeoutMs` so a hung server never stalls the caller.
MicrophoneAccess probeMicrophone(int timeoutMs = 2000);

}  // namespace tolvane::hostkit
