/*
 * Probes the X display through a short-lived connection of its own, whose state alone, or with the
 * Composite extension's presence, gives the answer.
 */
#include "HostKit/Capture/DisplayAccess.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace tolvane::hostkit {

bool displayOffersWindowCapture() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (connection == nullptr) return false;
    bool offered = false;
    if (xcb_connection_has_error(connection) == 0) {
        // The reply belongs to the connection: it is not freed here and has to be read before the
        // disconnect.
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection, &xcb_composite_id);
        offered = extension != nullptr && extension->present != 0;
    }
    xcb_disconnect(connection);
    return offered;
}

}  // namespace tolvane::hostkit

namespace tolvane::hostkit {

bool displayAnswers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (connection == nullptr) return false;
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

}  // namespace tolvane::hostkit
