/*
 * Wraps each chunk from the microphone capture in a sample buffer of the mic format and passes it,
 * with its time stamp, to the handler given to start. That handler is shared by start, stop and
 * the capture callback, and handlerLock_ guards it.
 */
#include "TolvaneMacCapture/AVMicSource.hpp"

#include "HostKit/Audio/AudioCapture.hpp"
#include "TolvaneMacCapture/AudioSamples.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"

namespace tolvane {

AVMicSource::AVMicSource() : session_(std::make_unique<hostkit::MicrophoneCapture>()) {}

AVMicSource::~AVMicSource() { stop(); }

void AVMicSource::start(Handler handler) {
    {
        std::lock_guard lock(handlerLock_);
        // Stored before the session starts, so the first chunk already finds it.
        handler_ = std::move(handler);
    }
    try {
        session_->start([this](hostkit::AudioChunk chunk) {
            Handler handler;
            {
                std::lock_guard lock(handlerLock_);
                // Copied so that the lock is not held while the handler runs.
                handler = handler_;
            }
            if (!handler) return;
            std::optional<SampleBuffer> buffer = SampleBuffer::makeAudio(
                AudioSamples::micFormat(), std::move(chunk.data), chunk.frames, chunk.ptsNs);
            if (buffer) handler(*buffer, chunk.ptsNs);
        });
    } catch (const hostkit::MicrophoneUnavailable&) {
        std::lock_guard lock(handlerLock_);
        handler_ = nullptr;
        throw MacRecordingSession::SessionError::noMicrophone;
    }
}

void AVMicSource::stop() {
    session_->stop();
    std::lock_guard lock(handlerLock_);
    handler_ = nullptr;
}

}  // namespace tolvane
