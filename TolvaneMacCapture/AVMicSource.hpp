#pragma once

// Here: the default PulseAudio source through a record stream (HostKit/Audio).

#include <memory>
#include <mutex>

#include "TolvaneMacCapture/ScreenSource.hpp"

namespace tolvane {

namespace hostkit {
class MicrophoneCapture;
}

// The default sound source as 48 kHz mono 16-bit buffers stamped with the
// host clock. A fresh source is made for every recording.
class AVMicSource final : public MicSource {
public:
    AVMicSource();
    ~AVMicSource() override;

    void start(Handler handler) override;
    void stop() override;

private:
    std::unique_ptr<hostkit::MicrophoneCapture> session_;
    std::mutex handlerLock_;
    Handler handler_;
};

}  // namespace tolvane
