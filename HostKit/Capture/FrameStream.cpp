/*
 * Captures the windows of chosen applications from the X display, composes them into
 * 4-byte-per-pixel frames at a steady rate and hands these to a handler. startCapture() connects
 * on the caller's thread, then starts a thread in run(), which for each frame copies the filter
 * and configuration under the mutex, refreshes the window list when due, composes the picture and
 * calls the handler with the mutex free. The update methods change only those shared values, so
 * they act from a later frame on. stopCapture() sets a flag, wakes the thread and waits for it,
 * unless called on that very thread.
 */
#include "HostKit/Capture/FrameStream.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "HostKit/Private/Workspace/XcbReply.hpp"

namespace tolvane::hostkit {

namespace {

using detail::Reply;

// Nanoseconds on the monotonic clock, so setting the wall clock neither shifts a timestamp nor
// disturbs the pacing.
std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The window list is read again every 100 ms: a moved or new window is
// picked up within three frames, and the list query stays off most frames.
constexpr std::int64_t windowRefreshNs = 100'000'000;

struct IntRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Whole pixels covered by [a, b), clamped to [0, limit).
std::pair<int, int> span(double a, double b, int limit) {
    // The two edges are rounded separately, not the width, so windows that meet at 100.4 both put
    // that edge at 100, without a gap. A range outside collapses: with limit 1280, [1300, 1400)
    // gives {1280, 1280}, which capture() skips as empty.
    const int lo = std::clamp(static_cast<int>(std::lround(a)), 0, limit);
    const int hi = std::clamp(static_cast<int>(std::lround(b)), 0, limit);
    return {lo, hi};
}

}  // namespace

// Everything the capture thread works on, shared with that thread so it can finish after the
// FrameStream is gone. Once the thread runs, the mutex guards filter, configuration and stopping;
// the two counters are atomic, as they are read without it.
struct FrameStream::State {
    // What is kept of one window between frames. The pixmap is a name for the window's off-screen
    // contents; a resized window gets new contents, while the old name goes on showing the old
    // ones until name() is called again.
    struct Tracked {
        PixelRect frame;
        xcb_pixmap_t pixmap = XCB_NONE;
        // The size at the last successful naming. It is 0 before that, which makes capture() skip
        // the window.
        std::uint32_t pixmapWidth = 0;
        std::uint32_t pixmapHeight = 0;
        // True only when this connection redirected the window itself, so forget() undoes nobody
        // else's redirection.
        bool redirected = false;
        // Set by a change of size or a failed read; capture() then takes a new name before it
        // reads again.
        bool needsName = true;
    };

    std::mutex mutex;
    std::condition_variable wake;
    ContentFilter filter;
    StreamConfiguration configuration;
    bool stopping = false;
    FrameHandler onFrame;
    StopHandler onStop;
    std::thread thread;
    std::atomic<std::int64_t> delivered{0};
    std::atomic<std::int64_t> missed{0};

    // Used by the capture thread only, after start.
    xcb_connection_t* c = nullptr;
    // Set by connect() and cleared when the scratch segment cannot be attached; read() then gets
    // its pixels through the connection itself.
    bool hasShm = false;
    bool hasXFixes = false;
    xcb_shm_seg_t segment = 0;
    std::uint8_t* shmAddress = nullptr;
    std::size_t shmBytes = 0;
    std::map<xcb_window_t, Tracked> tracked;
    std::vector<xcb_window_t> backToFront;
    std::int64_t lastRefreshNs = 0;
    SwsContext* sws = nullptr;
    std::vector<std::uint8_t> scratch;

    // An output frame's memory. Where the server offers shared memory it is
    // a segment of its own, so a window drawn unscaled across the frame's
    // whole width is read straight into it.
    struct OutputBuffer {
        std::shared_ptr<std::uint8_t> bytes;
        std::size_t size = 0;
        xcb_shm_seg_t segment = 0;  // 0 when the server cannot write into it
    };
    // Output frames handed out earlier, reused once nobody else holds them:
    // a fresh 3.7 MB buffer (1280 x 720) per frame would cost the kernel a
    // page fault for each of its 900 pages, 30 times a second. A reused
    // buffer still holds an older frame: capture() clears what it does not
    // draw over.
    std::vector<OutputBuffer> pool;

    // Tries an idle pooled buffer first, then a new shared segment while the pool has room, then
    // ordinary memory. When all eight pooled buffers are still held, a ninth frame gets memory
    // that goes away with its last owner.
    OutputBuffer outputBuffer(std::size_t bytes) {
        for (const OutputBuffer& buffer : pool) {
            // The pool holds one reference itself, so a count of 1 means no frame uses the memory
            // any more. Only the capture thread copies from the pool.
            if (buffer.bytes.use_count() == 1 && buffer.size == bytes) {
                // Pairs with the release of the last other owner.
                std::atomic_thread_fence(std::memory_order_acquire);
                return buffer;
            }
        }
        // Frames wait on the writer's queue; eight cover a quarter second.
        // Only those kept here are shared with the server: it holds each
        // segment until the stream detaches it.
        const bool pooled = pool.size() < 8;
        OutputBuffer fresh;
        fresh.size = bytes;
        if (pooled && hasShm) {
            if (const std::optional<Segment> shared = attachSegment(bytes)) {
                // The memory outlives the stream while frames hold it.
                fresh.bytes = std::shared_ptr<std::uint8_t>(shared->address,
                                                            [](std::uint8_t* p) { ::shmdt(p); });
                fresh.segment = shared->id;
            }
        }
        if (!fresh.bytes) {
            auto memory = std::make_shared<std::vector<std::uint8_t>>(bytes);
            // This pointer aims at the bytes but shares ownership of the vector, which keeps them
            // alive.
            fresh.bytes = std::shared_ptr<std::uint8_t>(memory, memory->data());
        }
        if (pooled) pool.push_back(fresh);
        return fresh;
    }

    // Segments are detached from the server while the connection still exists. Memory that a frame
    // still holds stays mapped until that frame lets go of it, since clearing the pool drops only
    // the pool's references.
    ~State() {
        if (sws != nullptr) sws_freeContext(sws);
        releaseShm();
        for (const OutputBuffer& buffer : pool) {
            if (buffer.segment != 0 && c != nullptr && xcb_connection_has_error(c) == 0) {
                xcb_shm_detach(c, buffer.segment);
            }
        }
        pool.clear();
        if (c != nullptr) xcb_disconnect(c);
    }

    // Runs before the capture thread exists, so a failure reaches the caller of startCapture() as
    // an exception. Both failure paths set `c` back to null, which keeps ~State from disconnecting
    // a second time.
    void connect() {
        c = xcb_connect(nullptr, nullptr);
        // xcb_connect() reports failure through an object in an error state, and that object has
        // to be disconnected too.
        if (xcb_connection_has_error(c) != 0) {
            xcb_disconnect(c);
            c = nullptr;
            throw WindowServerError("the X display cannot be reached");
        }
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        Reply<xcb_composite_query_version_reply_t> compositeVersion;
        if (composite != nullptr && composite->present != 0) {
            compositeVersion.reset(xcb_composite_query_version_reply(
                c, xcb_composite_query_version(c, 0, 4), nullptr));
        }
        // Naming a window's pixmap needs Composite 0.2.
        if (!compositeVersion ||
            (compositeVersion->major_version == 0 && compositeVersion->minor_version < 2)) {
            xcb_disconnect(c);
            c = nullptr;
            throw WindowServerError("the X display offers no Composite extension");
        }
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
        // The extension being there does not prove that it works: a display reached over the
        // network cannot attach a local segment. That shows only when attachSegment() is refused.
        if (shm != nullptr && shm->present != 0) {
            Reply<xcb_shm_query_version_reply_t> version(
                xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
            hasShm = version != nullptr;
        }
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (fixes != nullptr && fixes->present != 0) {
            // XFixes expects a client to announce its version before it makes other requests;
            // cursor images need version 1.
            Reply<xcb_xfixes_query_version_reply_t> version(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            hasXFixes = version != nullptr && version->major_version >= 1;
        }
    }

    // Tells the server only while the connection works, but gives up the mapping either way. A
    // null shmAddress means no segment is held, so a second call does nothing. hasShm is left
    // alone, so ensureShm() can attach a larger segment afterwards.
    void releaseShm() {
        if (shmAddress != nullptr) {
            if (c != nullptr && xcb_connection_has_error(c) == 0) xcb_shm_detach(c, segment);
            ::shmdt(shmAddress);
            shmAddress = nullptr;
            shmBytes = 0;
        }
    }

    struct Segment {
        std::uint8_t* address = nullptr;
        xcb_shm_seg_t id = 0;
    };

    // A segment of `size` bytes attached to the server, readable only by us,
    // and marked for removal as soon as the server has attached it, so
    // nothing is left in the system when either side ends.
    std::optional<Segment> attachSegment(std::size_t size) {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return std::nullopt;
        void* address = ::shmat(id, nullptr, 0);
        // shmat() signals failure with -1, not with a null pointer.
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return std::nullopt;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        // The check waits for the server's answer, so the removal mark below is set only after the
        // server has attached or refused. The final 0 lets the server write to the segment, which
        // is how the pixels arrive.
        Reply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) {
            ::shmdt(address);
            return std::nullopt;
        }
        return Segment{static_cast<std::uint8_t*>(address), seg};
    }

    // The scratch segment, of at least `bytes`.
    bool ensureShm(std::size_t bytes) {
        if (!hasShm) return false;
        if (shmAddress != nullptr && shmBytes >= bytes) return true;
        releaseShm();
        // At least 1920 * 1080 * 4 = 8,294,400 bytes, so windows of up to that many pixels share
        // one segment and a window growing below that size causes no new attachment.
        const std::size_t size = std::max<std::size_t>(bytes, 1920 * 1080 * 4);
        const std::optional<Segment> attached = attachSegment(size);
        if (!attached) {
            hasShm = false;
            return false;
        }
        segment = attached->id;
        shmAddress = attached->address;
        shmBytes = size;
        return true;
    }

    // Reads w x h pixels at (x, y) of the drawable into the segment at
    // `offset`, rows back to back: the bytes the server wrote there, none
    // when it refused.
    std::optional<std::size_t> shmRead(xcb_drawable_t drawable, int x, int y, int w, int h,
                                       xcb_shm_seg_t seg, std::uint32_t offset) {
        // Waiting for the reply is what makes the memory ready to use: the server answers after it
        // has written. Its size depends on the drawable's pixel layout; at 2 bytes a pixel it is
        // about half of w * h * 4, so callers compare it with what they need.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
                              offset),
            nullptr));
        if (!reply) return std::nullopt;
        return reply->size;
    }

    // The requests are not checked, because the window may be gone already and nothing here
    // depends on the outcome.
    void forget(xcb_window_t window, Tracked& t) {
        if (t.pixmap != XCB_NONE) xcb_free_pixmap(c, t.pixmap);
        t.pixmap = XCB_NONE;
        if (t.redirected) {
            xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        t.redirected = false;
    }

    // Gives the window's present contents a fresh name. Redirection comes first, since only a
    // redirected window has a pixmap of its own to name.
    void name(xcb_window_t window, Tracked& t) {
        if (!t.redirected) {
            Reply<xcb_generic_error_t> error(
                xcb_request_check(c, xcb_composite_redirect_window_checked(
                                         c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
            // Refused when a compositing manager redirected it already: its
            // pixmap can still be named.
            t.redirected = !error;
        }
        if (t.pixmap != XCB_NONE) xcb_free_pixmap(c, t.pixmap);
        t.pixmap = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, t.pixmap)));
        // With no pixmap set, capture() tries again at the next frame that includes the window.
        if (error) {
            t.pixmap = XCB_NONE;
            return;
        }
        // The size comes from the last window list and may lag behind the server. If the window
        // has shrunk since, a read past the real pixmap is refused, which sets needsName again.
        t.pixmapWidth = t.frame.width;
        t.pixmapHeight = t.frame.height;
        t.needsName = false;
    }

    void refreshWindows(const ContentFilter& filter) {
        std::vector<ShareableWindow> windows;
        try {
            windows = shareableWindows(true);
        } catch (const WindowServerError&) {
            return;  // keeps the last list; a lost connection ends the stream below
        }
        std::set<std::int32_t> pids;
        for (const ShareableApplication& app : filter.includedApplications)
            pids.insert(app.processID);
        std::vector<xcb_window_t> order;
        std::set<xcb_window_t> seen;
        // Walked from the end, because the drawing order is the reverse of the list's: later
        // windows are painted over earlier ones.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (!pids.contains(it->processID) || it->processID == 0) continue;
            if (std::find(filter.exceptingWindows.begin(), filter.exceptingWindows.end(),
                          it->windowID) != filter.exceptingWindows.end()) {
                continue;
            }
            Tracked& t = tracked[it->windowID];
            // A window that only moves keeps its pixmap; a new size needs a new name. A new entry
            // starts with needsName already set.
            if (t.frame.width != it->frame.width || t.frame.height != it->frame.height) {
                t.needsName = true;
            }
            t.frame = it->frame;
            order.push_back(it->windowID);
            seen.insert(it->windowID);
        }
        // Windows that have closed, or whose application has left the filter, are released here,
        // before their entry and with it the pixmap's name is lost.
        for (auto it = tracked.begin(); it != tracked.end();) {
            if (seen.contains(it->first)) {
                ++it;
                continue;
            }
            forget(it->first, it->second);
            it = tracked.erase(it);
        }
        backToFront = std::move(order);
    }

    // Reads w x h pixels at (x, y) of the drawable into `scratch`.
    const std::uint8_t* read(xcb_drawable_t drawable, int x, int y, int w, int h) {
        // Counts 4 bytes a pixel; a refusal or a shorter reply gives null. The result points into
        // the scratch segment or vector and holds only until the next call, which may overwrite or
        // replace either.
        const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (ensureShm(bytes)) {
            const std::optional<std::size_t> written = shmRead(drawable, x, y, w, h, segment, 0);
            return written && *written >= bytes ? shmAddress : nullptr;
        }
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u),
            nullptr));
        if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
            return nullptr;
        }
        scratch.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
        return scratch.data();
    }

    // False when nothing was drawn.
    bool scaleInto(const std::uint8_t* source, int sw, int sh, std::uint8_t* out, int outStride,
                   const IntRect& to) {
        if (sw == to.width && sh == to.height) {
            // Holds for a window as wide as the frame: at 1280 pixels, sw * 4 = 5120 bytes is also
            // the stride, so there is no gap between rows.
            if (to.x == 0 && sw * 4 == outStride) {
                // Whole rows: one block.
                std::memcpy(out + static_cast<std::size_t>(to.y) * outStride, source,
                            static_cast<std::size_t>(sh) * outStride);
                return true;
            }
            for (int row = 0; row < sh; ++row) {
                std::memcpy(out + static_cast<std::size_t>(to.y + row) * outStride + to.x * 4,
                            source + static_cast<std::size_t>(row) * sw * 4,
                            static_cast<std::size_t>(sw) * 4);
            }
            return true;
        }
        // The same context comes back while the sizes stay the same. Otherwise the old one is
        // freed, so the result has to replace `sws` even when it is null.
        sws = sws_getCachedContext(sws, sw, sh, AV_PIX_FMT_BGRA, to.width, to.height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws == nullptr) return false;
        const std::uint8_t* src[4] = {source, nullptr, nullptr, nullptr};
        const int srcStride[4] = {sw * 4, 0, 0, 0};
        // The pointer moves to the rectangle's corner while the stride stays the frame's: for (10,
        // 2) in a frame 1280 wide it starts 2 * 5120 + 40 = 10,280 bytes in.
        std::uint8_t* dst[4] = {out + static_cast<std::size_t>(to.y) * outStride + to.x * 4,
                                nullptr, nullptr, nullptr};
        const int dstStride[4] = {outStride, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, sh, dst, dstStride);
        return true;
    }

    void drawCursor(xcb_xfixes_get_cursor_image_cookie_t request, std::uint8_t* out, int width,
                    int height, const FrameRect& region, const FrameRect& dest, double sx,
                    double sy) {
        // Taken before the other early returns, so the reply that capture() asked for does not
        // stay queued in the connection.
        Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
            xcb_xfixes_get_cursor_image_reply(c, request, nullptr));
        if (!cursor) return;
        // Only over one of the captured windows: the pointer elsewhere on the
        // desk is not the game's.
        bool over = false;
        for (const xcb_window_t window : backToFront) {
            const PixelRect& f = tracked[window].frame;
            if (cursor->x >= f.x && cursor->y >= f.y &&
                cursor->x < f.x + static_cast<std::int64_t>(f.width) &&
                cursor->y < f.y + static_cast<std::int64_t>(f.height)) {
                over = true;
            }
        }
        if (!over) return;
        const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        // Places the image so that its hot spot lands on the pointer. Only the position is scaled;
        // the image keeps its own size. With the pointer at 300, a hot spot of 4, region.x 100, sx
        // 0.5 and dest.x 0, left is (300 - 4 - 100) * 0.5 = 98.
        const int left =
            static_cast<int>(std::lround(dest.x + (cursor->x - cursor->xhot - region.x) * sx));
        const int top =
            static_cast<int>(std::lround(dest.y + (cursor->y - cursor->yhot - region.y) * sy));
        // Clipped to the destination rectangle as well as the frame, so the pointer does not spill
        // into the border around the picture.
        const int clipRight = std::min(width, static_cast<int>(dest.x + dest.width));
        const int clipBottom = std::min(height, static_cast<int>(dest.y + dest.height));
        for (int row = 0; row < cursor->height; ++row) {
            const int y = top + row;
            if (y < std::max(0, static_cast<int>(dest.y)) || y >= clipBottom) continue;
            for (int col = 0; col < cursor->width; ++col) {
                const int x = left + col;
                if (x < std::max(0, static_cast<int>(dest.x)) || x >= clipRight) continue;
                // Premultiplied ARGB over the frame.
                const std::uint32_t argb =
                    image[static_cast<std::size_t>(row) * cursor->width + col];
                const std::uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                std::uint8_t* px =
                    out + static_cast<std::size_t>(y) * width * 4 + static_cast<std::size_t>(x) * 4;
                // The colours already carry their alpha, so only the frame's share is scaled.
                // Alpha 128 with a colour of 100 over 200 gives 100 + 200 * 127 / 255 = 199. As a
                // premultiplied colour is at most its alpha, the sum fits in a byte.
                const std::uint32_t inverse = 255 - alpha;
                px[0] = static_cast<std::uint8_t>((argb & 0xff) + px[0] * inverse / 255);
                px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + px[1] * inverse / 255);
                px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + px[2] * inverse / 255);
                px[3] = 255;
            }
        }
    }

    // Composes one frame by painting the windows in order: each is cut to the captured region,
    // mapped to the destination and read either straight into the frame or through read() and
    // scaleInto(). A window that cannot be read is left out of this frame and named afresh for the
    // next.
    CapturedFrame capture(const ContentFilter& filter, const StreamConfiguration& config,
                          std::int64_t ptsNs) {
        const int width = std::max(config.width, 2);
        const int height = std::max(config.height, 2);
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
        const OutputBuffer out = outputBuffer(bytes);
        std::uint8_t* const pixels = out.bytes.get();
        const int stride = width * 4;
        // Black wherever no window is drawn. The buffer is cleared once, before
        // the first window that leaves part of the frame uncovered; a window
        // over the whole frame overwrites all of it.
        bool defined = false;
        const auto clear = [&] {
            if (!defined) std::memset(pixels, 0, bytes);
            defined = true;
        };
        // sourceRect is relative to the display; adding the display's origin gives the coordinates
        // that window frames use.
        const FrameRect region{filter.display.frame.x + config.sourceRect.x,
                               filter.display.frame.y + config.sourceRect.y,
                               config.sourceRect.width, config.sourceRect.height};
        const FrameRect& dest = config.destinationRect;
        if (region.width > 0 && region.height > 0 && dest.width > 0 && dest.height > 0) {
            const double sx = dest.width / region.width;
            const double sy = dest.height / region.height;
            // Asked for ahead of the pixels: both replies come back in one round trip.
            const bool withCursor = config.showsCursor && hasXFixes && !backToFront.empty();
            xcb_xfixes_get_cursor_image_cookie_t cursor{};
            if (withCursor) cursor = xcb_xfixes_get_cursor_image(c);
            for (const xcb_window_t window : backToFront) {
                Tracked& t = tracked[window];
                if (t.needsName || t.pixmap == XCB_NONE) name(window, t);
                const double wx0 = std::max<double>(t.frame.x, region.x);
                const double wy0 = std::max<double>(t.frame.y, region.y);
                const double wx1 = std::min<double>(t.frame.x + static_cast<double>(t.frame.width),
                                                    region.x + region.width);
                const double wy1 = std::min<double>(t.frame.y + static_cast<double>(t.frame.height),
                                                    region.y + region.height);
                if (wx1 <= wx0 || wy1 <= wy0) continue;
                // With a 1920 x 1080 region at (0, 0) and a 1280 x 720 destination at (0, 0), sx
                // is 2/3, so a window from x = 300 to 900 covers columns 200 to 600.
                const auto [dx0, dx1] =
                    span(dest.x + (wx0 - region.x) * sx, dest.x + (wx1 - region.x) * sx, width);
                const auto [dy0, dy1] =
                    span(dest.y + (wy0 - region.y) * sy, dest.y + (wy1 - region.y) * sy, height);
                // The part of the window to read, in its own coordinates. A window 400 wide at x =
                // -100, with the region starting at 0, gives srcX 100 and srcW 300. The size at
                // naming limits it further, because the server refuses a rectangle that runs past
                // a pixmap.
                const int srcX = static_cast<int>(std::lround(wx0 - t.frame.x));
                const int srcY = static_cast<int>(std::lround(wy0 - t.frame.y));
                const int srcW = std::min(static_cast<int>(std::lround(wx1 - wx0)),
                                          static_cast<int>(t.pixmapWidth) - srcX);
                const int srcH = std::min(static_cast<int>(std::lround(wy1 - wy0)),
                                          static_cast<int>(t.pixmapHeight) - srcY);
                if (dx1 <= dx0 || dy1 <= dy0 || srcW <= 0 || srcH <= 0) continue;
                // Without a pixmap the window itself is read, within the size of its last
                // successful naming.
                const xcb_drawable_t drawable = t.pixmap != XCB_NONE ? t.pixmap : window;
                const IntRect to{dx0, dy0, dx1 - dx0, dy1 - dy0};
                const bool whole = dx0 == 0 && dy0 == 0 && dx1 == width && dy1 == height;
                // The server packs rows back to back, which matches the frame only when the window
                // starts at column 0 and is as wide as the frame. A narrower window goes through
                // read().
                if (out.segment != 0 && to.x == 0 && to.width == width && srcW == to.width &&
                    srcH == to.height) {
                    // Unscaled rows across the whole frame: the server writes
                    // them in place, no copy on this side.
                    if (!whole) clear();
                    const std::size_t offset = static_cast<std::size_t>(dy0) * stride;
                    const std::optional<std::size_t> written =
                        shmRead(drawable, srcX, srcY, srcW, srcH, out.segment,
                                static_cast<std::uint32_t>(offset));
                    // The bytes this band takes at 4 a pixel. If a shorter reply comes while
                    // nothing is defined yet, the band needs no wiping, as a later clear() or a
                    // window over the whole frame still covers it.
                    const std::size_t band = static_cast<std::size_t>(to.height) * stride;
                    if (written && *written >= band) {
                        defined = defined || whole;
                        continue;
                    }
                    // A refusal writes nothing; pixels of another layout
                    // were written over the band, which is black instead.
                    if (written && defined) std::memset(pixels + offset, 0, band);
                    t.needsName = true;
                    continue;
                }
                const std::uint8_t* source = read(drawable, srcX, srcY, srcW, srcH);
                if (source == nullptr) {
                    t.needsName = true;
                    continue;
                }
                // The pixels are in scratch memory here, so clearing can wait until the read has
                // succeeded.
                if (!whole) clear();
                if (scaleInto(source, srcW, srcH, pixels, stride, to)) defined = defined || whole;
            }
            // The cursor is blended with what lies beneath it, so an older picture in a reused
            // buffer must be gone by now.
            clear();
            if (withCursor) drawCursor(cursor, pixels, width, height, region, dest, sx, sy);
        }
        // Does the work only when the region or destination was empty; the frame is then all
        // black.
        clear();
        // The same limits as in run(), so a frame's duration equals the tick: 30 a second give
        // 33,333,333 ns.
        const int fps = std::clamp(config.framesPerSecond, 1, 240);
        // The frame shares ownership of the buffer, which keeps outputBuffer() from reusing it
        // until the receiver lets go.
        return CapturedFrame{out.bytes, bytes, width, height, stride, ptsNs, 1'000'000'000 / fps};
    }

    void run() {
        std::int64_t next = monotonicNs();
        std::unique_lock lock(mutex);
        while (!stopping) {
            // Copied under the lock, so one frame is built from one consistent pair. With the lock
            // free afterwards, the handlers can call the update methods or stopCapture() without a
            // deadlock.
            const ContentFilter currentFilter = filter;
            const StreamConfiguration config = configuration;
            lock.unlock();
            const std::int64_t now = monotonicNs();
            if (now - lastRefreshNs >= windowRefreshNs) {
                refreshWindows(currentFilter);
                lastRefreshNs = now;
            }
            CapturedFrame frame = capture(currentFilter, config, now);
            // Tested after the capture, so a frame composed while the connection broke is dropped,
            // not delivered. The lock is taken again because the code after the loop releases it.
            if (xcb_connection_has_error(c) != 0) {
                if (onStop) onStop("the connection to the X display was lost");
                lock.lock();
                break;
            }
            ++delivered;
            if (onFrame) onFrame(std::move(frame));
            const std::int64_t period = 1'000'000'000 / std::clamp(config.framesPerSecond, 1, 240);
            // Counted on from the previous tick and not from the present time, so the time spent
            // on a frame does not add up to a drift.
            next += period;
            const std::int64_t after = monotonicNs();
            if (after > next + period) {
                // Behind by more than a frame: skip the ticks already lost
                // instead of bursting to catch up.
                const std::int64_t lost = (after - next) / period;
                // With a period of 33 ms and `next` 100 ms in the past, 100 / 33 = 3 ticks are
                // lost; `next` moves on by 99 ms and is still 1 ms behind, so the following frame
                // starts at once.
                missed += lost;
                next += lost * period;
            }
            lock.lock();
            // A deadline already past ends the wait at once. The predicate keeps a spurious
            // wake-up from starting a frame early and lets stopCapture() cut the wait short.
            wake.wait_until(
                lock, std::chrono::steady_clock::now() + std::chrono::nanoseconds(next - after),
                [this] { return stopping; });
        }
        lock.unlock();
        if (xcb_connection_has_error(c) == 0) {
            // The windows are handed back here while the connection still works. The flush sends
            // the requests now, as the state may live on for a while with nothing else to send.
            for (auto& [window, t] : tracked) forget(window, t);
            xcb_flush(c);
        }
        tracked.clear();
    }
};

// Only stores its arguments; the display is first contacted in startCapture().
FrameStream::FrameStream(ContentFilter filter, StreamConfiguration configuration,
                         FrameHandler onFrame, StopHandler onStop)
    : state_(std::make_shared<State>()) {
    state_->filter = std::move(filter);
    state_->configuration = configuration;
    state_->onFrame = std::move(onFrame);
    state_->onStop = std::move(onStop);
}

FrameStream::~FrameStream() { stopCapture(); }

void FrameStream::startCapture() {
    if (state_->thread.joinable()) return;
    state_->connect();
    // The thread holds its own reference to the state, so the state outlives a FrameStream
    // destroyed from within a handler.
    state_->thread = std::thread([state = state_] { state->run(); });
}

void FrameStream::stopCapture() {
    {
        // Setting the flag under the mutex means run() either sees it before it waits or is
        // already waiting when the notification comes.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // Also the way out for a stream that was not started and for a repeated call, such as the
    // destructor's.
    if (!state_->thread.joinable()) return;
    // The last owner may let go on the capture thread itself (from a frame
    // handler); that thread ends on its own right after.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void FrameStream::updateConfiguration(const StreamConfiguration& configuration) {
    std::lock_guard lock(state_->mutex);
    // The size given at construction is kept, so the frames stay the same size for their receiver
    // and the pooled buffers go on fitting.
    const int width = state_->configuration.width;
    const int height = state_->configuration.height;
    state_->configuration = configuration;
    state_->configuration.width = width;
    state_->configuration.height = height;
}

void FrameStream::updateContentFilter(const ContentFilter& filter) {
    // The display's position counts from the next frame, but the windows change only with the next
    // list refresh, so a removed application can stay in the picture for about 100 ms.
    std::lock_guard lock(state_->mutex);
    state_->filter = filter;
}

// Counted just before the frame handler is called, so the handler finds its own frame included.
std::int64_t FrameStream::framesDelivered() const { return state_->delivered; }
std::int64_t FrameStream::ticksMissed() const { return state_->missed; }

}  // namespace tolvane::hostkit
