/*
 * Takes a single snapshot of one X window over a connection that lives only for the call.
 * Attributes and geometry are read first to decide whether the window can be copied, then the
 * image is fetched and its bytes move into the result. Once connected, a failed check just leaves
 * the result empty and falls through to the one disconnect.
 */
#include "HostKit/Capture/WindowPicture.hpp"

#include <xcb/xcb.h>

#include <cstring>

#include "HostKit/Private/Workspace/XcbReply.hpp"

namespace tolvane::hostkit {

using detail::Reply;

std::optional<WindowPicture> captureWindow(std::uint32_t windowID) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (c == nullptr) return std::nullopt;
    std::optional<WindowPicture> picture;
    // xcb_connect reports failure through this error state rather than a null pointer, and even a
    // failed connection has to be disconnected.
    if (xcb_connection_has_error(c) == 0) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowID), nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, windowID), nullptr));
        if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            (geometry->depth == 24 || geometry->depth == 32) && geometry->width > 0 &&
            geometry->height > 0) {
            Reply<xcb_get_image_reply_t> image(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, windowID, 0, 0,
                                                  geometry->width, geometry->height, ~0u),
                                    nullptr));
            // Widened before multiplying so large windows cannot overflow int; 1920 by 1080 gives
            // 8294400 bytes.
            const std::size_t bytes =
                static_cast<std::size_t>(geometry->width) * geometry->height * 4;
            // A shorter reply is dropped, so the copy below stays inside the reply's data.
            if (image &&
                static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= bytes) {
                WindowPicture out;
                out.width = geometry->width;
                out.height = geometry->height;
                const std::uint8_t* data = xcb_get_image_data(image.get());
                out.bgrx.assign(data, data + bytes);
                picture = std::move(out);
            }
        }
    }
    xcb_disconnect(c);
    return picture;
}

}  // namespace tolvane::hostkit
