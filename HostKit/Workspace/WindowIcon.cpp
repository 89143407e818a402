/*
 * Finds a process's icon by walking the X windows from front to back, matching each one's process
 * id and picking one image out of its icon property. Calls share one connection and hold its mutex
 * from the connection check to the last property read. Choosing the image is a separate step that
 * works on plain words and needs no X server.
 */
#include "HostKit/Workspace/WindowIcon.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <mutex>

#include "HostKit/Private/Workspace/XcbConnection.hpp"

namespace tolvane::hostkit {

namespace {

using detail::Reply;
using detail::XcbConnection;

// The values index the name list in sharedConnection, so both must keep the same order.
enum Atom : std::size_t { clientListStacking, clientList, wmPid, wmIcon };

// 1024 pixels on a side: no desktop draws a window icon larger, and a larger claim in a
// property that any client may write is not trusted.
constexpr std::uint32_t largestSide = 1024;
// The whole property read at most: four images up to 512 x 512 (4 MiB).
constexpr std::uint32_t largestPropertyWords = 4 * 512 * 512 + 8;

XcbConnection& sharedConnection() {
    static XcbConnection connection(
        {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_ICON"});
    return connection;
}

// Top-level windows bottom to top: the window manager's clients, or without one the root's
// children.
std::vector<std::uint32_t> topLevels(xcb_connection_t* c, XcbConnection& connection) {
    auto windows = connection.managedWindows(clientListStacking, clientList);
    if (!windows.empty()) return windows;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // The ids are copied out because children points into the reply's own memory.
    return std::vector<std::uint32_t>(children,
                                      children + xcb_query_tree_children_length(tree.get()));
}

}  // namespace

std::optional<WindowIcon> nearestIcon(const std::vector<std::uint32_t>& property,
                                      std::uint32_t side) {
    std::optional<WindowIcon> best;
    std::uint32_t bestSide = 0;
    std::size_t at = 0;
    while (property.size() - at >= 2) {
        const std::uint32_t width = property[at];
        const std::uint32_t height = property[at + 1];
        if (width == 0 || height == 0 || width > largestSide || height > largestSide) break;
        const std::size_t pixels = std::size_t{width} * height;
        // Compared with what is left after the two size words: a 16 x 16 image needs 258 words in
        // all. This also keeps at from passing the end, so the subtraction in the loop condition
        // cannot wrap.
        if (pixels > property.size() - at - 2) break;
        const std::uint32_t longest = std::max(width, height);
        const auto distance = [side](std::uint32_t s) { return s > side ? s - side : side - s; };
        // With side 40, images of 32 and 48 are both 8 away and 48 wins; a later image with the
        // same longest side does not replace the first.
        if (!best || distance(longest) < distance(bestSide) ||
            (distance(longest) == distance(bestSide) && longest > bestSide)) {
            const auto first = property.begin() + static_cast<std::ptrdiff_t>(at + 2);
            best = WindowIcon{
                width, height,
                std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(pixels))};
            bestSide = longest;
        }
        at += 2 + pixels;
    }
    return best;
}

std::optional<WindowIcon> processWindowIcon(std::int32_t pid, std::uint32_t side) {
    if (pid <= 0) return std::nullopt;
    XcbConnection& connection = sharedConnection();
    // Taken before get(), which may close and replace the connection.
    std::lock_guard lock(connection.mutex);
    xcb_connection_t* c = connection.get();
    // The atom is looked up after get(), because opening the connection is what fills the atoms.
    if (c == nullptr || connection.atom(wmIcon) == XCB_ATOM_NONE) return std::nullopt;
    const auto windows = topLevels(c, connection);
    // Top first: the window in front names the application.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto owner = connection.words(*it, connection.atom(wmPid), XCB_ATOM_CARDINAL, 1);
        if (owner.empty() || owner[0] != static_cast<std::uint32_t>(pid)) continue;
        const auto icon =
            connection.words(*it, connection.atom(wmIcon), XCB_ATOM_CARDINAL, largestPropertyWords);
        // A matching window without a usable image does not end the search; the next one below it
        // is tried.
        if (auto nearest = nearestIcon(icon, side)) return nearest;
    }
    return std::nullopt;
}

}  // namespace tolvane::hostkit
