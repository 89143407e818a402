#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "HostKit/Private/Workspace/XcbReply.hpp"

namespace tolvane::hostkit::detail {

// A connection to the X display for one group of calls, opened on first use and opened again
// after the server went away. Callers hold `mutex` while they use it.
class XcbConnection {
public:
    // Runs on every fresh connection before it is handed out, for what a caller reads once per
    // connection (screen sizes, extension versions).
    using OnOpen = std::function<void(xcb_connection_t*, const xcb_screen_t&)>;

    // `atomNames` are interned on every open; atom(i) answers for atomNames[i].
    explicit XcbConnection(std::vector<const char*> atomNames, OnOpen onOpen = {});
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    std::mutex mutex;

    // The live connection, or none when the display cannot be reached.
    xcb_connection_t* get();
    xcb_window_t root() const { return root_; }
    // XCB_ATOM_NONE when the server did not intern the name.
    xcb_atom_t atom(std::size_t index) const { return atoms_[index]; }

    // Up to `count` 32-bit values of `property` on `window` (of `type`); none when the property
    // is missing, of another format, or its atom was not interned. Call with `mutex` held.
    std::vector<std::uint32_t> words(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     std::uint32_t count);
    // The window manager's clients bottom to top: the stacking list `stackingAtom` names, or
    // the plain client list `clientsAtom` names where there is none.
    std::vector<std::uint32_t> managedWindows(std::size_t stackingAtom, std::size_t clientsAtom);

private:
    void open();

    std::vector<const char*> atomNames_;
    OnOpen onOpen_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    std::vector<xcb_atom_t> atoms_;
};

}  // namespace tolvane::hostkit::detail
