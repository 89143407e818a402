/*
 * Answers which windows, monitors and application bundles can be captured, and tells a callback
 * when the monitor setup changes. The list functions share one process-wide X connection: they
 * lock its mutex, ask for the live connection, then read windows or monitors through it into plain
 * values. Windows are found through the window manager's client lists, or by walking the window
 * tree when there are none, and come out topmost first when the stacking list or the tree supplied
 * them. Change watching is separate: it has a connection and a thread of its own, which compares
 * monitor layouts and listens for RandR events until the destructor wakes and joins it.
 */
#include "HostKit/Capture/ShareableContent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HostKit/Private/Workspace/XcbConnection.hpp"
#include "HostKit/Private/Workspace/XcbReply.hpp"
#include "HostKit/Workspace/Processes.hpp"

namespace tolvane::hostkit {

namespace {

using detail::Reply;

// The values index atomNames and the atoms looked up through Display, so both lists must keep the
// same order. The entries from typeNormal to typeDnd must also stay contiguous, because
// readWindows loops over that range to recognise a window type.
enum Atom : std::size_t {
    clientListStacking,
    clientList,
    wmPid,
    wmWindowType,
    typeNormal,
    typeDialog,
    typeDesktop,
    typeDock,
    typeToolbar,
    typeMenu,
    typeUtility,
    typeSplash,
    typeDropdownMenu,
    typePopupMenu,
    typeTooltip,
    typeNotification,
    typeCombo,
    typeDnd,
    wmState,
    wmStateHidden,
    windowOpacity,
    wmName,
    utf8String,
    icccmWmState,
    atomCount
};

// The array length comes from atomCount, so a forgotten name would still compile: the entries
// after the gap would shift by one and the last would be a null pointer.
constexpr std::array<const char*, atomCount> atomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "WM_STATE",
};

// Layers in the spirit of the usual stacking: below everything, above normal
// windows, and the transient pop-ups at the top. Only normal windows are 0.
int layerOf(std::size_t type) {
    // Called with an index between typeNormal and typeDnd. The default case therefore covers the
    // drop-down and pop-up menus, tooltips, notifications, combo lists and drag icons; a type
    // added to the enum without a case here lands in layer 101 as well.
    switch (type) {
        case typeNormal:
        case typeDialog:
            return 0;
        case typeDesktop:
            return -1000;
        case typeDock:
            return 20;
        case typeToolbar:
        case typeMenu:
        case typeUtility:
        case typeSplash:
            return 3;
        default:
            return 101;
    }
}

// One connection for the whole process, with the screen size and the extensions it offers read
// on each open. Guarded by its mutex.
class Display {
public:
    // Constructed on first use; the language makes that initialisation thread-safe, but each later
    // use still needs the mutex.
    static Display& shared() {
        static Display display;
        return display;
    }

    // Lock this before calling connection() and hold it until the last reply is read. The getters
    // below return plain members that readScreen rewrites, so they need the same lock.
    std::mutex& mutex() { return connection_.mutex; }

    // The live connection, or none.
    xcb_connection_t* connection() { return connection_.get(); }
    xcb_window_t root() const { return connection_.root(); }
    std::uint32_t screenWidth() const { return screenWidth_; }
    std::uint32_t screenHeight() const { return screenHeight_; }
    xcb_atom_t atom(Atom which) const { return connection_.atom(which); }
    bool hasRandr15() const { return hasRandr15_; }
    bool hasRes() const { return hasRes_; }

private:
    // The callback keeps the address of this object. That address stays valid because shared()
    // holds the one instance in a static that is not moved.
    Display()
        : connection_(
              {atomNames.begin(), atomNames.end()},
              [this](xcb_connection_t* c, const xcb_screen_t& screen) { readScreen(c, screen); }) {}

    // Asks the server for its size and extension versions with blocking round trips. Both flags
    // are cleared first, so an answer from an earlier connection cannot survive a reconnect to a
    // server that offers less.
    void readScreen(xcb_connection_t* c, const xcb_screen_t& screen) {
        screenWidth_ = screen.width_in_pixels;
        screenHeight_ = screen.height_in_pixels;
        hasRandr15_ = false;
        // xcb caches this reply and keeps ownership of it, which is why it is not wrapped in
        // Reply; freeing it would corrupt the connection's cache.
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr != nullptr && randr->present != 0) {
            Reply<xcb_randr_query_version_reply_t> version(
                xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            // The minor number counts only within major version 1: 1.4 gives false, 1.5 and 1.6
            // give true, and 2.0 gives true through the major number alone. A missing reply gives
            // false.
            hasRandr15_ = version && (version->major_version > 1 ||
                                      (version->major_version == 1 && version->minor_version >= 5));
        }
        hasRes_ = false;
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
        if (res != nullptr && res->present != 0) {
            Reply<xcb_res_query_version_reply_t> version(
                xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
            // The same comparison for X-Resource, with 1.2 as the lowest version that can report
            // client process ids.
            hasRes_ = version && (version->server_major > 1 ||
                                  (version->server_major == 1 && version->server_minor >= 2));
        }
    }

    detail::XcbConnection connection_;
    std::uint32_t screenWidth_ = 0;
    std::uint32_t screenHeight_ = 0;
    bool hasRandr15_ = false;
    bool hasRes_ = false;
};

// Reads a window list from the root in the order the property holds it. The result is empty when
// the atom is unknown, the property is absent or its type is wrong, and readWindows takes empty as
// the signal to try the next source. The length is counted in 32-bit units, so up to 65536 ids are
// read.
std::vector<std::uint32_t> windowListProperty(xcb_connection_t* c, xcb_window_t root,
                                              xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return {};
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 1u << 16), nullptr));
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
    const auto* ids = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // xcb gives the value length in bytes: 12 bytes are 3 window ids.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(ids, ids + count);
}

// Collects the reply of a property request sent earlier and returns its first 32-bit value. An
// absent property comes back with format 0, and one of another type than requested carries no
// value bytes, so both end as nullopt. treeClients uses it merely to test whether a property
// exists.
std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// Collects a list of 32-bit values. Absent and empty properties both give an empty vector, so
// callers cannot tell them apart.
std::vector<std::uint32_t> atoms(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(values,
                                      values + xcb_get_property_value_length(reply.get()) / 4);
}

// The length is passed explicitly because property values are not zero-terminated. An absent
// property, or one of another type than requested, gives an empty string.
std::string text(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// Without an EWMH client list: the root's children from top to bottom, each
// the client itself or, under a reparenting window manager, the frame around
// the one child that carries WM_STATE.
std::vector<std::uint32_t> treeClients(xcb_connection_t* c, const Display& display) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<std::uint32_t> clients;
    // QueryTree lists children from bottom to top, so walking backwards puts the topmost first,
    // the order readWindows gets from reversing the stacking list.
    for (int i = count - 1; i >= 0; --i) {
        const xcb_window_t child = children[i];
        const xcb_atom_t state = display.atom(icccmWmState);
        // A child that carries the property itself is taken as the client and its own children are
        // not searched. Two values are requested, but only the presence of the first matters.
        if (cardinal(c, xcb_get_property(c, 0, child, state, XCB_ATOM_ANY, 0, 2))) {
            clients.push_back(child);
            continue;
        }
        Reply<xcb_query_tree_reply_t> inner(
            xcb_query_tree_reply(c, xcb_query_tree(c, child), nullptr));
        if (!inner) continue;
        const xcb_window_t* grandchildren = xcb_query_tree_children(inner.get());
        for (int j = 0; j < xcb_query_tree_children_length(inner.get()); ++j) {
            if (cardinal(c, xcb_get_property(c, 0, grandchildren[j], state, XCB_ATOM_ANY, 0, 2))) {
                clients.push_back(grandchildren[j]);
                // At most one client is taken per frame, and a child without any match adds
                // nothing. Deeper levels are not searched.
                break;
            }
        }
    }
    return clients;
}

// The pid of the X client that created the window, when the server can tell
// (a local connection and X-Resource 1.2).
std::optional<std::int32_t> clientPid(xcb_connection_t* c, const Display& display,
                                      xcb_window_t window) {
    if (!display.hasRes()) return std::nullopt;
    // The extension accepts any resource id to identify its owning client, so the window id serves
    // directly.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        // The pid is read only when the entry is of the requested kind and carries at least one
        // value; otherwise the dereference would read past the entry.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
        }
    }
    return std::nullopt;
}

// Works in two passes: the first sends eight requests per window without waiting, the second
// collects the replies in the same order. Waiting for each reply in turn would cost 160 round
// trips for 20 windows. Only the process lookup in the second pass still waits once per window.
// The caller must hold the display's mutex.
std::vector<ShareableWindow> readWindows(xcb_connection_t* c, const Display& display,
                                         bool onScreenOnly) {
    // Three sources are tried in order: the stacking list, the plain client list, then the window
    // tree. The first two are reversed below, while treeClients already returns topmost first and
    // must not be.
    std::vector<std::uint32_t> clients =
        windowListProperty(c, display.root(), display.atom(clientListStacking));
    if (clients.empty()) {
        clients = windowListProperty(c, display.root(), display.atom(clientList));
    }
    if (clients.empty()) {
        clients = treeClients(c, display);
    } else {
        // The stacking list runs bottom to top.
        std::reverse(clients.begin(), clients.end());
    }
    // The cookies of one window's outstanding requests. Each must be redeemed on this same
    // connection, and just once.
    struct Pending {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t pid, type, state, opacity, name;
    };
    std::vector<Pending> pending;
    pending.reserve(clients.size());
    for (const xcb_window_t window : clients) {
        // Property lengths count 32-bit units: one value for pid and opacity, up to 32 atoms for
        // type and state, and 256 units, or 1024 bytes, for the title. The translation is needed
        // because a window's geometry is relative to its parent: a client at (4, 24) inside a
        // frame whose contents start at (100, 50) is really at (104, 74) on the root.
        pending.push_back(Pending{
            window,
            xcb_get_window_attributes(c, window),
            xcb_get_geometry(c, window),
            xcb_translate_coordinates(c, window, display.root(), 0, 0),
            xcb_get_property(c, 0, window, display.atom(wmPid), XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(c, 0, window, display.atom(wmWindowType), XCB_ATOM_ATOM, 0, 32),
            xcb_get_property(c, 0, window, display.atom(wmState), XCB_ATOM_ATOM, 0, 32),
            xcb_get_property(c, 0, window, display.atom(windowOpacity), XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(c, 0, window, display.atom(wmName), display.atom(utf8String), 0, 256),
        });
    }
    const std::int32_t ownPid = static_cast<std::int32_t>(::getpid());
    std::vector<ShareableWindow> windows;
    for (const Pending& p : pending) {
        // Every reply is collected, so no cookie is left behind when a window
        // has vanished meanwhile (its replies are then missing).
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, p.attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, p.origin, nullptr));
        const std::optional<std::uint32_t> statedPid = cardinal(c, p.pid);
        const std::vector<std::uint32_t> types = atoms(c, p.type);
        const std::vector<std::uint32_t> states = atoms(c, p.state);
        const std::optional<std::uint32_t> opacity = cardinal(c, p.opacity);
        std::string title = text(c, p.name);
        // The window vanished between the listing and these requests. Missing properties are no
        // reason to skip, since a window may simply not set them.
        if (!attributes || !geometry || !origin) continue;

        ShareableWindow window;
        window.windowID = p.window;
        // _NET_WM_PID is the client's own claim; where the server knows the
        // connection's process, that wins, so a window cannot pass itself off
        // as another program's.
        const std::optional<std::int32_t> known = clientPid(c, display, p.window);
        if (known) {
            // When the server knows no pid and the stated one is absent or above 0x7fffffff, which
            // would not fit the signed field, processID keeps its default.
            window.processID = *known;
        } else if (statedPid && *statedPid <= 0x7fffffffu) {
            window.processID = static_cast<std::int32_t>(*statedPid);
        }
        // Windows of this very process are left out of the list.
        if (window.processID == ownPid) continue;
        window.frame = PixelRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        // A window that names no type, or none known here, counts as normal and so gets layer 0.
        std::size_t type = typeNormal;
        for (const std::uint32_t atom : types) {
            bool recognised = false;
            for (std::size_t i = typeNormal; i <= typeDnd; ++i) {
                // The None test keeps a zero in the window's list from matching a type whose atom
                // is unset. With the list {unknown, dock, normal}, the unknown entry is passed
                // over, dock is taken and the window gets layer 20.
                if (atom != XCB_ATOM_NONE && atom == display.atom(static_cast<Atom>(i))) {
                    type = i;
                    recognised = true;
                    break;
                }
            }
            if (recognised) break;  // the first type this code knows counts
        }
        window.layer = layerOf(type);
        // The property spans the full 32-bit range, so 4294967295 becomes 1.0 and 2147483648 about
        // 0.5. Without the property, alpha keeps its default.
        if (opacity) window.alpha = static_cast<double>(*opacity) / 4294967295.0;
        bool hidden = false;
        for (const std::uint32_t atom : states)
            hidden = hidden || atom == display.atom(wmStateHidden);
        // Viewable means that the window and all its ancestors are mapped. It says nothing about
        // being covered by other windows, and a window that is mapped but marked hidden still
        // counts as off screen.
        window.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
        window.title = std::move(title);
        if (onScreenOnly && !window.isOnScreen) continue;
        windows.push_back(std::move(window));
    }
    return windows;
}

// Returns nullopt when the monitor request fails, and an empty vector when the server answered but
// listed no usable monitor. Callers depend on that difference.
std::optional<std::vector<ShareableDisplay>> readDisplays(xcb_connection_t* c,
                                                          const Display& display) {
    std::vector<ShareableDisplay> displays;
    if (!display.hasRandr15()) {
        // Without RandR 1.5 the whole root window stands in as a single display, with the root's
        // id in place of a monitor name atom.
        displays.push_back(
            ShareableDisplay{display.root(), "screen",
                             PixelRect{0, 0, display.screenWidth(), display.screenHeight()},
                             display.screenWidth(), display.screenHeight()});
        return displays;
    }
    // The last argument asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display.root(), 1), nullptr));
    if (!reply) return std::nullopt;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        // Skipped before either list grows, so displays[i] and names[i] keep describing the same
        // monitor in the loop below.
        if (monitor->width == 0 || monitor->height == 0) continue;
        displays.push_back(
            ShareableDisplay{monitor->name,
                             {},
                             PixelRect{monitor->x, monitor->y, monitor->width, monitor->height},
                             monitor->width,
                             monitor->height});
        // The name requests all go out before the first is awaited, so the names together cost
        // about one round trip.
        names.push_back(xcb_get_atom_name(c, monitor->name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
        // A name that cannot be read leaves the string empty; the monitor itself stays in the
        // list.
        if (name) {
            displays[i].name.assign(
                xcb_get_atom_name_name(name.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
    }
    return displays;
}

}  // namespace

// Throws WindowServerError without a connection, so an empty result means that no window
// qualified.
std::vector<ShareableWindow> shareableWindows(bool onScreenOnly) {
    Display& display = Display::shared();
    std::lock_guard lock(display.mutex());
    xcb_connection_t* c = display.connection();
    if (c == nullptr) throw WindowServerError("the X display cannot be reached");
    return readWindows(c, display, onScreenOnly);
}

// Reports both a missing connection and a failed monitor request as nullopt, where
// shareableContent throws for the same two cases.
std::optional<std::vector<ShareableDisplay>> shareableDisplays() {
    Display& display = Display::shared();
    std::lock_guard lock(display.mutex());
    xcb_connection_t* c = display.connection();
    if (c == nullptr) return std::nullopt;
    return readDisplays(c, display);
}

// Windows and monitors are read under one lock and on one connection. The applications are
// gathered afterwards, so a process that starts or ends in between may appear in only one of the
// lists.
ShareableContent shareableContent(bool onScreenOnly) {
    ShareableContent content;
    {
        // The block ends the lock before the running applications are listed, so other threads
        // need not wait for the connection during that step.
        Display& display = Display::shared();
        std::lock_guard lock(display.mutex());
        xcb_connection_t* c = display.connection();
        if (c == nullptr) throw WindowServerError("the X display cannot be reached");
        content.windows = readWindows(c, display, onScreenOnly);
        std::optional<std::vector<ShareableDisplay>> displays = readDisplays(c, display);
        // Only a failed request throws; an answer with no monitors passes through as an empty
        // list.
        if (!displays) throw WindowServerError("the X display lists no monitors");
        content.displays = std::move(*displays);
    }
    // Every running application bundle, also one without a window yet, so
    // that a game still starting (or one that closed its window) is told
    // apart from one that is gone.
    for (const RunningApplication& running : runningApplications()) {
        // A bundle without an identifier or name is still listed, with empty strings in their
        // place.
        content.applications.push_back(
            ShareableApplication{running.pid, running.bundleIdentifier.value_or(""),
                                 running.bundleName.value_or(""), running.bundlePath});
    }
    return content;
}

// The monitors as name and rectangle, to tell whether they were edited.
std::vector<std::array<std::int64_t, 5>> monitorLayout(xcb_connection_t* c, xcb_window_t root) {
    // Each entry holds the name atom, x, y, width and height. Entries stay in server order, so a
    // mere reordering also compares as a change. A failed request gives an empty layout, which
    // differs from a filled one; run() therefore checks the connection before it reports anything.
    std::vector<std::array<std::int64_t, 5>> layout;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!reply) return layout;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        layout.push_back({it.data->name, it.data->x, it.data->y, it.data->width, it.data->height});
    }
    return layout;
}

// What the watching thread works on. The constructor fills in the fields before it starts the
// thread, and the destructor frees the descriptor and connection only after joining it, so the
// fields need no lock.
struct DisplayChangeMonitor::State {
    // The server announces screen, CRTC and output changes but not monitors
    // edited on their own (RandR 1.5 SetMonitor), so the monitors are also
    // compared once a second.
    static constexpr int layoutCheckMs = 1000;

    // Runs on the watching thread, so it must do its own locking for data it shares. It must not
    // destroy the monitor, since the destructor would then try to join the thread it runs on.
    std::function<void()> changed;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    bool monitors = false;  // RandR 1.5
    // An eventfd that becomes readable when the destructor wants the thread to end.
    int wake = -1;
    // Set only after the whole setup has succeeded. It tells the destructor that there is a thread
    // to join and that there are resources to release.
    bool watching = false;
    std::thread thread;

    // Takes every event xcb has queued (poll() would not wake for those);
    // true when one announced a change.
    bool drain(std::uint8_t firstEvent) {
        bool announced = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit only marks events sent by another client, so it is masked off. The type
            // is copied out because the event is freed before the comparison.
            const std::uint8_t type = event->response_type & 0x7f;
            std::free(event);
            // RandR events are numbered from a base the server assigns. With a base of 89, a
            // screen change arrives as 89 and a CRTC or output change as 90. The loop continues
            // after a match, so a burst of events leads to one call of changed().
            announced = announced || type == firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == firstEvent + XCB_RANDR_NOTIFY;
        }
        return announced;
    }

    void run(std::uint8_t firstEvent) {
        const int fd = xcb_get_file_descriptor(connection);
        std::vector<std::array<std::int64_t, 5>> layout;
        // The layout at the start is the baseline, so the monitors already present are not
        // reported as a change.
        if (monitors) layout = monitorLayout(connection, root);
        while (true) {
            bool announced = drain(firstEvent);
            if (monitors) {
                std::vector<std::array<std::int64_t, 5>> now = monitorLayout(connection, root);
                if (now != layout) {
                    layout = std::move(now);
                    announced = true;
                }
                // Events that arrived with the layout's reply.
                announced = drain(firstEvent) || announced;
            }
            // Tested after the requests and before the callback: losing the connection empties the
            // layout, which would otherwise be announced as a monitor change.
            if (xcb_connection_has_error(connection) != 0) return;
            if (announced) changed();
            // Built afresh on each pass so that revents starts at zero. When a signal interrupts
            // poll(), the wake test below then reads zero and the loop simply goes round again.
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
            // With RandR 1.5 the wait ends after a second at the latest so the layouts can be
            // compared; otherwise events alone matter and it waits without limit.
            if (::poll(fds.data(), fds.size(), monitors ? layoutCheckMs : -1) < 0 &&
                errno != EINTR) {
                return;
            }
            // The counter is left unread because the thread ends here and does not poll it again.
            if ((fds[1].revents & POLLIN) != 0) return;
        }
    }
};

// Does not throw when watching is impossible: each failed step releases what was opened so far and
// returns, leaving an object whose isWatching() is false and whose destructor has nothing to undo.
DisplayChangeMonitor::DisplayChangeMonitor(std::function<void()> changed)
    : state_(std::make_unique<State>()) {
    state_->changed = std::move(changed);
    // A connection of its own keeps these events and the thread's requests apart from the shared
    // one, so the thread needs no part in its mutex.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        // xcb_connect returns an object even on failure, and it must be released this way.
        xcb_disconnect(c);
        return;
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    // The eventfd is created before this combined test, so any of the other conditions can fail
    // while it is open; hence the check before closing it.
    if (randr == nullptr || randr->present == 0 || screen == nullptr || wake < 0) {
        if (wake >= 0) ::close(wake);
        xcb_disconnect(c);
        return;
    }
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Covers changes of the screen, CRTCs and outputs; the first arrives as a screen change event,
    // the other two as the general RandR notify event that drain() also accepts.
    xcb_randr_select_input(c, screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // A round trip, so the selection is in effect before this returns.
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Without the version, run() could not know whether monitors can be queried; without the
    // second reply, it is not certain that the selection reached the server.
    if (!version || !sync) {
        ::close(wake);
        xcb_disconnect(c);
        return;
    }
    state_->connection = c;
    state_->root = screen->root;
    state_->monitors =
        version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
    state_->wake = wake;
    state_->watching = true;
    // Copied out because the extension data belongs to the connection. The thread gets a plain
    // pointer to the state, which stays valid because the destructor joins before state_ is
    // released.
    const std::uint8_t firstEvent = randr->first_event;
    state_->thread = std::thread([state = state_.get(), firstEvent] { state->run(firstEvent); });
}

DisplayChangeMonitor::~DisplayChangeMonitor() {
    if (!state_->watching) return;
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte integer; any non-zero value makes it readable and ends the wait
    // in run().
    [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
    // The join comes before the close and the disconnect because the thread uses both until it
    // returns. It also waits for a callback in progress, so changed() is not called once the
    // destructor has finished.
    state_->thread.join();
    ::close(state_->wake);
    xcb_disconnect(state_->connection);
}

bool DisplayChangeMonitor::isWatching() const { return state_->watching; }

}  // namespace tolvane::hostkit
