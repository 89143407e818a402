#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostKit/Capture/ShareableContent.hpp"

// A capture stream over the X server: frames of the windows of the filter's
// applications on the filter's display, cropped to a source rectangle and
// scaled into a destination rectangle of a fixed output size, black
// elsewhere. Each window is read from its own off-screen pixmap (Composite),
// so windows of other programs lying on top never show; the pixels travel
// through MIT-SHM (GetImage where the server offers no shared memory). The
// pointer is drawn in (XFixes) while it is over one of the captured windows.
namespace tolvane::hostkit {

// A rectangle in pixels with fractional edges.
struct FrameRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

struct StreamConfiguration {
    int width = 0;  // output frame, pixels
    int height = 0;
    FrameRect sourceRect;       // relative to the filter display's origin
    FrameRect destinationRect;  // inside the output frame
    bool showsCursor = true;
    // 30 frames a second unless told otherwise.
    int framesPerSecond = 30;

    friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// One output frame: BGRA rows, stamped with the host clock (CLOCK_MONOTONIC).
// The stream reuses the memory once nobody holds `pixels` any more.
struct CapturedFrame {
    std::shared_ptr<const std::uint8_t> pixels;
    std::size_t size = 0;  // bytes at pixels
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::int64_t ptsNs = 0;
    std::int64_t durationNs = 0;
};

class FrameStream final {
public:
    // Called on the stream's capture thread.
    using FrameHandler = std::function<void(CapturedFrame)>;
    // The stream stopped by itself (the X connection was lost); the text says why.
    using StopHandler = std::function<void(const std::string&)>;

    FrameStream(ContentFilter filter, StreamConfiguration configuration, FrameHandler onFrame,
                StopHandler onStop);
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    // Connects and starts the capture thread. Throws WindowServerError when
    // the display cannot be reached or offers no Composite.
    void startCapture();
    // Joins the capture thread and gives the windows back to the server.
    void stopCapture();
    // Take effect with the next frame; the output size stays as started.
    void updateConfiguration(const StreamConfiguration& configuration);
    void updateContentFilter(const ContentFilter& filter);

    // Frames handed out and capture ticks that produced none (for the bench).
    std::int64_t framesDelivered() const;
    std::int64_t ticksMissed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::hostkit
