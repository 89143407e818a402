#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// Sound capture over the PulseAudio protocol (PulseAudio itself or
// PipeWire's pulse server): the microphone from the default source, and one
// application's own sound from its sink inputs. Both keep going across a
// restart of the sound server: they connect again and carry on, leaving a
// gap in the chunks' times.
namespace tolvane::hostkit {

// Captured sound, 48,000 frames a second, stamped with the host clock
// (CLOCK_MONOTONIC nanoseconds) of its first frame.
struct AudioChunk {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::int64_t frames = 0;
    std::int64_t ptsNs = 0;
};

// No sound server answered, or it has no default source.
struct MicrophoneUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The default source as mono signed 16-bit little-endian samples.
class MicrophoneCapture final {
public:
    using Handler = std::function<void(AudioChunk)>;

    MicrophoneCapture();
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Returns once the source records; the handler runs on the sound
    // client's thread. Throws MicrophoneUnavailable within `timeoutMs`.
    void start(Handler handler, int timeoutMs = 5000);
    // Stops recording; once it returns the handler is not called again.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The sound of the processes `pids` (and their children): each of their
// sink inputs recorded alone through a monitor stream, mixed to stereo
// 32-bit float, non-interleaved (the left plane, then the right). Sink
// inputs that appear later, move to another sink or come back after a
// server restart are followed. The sound of this very process is never
// recorded, nor that of any other.
class ApplicationAudioCapture final {
public:
    using Handler = std::function<void(AudioChunk)>;

    ApplicationAudioCapture(std::vector<std::int32_t> pids, Handler handler);
    ~ApplicationAudioCapture();
    ApplicationAudioCapture(const ApplicationAudioCapture&) = delete;
    ApplicationAudioCapture& operator=(const ApplicationAudioCapture&) = delete;

    // Starts following; a server that is not there yet is waited for.
    void start();
    void stop();

    // Sink inputs being recorded right now.
    int attachedStreams() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::hostkit
