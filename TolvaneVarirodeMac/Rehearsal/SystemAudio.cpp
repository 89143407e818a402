/*
 * Reads the default output's volume and mute switch through hostkit with a limit of 2000 ms, and
 * hands both, absent values included, to the self-tests' silence rule.
 */
#include "TolvaneVarirodeMac/Rehearsal/SystemAudio.hpp"

#include "HostKit/Audio/OutputState.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"

namespace tolvane {

SystemAudio::OutputState SystemAudio::outputState() {
    const hostkit::OutputState state = hostkit::defaultOutputState(2000);
    return {state.volume, state.muted};
}

bool SystemAudio::outputIsSilent() {
    const OutputState state = outputState();
    return SelfTestPolicy::audioIsSilent(state.volume, state.muted);
}

}  // namespace tolvane
