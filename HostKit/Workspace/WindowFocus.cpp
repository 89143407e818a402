#include "HostKit/Workspace/WindowFocus.hpp"

#include <xcb/xcb.h>

#include <mutex>
#include <vector>

#include "HostKit/Private/Workspace/XcbConnection.hpp"

namespace tolvane::hostkit {

namespace {

using detail::Reply;
using detail::XcbConnection;

enum Atom : std::size_t { activeWindow, clientListStacking, clientList, wmPid };

// One connection for these calls. The ticker asks for the active window four times a second;
// a round trip costs well under a millisecond on a local display.
XcbConnection& sharedConnection() {
    static XcbConnection connection(
        {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID"});
    return connection;
}

std::optional<std::int32_t> pidOf(XcbConnection& connection, xcb_window_t window) {
    const auto pid = connection.words(window, connection.atom(wmPid), XCB_ATOM_CARDINAL, 1);
    if (pid.empty() || pid[0] == 0 || pid[0] > 0x7fffffffu) return std::nullopt;
    return static_cast<std::int32_t>(pid[0]);
}

}  // namespace

std::optional<std::int32_t> activeWindowProcess() {
    XcbConnection& connection = sharedConnection();
    std::lock_guard lock(connection.mutex);
    xcb_connection_t* c = connection.get();
    if (c == nullptr || connection.atom(activeWindow) == XCB_ATOM_NONE) return std::nullopt;
    const auto active =
        connection.words(connection.root(), connection.atom(activeWindow), XCB_ATOM_WINDOW, 1);
    if (active.empty() || active[0] == XCB_WINDOW_NONE) return std::nullopt;
    return pidOf(connection, active[0]);
}

bool activateProcessWindow(std::int32_t pid) {
    XcbConnection& connection = sharedConnection();
    std::lock_guard lock(connection.mutex);
    xcb_connection_t* c = connection.get();
    if (c == nullptr || connection.atom(activeWindow) == XCB_ATOM_NONE) return false;
    const std::vector<std::uint32_t> clients =
        connection.managedWindows(clientListStacking, clientList);
    // The stacking list runs bottom to top: the last match is the topmost window.
    xcb_window_t target = XCB_WINDOW_NONE;
    for (const std::uint32_t window : clients) {
        if (pidOf(connection, window) == pid) target = window;
    }
    if (target == XCB_WINDOW_NONE) return false;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = connection.atom(activeWindow);
    message.data.data32[0] = 2;  // source indication: a pager
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(c, 0, connection.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // Also a raise, for a window manager that activates without restacking.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
    return true;
}

}  // namespace tolvane::hostkit
