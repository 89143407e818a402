#pragma once

namespace tolvane::hostkit {

// Moves the pointer to (x, y) in root-window coordinates (points are pixels on this host),
// without a click. False when the display does not answer.
bool warpPointer(double x, double y);

}  // namespace tolvane::hostkit
