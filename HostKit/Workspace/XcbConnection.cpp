/*
 * Keeps one X connection, opened on demand and replaced after an error, together with its root
 * window and atoms. get() has to come before the property reads, which use what open() stored. The
 * methods here take no lock, so callers that share an object hold its mutex around the whole
 * sequence.
 */
#include "HostKit/Private/Workspace/XcbConnection.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tolvane::hostkit::detail {

// atoms_ is sized from the member atomNames_, not the moved-from parameter, so the class must
// declare atomNames_ first.
XcbConnection::XcbConnection(std::vector<const char*> atomNames, OnOpen onOpen)
    : atomNames_(std::move(atomNames)),
      onOpen_(std::move(onOpen)),
      atoms_(atomNames_.size(), XCB_ATOM_NONE) {}

xcb_connection_t* XcbConnection::get() {
    // An XCB connection never recovers from an error, so it is dropped and opened afresh.
    if (c_ != nullptr && xcb_connection_has_error(c_) != 0) {
        xcb_disconnect(c_);
        c_ = nullptr;
    }
    if (c_ == nullptr) open();
    return c_;
}

void XcbConnection::open() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even on failure, and that object must still be disconnected.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen == nullptr) {
        xcb_disconnect(c);
        return;
    }
    root_ = screen->root;
    // All requests first, then all replies: one round trip for the whole list.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(atomNames_.size());
    for (const char* name : atomNames_) {
        cookies.push_back(
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        // A failed lookup leaves XCB_ATOM_NONE, which words() answers with an empty list.
        atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (onOpen_) onOpen_(c, *screen);
    // Set last: until here words() returns nothing, so the callback must use the connection it is
    // handed.
    c_ = c;
}

std::vector<std::uint32_t> XcbConnection::words(xcb_window_t window, xcb_atom_t property,
                                                xcb_atom_t type, std::uint32_t count) {
    if (c_ == nullptr || property == XCB_ATOM_NONE) return {};
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, property, type, 0, count), nullptr));
    // An absent property has format 0 and ends here too.
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(values, values + (length > 0 ? length : 0));
}

std::vector<std::uint32_t> XcbConnection::managedWindows(std::size_t stackingAtom,
                                                         std::size_t clientsAtom) {
    auto windows = words(root_, atom(stackingAtom), XCB_ATOM_WINDOW, 4096);
    if (windows.empty()) windows = words(root_, atom(clientsAtom), XCB_ATOM_WINDOW, 4096);
    return windows;
}

}  // namespace tolvane::hostkit::detail
