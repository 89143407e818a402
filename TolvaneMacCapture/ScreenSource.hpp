#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HostKit/Media/SampleBuffer.hpp"

namespace tolvane {

// Where a screen source delivers. Held weakly by the source, so only
// shared objects implement it.
class ScreenSampleHandler {
public:
    virtual ~ScreenSampleHandler() = default;
    // One frame, already retimed by the source's frame gate.
    virtual void screenFrame(const SampleBuffer& frame) = 0;
    // One buffer of the game's own sound, untouched.
    virtual void gameAudio(const SampleBuffer& buffer) = 0;
    // The stream stopped by itself; the text says why.
    virtual void screenFailed(const std::string& message) = 0;
    // A note about the framing; never stops anything.
    virtual void screenDiagnostic(const std::string&) {}
};

// The game's window frames and sound for one recording.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual std::string appName() const = 0;
    // The output frame in pixels; fixed for the source's life.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Starts capturing into `handler`; throws when the capture cannot start
    // (having stopped itself).
    virtual void start(std::weak_ptr<ScreenSampleHandler> handler) = 0;
    // Stops capturing; never fails.
    virtual void stop() = 0;
    virtual void setPaused(bool) {}
    // Whether a single window was ever framed.
    virtual bool windowFramingUsed() const { return false; }
};

// The microphone for one recording: each buffer with its host-clock time in
// nanoseconds.
class MicSource {
public:
    using Handler = std::function<void(const SampleBuffer&, std::int64_t hostNs)>;

    virtual ~MicSource() = default;
    // Throws MacRecordingSession::SessionError::noMicrophone when no
    // microphone can be opened.
    virtual void start(Handler handler) = 0;
    // Stops and forgets the handler; safe without a start and twice.
    virtual void stop() = 0;
};

}  // namespace tolvane
