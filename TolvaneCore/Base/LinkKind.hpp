#pragma once

namespace tolvane {

// The kind of a server-supplied link; it decides which hosts the link may point at.
enum class LinkKind { terms, contact, play, testFlight, appStore };

}  // namespace tolvane
