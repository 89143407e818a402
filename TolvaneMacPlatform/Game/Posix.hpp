#pragma once

#include "TolvaneMacPlatform/Game/GameFiles.hpp"

// The former spelling, still named by the launcher alone: it goes when the launcher's process
// code moves onto HostKit/Workspace and names GameFiles itself.
namespace tolvane {
namespace Posix = GameFiles;
}  // namespace tolvane
