#pragma once

#include <string>

namespace tolvane {

// Hands a link to the desktop's opener ("xdg-open") as one argument of its own, never through
// a shell, so no character of the link can change what runs. Returns false when the opener
// could not be started; whether the desktop then shows anything is not known here. The child
// is reaped in the background.
bool openURL(const std::string& link);

}  // namespace tolvane
