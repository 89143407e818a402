/*
 * Finds out whether the sound server lets this process in and has a default source. The caller's
 * thread runs a private main loop in short rounds, and onServerInfo() is called from within those
 * rounds, so the probe needs no lock. The first answer, a failed connection or the deadline ends
 * the wait.
 */
#include "HostKit/Audio/MicrophoneAccess.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace tolvane::hostkit {

namespace {

struct Probe {
    // Ends the wait in probeMicrophone(). If the deadline passes first, `result` keeps its initial
    // value, so silence counts as missing.
    bool done = false;
    MicrophoneAccess result = MicrophoneAccess::missing;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    const bool hasSource = info != nullptr && info->default_source_name != nullptr &&
                           std::strlen(info->default_source_name) > 0;
    probe->result = hasSource ? MicrophoneAccess::available : MicrophoneAccess::missing;
    probe->done = true;
}

}  // namespace

MicrophoneAccess probeMicrophone(int timeoutMs) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return MicrophoneAccess::missing;
    Probe probe;
    pa_context* context =
        pa_context_new(pa_mainloop_get_api(loop), "Tolvane Varirode permission probe");
    // No autospawn: a probe must not start a sound server as a side effect.
    if (context != nullptr &&
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool asked = false;
        while (!probe.done && std::chrono::steady_clock::now() < deadline) {
            // Wait at most 50 ms per round so the deadline is kept.
            pa_mainloop_prepare(loop, 50'000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
            const pa_context_state_t state = pa_context_get_state(context);
            // The state stays ready on later rounds, so `asked` keeps the request from being sent
            // again each time.
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                pa_operation* operation = pa_context_get_server_info(context, onServerInfo, &probe);
                if (operation != nullptr) pa_operation_unref(operation);
            } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                // An access error means a server is there but turned this client away; other
                // failures count as no server.
                probe.result = pa_context_errno(context) == PA_ERR_ACCESS
                                   ? MicrophoneAccess::refused
                                   : MicrophoneAccess::missing;
                probe.done = true;
            }
        }
        pa_context_disconnect(context);
    }
    // The context uses the loop's API, so it is released before the loop is freed.
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    return probe.result;
}

}  // namespace tolvane::hostkit
