/*
 * Reads the default sink's volume and mute switch in one blocking call. The request is a chain:
 * once the context is ready, onServerInfo() gets the default sink's name and asks for that sink,
 * and onSinkInfo() stores the values. The callbacks run inside the loop rounds on the caller's
 * thread and share one Query on its stack. Values are returned only when the chain has reached its
 * end.
 */
#include "HostKit/Audio/OutputState.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tolvane::hostkit {

namespace {

struct Query {
    pa_context* context = nullptr;
    bool done = false;
    OutputState state;
};

// Runs once with the sink's data and once more to end the reply, and `done` is set by the second
// call. An error brings no data, so both values then stay absent.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0 || info == nullptr) {
        query->done = true;
        return;
    }
    query->state.muted = info->mute != 0;
    if (info->volume.channels > 0) {
        // Divided as doubles, since integer division would cut the fraction: 32,768 against a
        // normal volume of 65,536 gives 0.5.
        query->state.volume =
            static_cast<float>(static_cast<double>(pa_cvolume_max(&info->volume)) /
                               static_cast<double>(PA_VOLUME_NORM));
    }
}

void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info == nullptr || info->default_sink_name == nullptr ||
        std::strlen(info->default_sink_name) == 0) {
        // Without a default sink the query is finished, with both values absent, instead of
        // waiting for the deadline.
        query->done = true;
        return;
    }
    pa_operation* operation =
        pa_context_get_sink_info_by_name(context, info->default_sink_name, onSinkInfo, query);
    if (operation == nullptr) {
        query->done = true;
        return;
    }
    pa_operation_unref(operation);
}

}  // namespace

OutputState defaultOutputState(int timeoutMs) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return {};
    Query query;
    query.context = pa_context_new(pa_mainloop_get_api(loop), "Tolvane Varirode output probe");
    // No autospawn: reading the volume must not start a sound server.
    if (query.context != nullptr &&
        pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool asked = false;
        while (!query.done && std::chrono::steady_clock::now() < deadline) {
            // At most 50 ms per round so the deadline is kept.
            pa_mainloop_prepare(loop, 50'000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
            const pa_context_state_t state = pa_context_get_state(query.context);
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                pa_operation* operation =
                    pa_context_get_server_info(query.context, onServerInfo, &query);
                // No reply can follow, so the loop ends early; `done` is still false and an empty
                // state is returned.
                if (operation == nullptr) break;
                pa_operation_unref(operation);
            } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                break;
            }
        }
        pa_context_disconnect(query.context);
    }
    if (query.context != nullptr) pa_context_unref(query.context);
    pa_mainloop_free(loop);
    // Half an answer (the server went away in between) counts as none.
    if (!query.done) return {};
    return query.state;
}

}  // namespace tolvane::hostkit
