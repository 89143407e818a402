#pragma once

namespace tolvane::hostkit {

// Whether this process may capture game windows: the X display named by
// $DISPLAY answers and offers the Composite extension, which the window
// capture needs. There is no per-application grant on this host.
bool displayOffersWindowCapture();

}  // namespace tolvane::hostkit

namespace tolvane::hostkit {

// Whether the X display named by $DISPLAY accepts a connection at all.
bool displayAnswers();

}  // namespace tolvane::hostkit
