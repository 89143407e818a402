#pragma once

#include <ostream>

#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

// Readable failure messages in tests ("game_unsafe_path: ...").
inline void PrintTo(const GameError& error, std::ostream* out) {
    *out << error.description() << " (http " << error.httpStatus << ")";
}

}  // namespace tolvane
