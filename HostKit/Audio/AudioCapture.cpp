/*
 * Records the default microphone and the sound of chosen processes, and hands both out as timed
 * chunks. PulseClient owns the loop, the context and the retry timer, and calls ready() on each
 * new connection and lost() when one breaks. The microphone opens one stream and passes its
 * samples straight on. For application sound, sink inputs are matched by process id, each gets its
 * own monitor stream, and mix() and emit() join them on one timeline. Streams and the mix belong
 * to the loop's lock, while small mutexes cover what callers' threads share. The handler has to be
 * stored before begin(), because chunks may arrive at once.
 */
#include "HostKit/Audio/AudioCapture.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "HostKit/Workspace/Processes.hpp"

namespace tolvane::hostkit {

namespace {

constexpr std::int64_t nanos = 1'000'000'000;
constexpr std::int64_t rate = 48'000;
// A chunk whose measured time is within 50 ms of where the previous one
// ended is placed right after it, so capture jitter never opens gaps.
constexpr std::int64_t continuityFrames = 2'400;
// After the server went away the next connection is tried 500 ms later.
constexpr pa_usec_t reconnectUs = 500'000;

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nanos + ts.tv_nsec;
}

// Whole seconds and the remainder are converted apart, because frames * nanos would overflow 64
// bits after about 53 hours of sound. For example, 2,400 frames give 2,400 * 1,000,000,000 /
// 48,000 = 50,000,000 ns.
std::int64_t framesToNs(std::int64_t frames) {
    return (frames / rate) * nanos + (frames % rate) * nanos / rate;
}
std::int64_t nsToFrames(std::int64_t ns) {
    return (ns / nanos) * rate + (ns % nanos) * rate / nanos;
}

// When the chunk just read began, from the stream's own latency figure.
std::int64_t chunkStartNs(pa_stream* stream, std::int64_t frames) {
    pa_usec_t latency = 0;
    int negative = 0;
    const std::int64_t now = monotonicNs();
    // The latency, in microseconds, tells how long ago the next frame to be read was captured. The
    // call fails while no timing data has arrived; then, or when the figure is negative, the chunk
    // is taken to have ended just now, so 960 frames began 20 ms ago.
    if (pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
        return now - static_cast<std::int64_t>(latency) * 1000;
    }
    return now - framesToNs(frames);
}

// Keeps a stream's chunks back to back on one clock.
struct Continuity {
    std::optional<std::int64_t> anchorNs;
    std::int64_t frames = 0;

    // With an anchor of 0 and 960 frames so far, the next chunk is expected at 20 ms. Measured at
    // 27 ms, it is still placed at 20 ms; measured at 90 ms, it is 70 ms off, so a new run starts
    // at 90 ms. `count` must include holes, or sound after a short hole would be placed too early.
    std::int64_t place(std::int64_t measuredNs, std::int64_t count) {
        if (anchorNs) {
            const std::int64_t expected = *anchorNs + framesToNs(frames);
            if (std::llabs(measuredNs - expected) <= framesToNs(continuityFrames)) {
                frames += count;
                return expected;
            }
        }
        anchorNs = measuredNs;
        frames = count;
        return measuredNs;
    }
};

std::optional<std::int32_t> parentOf(std::int32_t pid) {
    const std::optional<hostkit::ProcessStatus> status = hostkit::processStatus(pid);
    if (!status) return std::nullopt;
    return status->parent;
}

// The process or one of its ancestors is among `pids` (a game that plays
// through a helper child counts as the game).
bool belongs(std::int32_t pid, const std::set<std::int32_t>& pids) {
    // Checks the process and at most 15 ancestors, stopping at pid 1, so a parent chain that
    // changes while it is read cannot keep this going.
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        if (pids.contains(pid)) return true;
        const std::optional<std::int32_t> parent = parentOf(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

// One connection to the sound server on a threaded main loop, made again
// whenever the server goes away. Callbacks run on the loop's thread with the
// loop locked.
class PulseClient {
public:
    virtual ~PulseClient() = default;

    // `name` is kept as a pointer and used again on each reconnect, so it must outlive the client;
    // both callers pass literals. The loop is already running when connect() is called, hence the
    // lock.
    void begin(const char* name) {
        name_ = name;
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        connect();
        pa_threaded_mainloop_unlock(loop_);
    }

    bool hasLoop() const { return loop_ != nullptr; }

    // Must be called from outside the loop's thread, since it waits for that thread to finish. A
    // second call finds no loop and returns, which lets the destructors call stop() again.
    void end() {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        // Set before anything is torn down, so that scheduleRetry() arms no new timer from here
        // on.
        stopping_ = true;
        closeStreams();
        if (retry_ != nullptr) {
            api()->time_free(retry_);
            retry_ = nullptr;
        }
        if (context_ != nullptr) {
            // The callbacks go first because disconnecting changes the context's state, which
            // would otherwise run onState() in the middle of the teardown.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        // Unlocked before the stop, because stopping joins the loop's thread, and that thread
        // needs the lock to finish its current round.
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

protected:
    virtual void ready() = 0;
    // The connection is gone; streams are already dead.
    virtual void lost() = 0;
    virtual void closeStreams() = 0;

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    pa_context* context() const { return context_; }
    bool stopping() const { return stopping_; }

private:
    void connect() {
        context_ = pa_context_new(api(), name_);
        if (context_ == nullptr) return scheduleRetry();
        pa_context_set_state_callback(context_, onState, this);
        // No autospawn: a recorder must not start a sound server; NOFAIL
        // waits for one that is still coming up.
        if (pa_context_connect(
                context_, nullptr,
                static_cast<pa_context_flags_t>(PA_CONTEXT_NOAUTOSPAWN | PA_CONTEXT_NOFAIL),
                nullptr) < 0) {
            dropContext();
            scheduleRetry();
        }
    }

    void dropContext() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    void scheduleRetry() {
        // A pending timer is kept, so several failures of one connection lead to a single retry.
        if (stopping_ || retry_ != nullptr) return;
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, reconnectUs);
        retry_ = api()->time_new(api(), &when, onRetry, this);
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                        void* userdata) {
        auto* self = static_cast<PulseClient*>(userdata);
        api->time_free(event);
        // Cleared along with the freed event, or scheduleRetry() would take it for a pending timer
        // and not retry again.
        self->retry_ = nullptr;
        if (self->stopping_) return;
        self->dropContext();
        self->connect();
    }

    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseClient*>(userdata);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                self->ready();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                if (self->stopping_) return;
                self->lost();
                self->scheduleRetry();
                break;
            default:
                break;
        }
    }

    const char* name_ = "";
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    bool stopping_ = false;
};

// Takes the pointer by reference and nulls it, so a second call does nothing. Callbacks are
// removed first, so the disconnect cannot re-enter the owner through onStreamState(). A stream
// that is neither connected nor connecting is merely released.
void dropStream(pa_stream*& stream) {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY ||
        pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    stream = nullptr;
}

// About 20 ms of sound per chunk.
pa_buffer_attr recordAttributes(std::uint32_t bytesPerFrame) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 960 frames at 48,000 a second are 20 ms: 1,920 bytes for the microphone's 2-byte frames,
    // 7,680 for stereo float. The value -1 leaves a field to the server.
    attr.fragsize = 960 * bytesPerFrame;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    return attr;
}

}  // namespace

// MARK: microphone

struct MicrophoneCapture::State final : PulseClient {
    // Guards handler, recording and refused, which start() and stop() share with the loop's
    // thread. The stream and the continuity are covered by the loop's lock instead.
    std::mutex mutex;
    std::condition_variable changed;
    Handler handler;
    pa_stream* stream = nullptr;
    bool recording = false;
    bool refused = false;
    Continuity continuity;

    void ready() override {
        // Asks about the default source before opening a stream, so a server without one is
        // reported at once instead of by timeout. Releasing the operation gives up the reference,
        // not the request.
        pa_operation* op = pa_context_get_server_info(context(), onServerInfo, this);
        if (op != nullptr) pa_operation_unref(op);
    }

    void lost() override {
        dropStream(stream);
        continuity = {};
    }

    void closeStreams() override { dropStream(stream); }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (info == nullptr || info->default_source_name == nullptr ||
            *info->default_source_name == '\0') {
            std::lock_guard lock(self->mutex);
            self->refused = true;
            self->changed.notify_all();
            return;
        }
        self->open();
    }

    void open() {
        dropStream(stream);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
        stream = pa_stream_new(context(), "Microphone", &spec, nullptr);
        if (stream == nullptr) return;
        pa_stream_set_state_callback(stream, onStreamState, this);
        pa_stream_set_read_callback(stream, onRead, this);
        const pa_buffer_attr attr = recordAttributes(2);
        // A null device name selects the default source. The two timing flags keep the latency
        // that chunkStartNs() reads up to date, with estimates between the server's reports.
        pa_stream_connect_record(
            stream, nullptr, &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                           PA_STREAM_INTERPOLATE_TIMING));
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(s);
        std::lock_guard lock(self->mutex);
        if (state == PA_STREAM_READY) self->recording = true;
        if (state == PA_STREAM_FAILED) self->refused = true;
        self->changed.notify_all();
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // A peek without bytes means the buffer is empty. Bytes without data are a hole: it
            // advances the continuity and must be dropped, but no chunk goes out for it.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            const std::int64_t frames = static_cast<std::int64_t>(bytes / 2);
            const std::int64_t pts = self->continuity.place(chunkStartNs(s, frames), frames);
            if (data != nullptr && frames > 0) {
                const auto* begin = static_cast<const std::uint8_t*>(data);
                // Copied because the peeked memory is valid just until pa_stream_drop().
                auto copy = std::make_shared<std::vector<std::uint8_t>>(begin, begin + frames * 2);
                Handler handler;
                {
                    std::lock_guard lock(self->mutex);
                    handler = self->handler;
                }
                if (handler) handler(AudioChunk{std::move(copy), frames, pts});
            }
            pa_stream_drop(s);
        }
    }
};

MicrophoneCapture::MicrophoneCapture() : state_(std::make_shared<State>()) {}
MicrophoneCapture::~MicrophoneCapture() { stop(); }

void MicrophoneCapture::start(Handler handler, int timeoutMs) {
    {
        std::lock_guard lock(state_->mutex);
        state_->handler = std::move(handler);
    }
    state_->begin("Tolvane Varirode microphone");
    if (!state_->hasLoop()) throw MicrophoneUnavailable("the sound client cannot start");
    std::unique_lock lock(state_->mutex);
    const bool settled =
        state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return state_->recording || state_->refused; });
    if (settled && state_->recording) return;
    state_->handler = nullptr;
    // Released before end(): a callback holding the loop's lock may be waiting for this mutex, and
    // end() waits for that lock.
    lock.unlock();
    state_->end();
    throw MicrophoneUnavailable(settled ? "the sound server has no default source"
                                        : "no sound server answered");
}

// end() returns after the loop's thread has finished, so the handler, and whatever it captured, is
// released when no callback can be using it.
void MicrophoneCapture::stop() {
    state_->end();
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
}

// MARK: application sound

struct ApplicationAudioCapture::State final : PulseClient {
    struct Source {
        pa_stream* stream = nullptr;
        std::uint32_t sink = PA_INVALID_INDEX;
        Continuity continuity;
        std::optional<std::int64_t> nextFrame;
    };

    std::set<std::int32_t> pids;
    Handler handler;
    mutable std::mutex countMutex;
    int attached = 0;
    std::map<std::uint32_t, Source> sources;  // by sink input index

    // The mix: frames [mixStart, mixStart + left.size()) on a timeline whose
    // frame 0 is at baseNs.
    std::optional<std::int64_t> baseNs;
    // Frames before this one have been handed out and can no longer change. After each mix() and
    // emit() both planes hold maxEnd - mixStart frames.
    std::int64_t mixStart = 0;
    std::int64_t maxEnd = 0;
    std::vector<float> left;
    std::vector<float> right;

    void ready() override {
        pa_context_set_subscribe_callback(context(), onEvent, this);
        // Subscribed before the list is requested, so an input that appears in between is not
        // missed. One reported again after it is attached is skipped by onSinkInput() while its
        // sink is the same.
        pa_operation* op =
            pa_context_subscribe(context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
        op = pa_context_get_sink_input_info_list(context(), onSinkInput, this);
        if (op != nullptr) pa_operation_unref(op);
    }

    void lost() override {
        for (auto& [index, source] : sources) dropStream(source.stream);
        sources.clear();
        // Held frames go out and the timeline ends, so sound after the reconnect sets a fresh base
        // instead of following a long stretch of mixed silence.
        flushAll();
        countChanged();
    }

    void closeStreams() override {
        // Nothing is flushed here, unlike in lost(), because this runs on the stopping thread and
        // the handler would be called from there.
        for (auto& [index, source] : sources) dropStream(source.stream);
        sources.clear();
        countChanged();
    }

    void countChanged() {
        std::lock_guard lock(countMutex);
        attached = static_cast<int>(sources.size());
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                        void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->detach(index);
            return;
        }
        pa_operation* op = pa_context_get_sink_input_info(c, index, onSinkInput, self);
        if (op != nullptr) pa_operation_unref(op);
    }

    static void onSinkInput(pa_context* c, const pa_sink_input_info* info, int eol,
                            void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (eol != 0 || info == nullptr || self->stopping()) return;
        const char* pidText = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (pidText == nullptr) return;
        const std::int32_t pid = static_cast<std::int32_t>(std::strtol(pidText, nullptr, 10));
        // Text that is not a number gave 0 and is rejected. This process is excluded explicitly,
        // since it may itself descend from one of the pids.
        if (pid <= 0 || pid == static_cast<std::int32_t>(::getpid()) || !belongs(pid, self->pids))
            return;
        auto found = self->sources.find(info->index);
        if (found != self->sources.end() && found->second.stream != nullptr &&
            found->second.sink == info->sink) {
            return;  // already recorded where it plays
        }
        // New, moved to another sink, or its monitor stream was ended: the
        // monitor of the sink it plays on now.
        const std::uint32_t input = info->index;
        const std::uint32_t sink = info->sink;
        struct Ask {
            State* self;
            std::uint32_t input;
        };
        // The reply comes after this function has returned, so what it needs lives on the heap. It
        // is deleted by the call that ends the reply, or below when no request was made.
        auto* ask = new Ask{self, input};
        pa_operation* op = pa_context_get_sink_info_by_index(
            c, sink,
            [](pa_context*, const pa_sink_info* sinkInfo, int end, void* data) {
                auto* a = static_cast<Ask*>(data);
                if (end != 0) {
                    delete a;
                    return;
                }
                if (sinkInfo != nullptr && sinkInfo->monitor_source_name != nullptr) {
                    a->self->attach(a->input, sinkInfo->index, sinkInfo->monitor_source_name);
                }
            },
            ask);
        if (op != nullptr) {
            pa_operation_unref(op);
        } else {
            delete ask;
        }
    }

    void attach(std::uint32_t input, std::uint32_t sink, const char* monitor) {
        if (stopping()) return;
        // Creates the entry, or reuses that of an input that moved, whose old stream is dropped
        // first. The reset continuity makes the new stream start at its own measured time.
        Source& source = sources[input];
        dropStream(source.stream);
        source.sink = sink;
        source.nextFrame.reset();
        source.continuity = {};
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        source.stream = pa_stream_new(context(), "Game sound", &spec, &map);
        if (source.stream == nullptr) {
            sources.erase(input);
            return countChanged();
        }
        // Limits the monitor to this one sink input, or everything played on the sink would be
        // recorded. It has to be set before the stream is connected.
        if (pa_stream_set_monitor_stream(source.stream, input) < 0) {
            dropStream(source.stream);
            sources.erase(input);
            return countChanged();
        }
        pa_stream_set_read_callback(source.stream, onRead, this);
        pa_stream_set_state_callback(source.stream, onStreamState, this);
        const pa_buffer_attr attr = recordAttributes(8);
        pa_stream_connect_record(
            source.stream, monitor, &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                           PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE));
        countChanged();
    }

    std::optional<std::uint32_t> inputOf(pa_stream* s) const {
        for (const auto& [index, source] : sources) {
            if (source.stream == s) return index;
        }
        return std::nullopt;
    }

    void detach(std::uint32_t input) {
        auto found = sources.find(input);
        if (found == sources.end()) return;
        dropStream(found->second.stream);
        sources.erase(found);
        // With other inputs left the timeline goes on. After the last one, the held frames go out
        // at once and the next sound sets a new base.
        if (sources.empty()) flushAll();
        countChanged();
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        // The server ends a monitor stream when its sink input moves; ask
        // where the sink input is now, and follow it there.
        const std::optional<std::uint32_t> input = self->inputOf(s);
        if (!input) return;
        self->detach(*input);
        if (self->stopping() || pa_context_get_state(self->context()) != PA_CONTEXT_READY) return;
        pa_operation* op =
            pa_context_get_sink_input_info(self->context(), *input, onSinkInput, self);
        if (op != nullptr) pa_operation_unref(op);
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const std::optional<std::uint32_t> input = self->inputOf(s);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            const std::int64_t frames = static_cast<std::int64_t>(bytes / 8);
            if (input && frames > 0) {
                Source& source = self->sources[*input];
                const std::int64_t pts = source.continuity.place(chunkStartNs(s, frames), frames);
                self->mix(static_cast<const float*>(data), frames, pts);
            }
            pa_stream_drop(s);
        }
        // With one input there is nothing to wait for. With several, the newest 2,400 frames (50
        // ms) are held so the other inputs can still add to them.
        self->emit(self->sources.size() > 1 ? continuityFrames : 0);
    }

    // Adds interleaved stereo (or silence for a hole) at its place on the timeline.
    void mix(const float* samples, std::int64_t frames, std::int64_t ptsNs) {
        if (!baseNs) {
            baseNs = ptsNs;
            mixStart = 0;
            maxEnd = 0;
        }
        const std::int64_t start = nsToFrames(ptsNs - *baseNs);
        const std::int64_t end = start + frames;
        if (end <= mixStart) return;  // too late for the mix
        const std::size_t needed = static_cast<std::size_t>(end - mixStart);
        // Growing with zeros makes a gap between chunks, or a hole, come out as silence.
        if (left.size() < needed) {
            left.resize(needed, 0.0f);
            right.resize(needed, 0.0f);
        }
        // Frames already handed out are skipped. With mixStart at 2,400, a chunk covering frames
        // 1,920 to 2,880 adds its last 480: f = 2,400 goes to index 0 and reads from sample 960.
        for (std::int64_t f = std::max(start, mixStart); f < end; ++f) {
            const std::size_t at = static_cast<std::size_t>(f - mixStart);
            const std::size_t from = static_cast<std::size_t>(f - start) * 2;
            if (samples != nullptr) {
                // Inputs are summed unclamped, so the limit in emit() applies to the finished mix.
                left[at] += samples[from];
                right[at] += samples[from + 1];
            }
        }
        maxEnd = std::max(maxEnd, end);
    }

    // Hands out everything older than `holdFrames` behind the newest sound:
    // the hold lets a second sink input's chunk land in the same stretch.
    void emit(std::int64_t holdFrames) {
        if (!baseNs) return;
        // With maxEnd at 4,800, a hold of 2,400 and mixStart at 1,440, frames 1,440 up to 2,400 go
        // out: 960 frames, stamped 30 ms after baseNs.
        const std::int64_t limit = maxEnd - holdFrames;
        if (limit <= mixStart) return;
        const std::int64_t frames = limit - mixStart;
        auto bytes =
            std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(frames) * 8);
        for (std::int64_t f = 0; f < frames; ++f) {
            const float l = std::clamp(left[static_cast<std::size_t>(f)], -1.0f, 1.0f);
            const float r = std::clamp(right[static_cast<std::size_t>(f)], -1.0f, 1.0f);
            std::memcpy(bytes->data() + static_cast<std::size_t>(f) * 4, &l, 4);
            std::memcpy(bytes->data() + static_cast<std::size_t>(frames + f) * 4, &r, 4);
        }
        // The planes and mixStart must move by the same count, or later samples would land at
        // wrong times. The timestamp is taken before mixStart moves.
        left.erase(left.begin(), left.begin() + frames);
        right.erase(right.begin(), right.begin() + frames);
        const std::int64_t pts = *baseNs + framesToNs(mixStart);
        mixStart = limit;
        if (handler) handler(AudioChunk{std::move(bytes), frames, pts});
    }

    // Once baseNs is absent, mix() sets mixStart and maxEnd back to 0, so the planes have to be
    // empty as well.
    void flushAll() {
        emit(0);
        baseNs.reset();
        left.clear();
        right.clear();
    }
};

ApplicationAudioCapture::ApplicationAudioCapture(std::vector<std::int32_t> pids, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->pids = std::set<std::int32_t>(pids.begin(), pids.end());
    state_->handler = std::move(handler);
}

ApplicationAudioCapture::~ApplicationAudioCapture() { stop(); }

void ApplicationAudioCapture::start() { state_->begin("Tolvane Varirode game sound"); }

void ApplicationAudioCapture::stop() { state_->end(); }

// Reads a copy of the source count under its own mutex and not the loop's lock, so it also works
// before start() and after stop(), when no loop exists.
int ApplicationAudioCapture::attachedStreams() const {
    std::lock_guard lock(state_->countMutex);
    return state_->attached;
}

}  // namespace tolvane::hostkit
