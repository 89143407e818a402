#include "HostKit/Capture/PointerWarp.hpp"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tolvane::hostkit {

bool warpPointer(double x, double y) {
    // A connection of its own: warps are rare (five a second at most) and must not wait behind
    // the capture's requests.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    bool warped = false;
    if (screen != nullptr) {
        const xcb_void_cookie_t cookie = xcb_warp_pointer_checked(
            c, XCB_WINDOW_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(std::lround(x)),
            static_cast<std::int16_t>(std::lround(y)));
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        warped = error == nullptr;
        std::free(error);
    }
    xcb_disconnect(c);
    return warped;
}

}  // namespace tolvane::hostkit
