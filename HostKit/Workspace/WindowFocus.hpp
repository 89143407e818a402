#pragma once

#include <cstdint>
#include <optional>

// Which application has the keyboard focus, and handing it to another one, through the EWMH
// window manager of the X display. The connection stays inside this area.
namespace tolvane::hostkit {

// The process that owns the active window (_NET_ACTIVE_WINDOW and that window's _NET_WM_PID);
// none without a display, an EWMH window manager, an active window or a stated pid.
std::optional<std::int32_t> activeWindowProcess();

// Asks the window manager to activate the topmost managed window whose _NET_WM_PID is `pid`,
// as a pager would (source indication 2), so that focus-stealing prevention does not refuse
// it. False when no such window exists or the display cannot be reached; whether the window
// manager complies is not known here.
bool activateProcessWindow(std::int32_t pid);

}  // namespace tolvane::hostkit
