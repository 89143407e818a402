#pragma once

#include <cstddef>
#include <filesystem>

#include "TolvaneMacPlatform/Game/GameStore.hpp"

namespace tolvane::test {

// How many game copies (entries whose first 32 characters make a copy name)
// stand in the store's root; 0 while the root does not exist.
inline std::size_t copiesIn(const GameStore& store) {
    std::size_t count = 0;
    if (!std::filesystem::exists(store.rootPath())) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(store.rootPath())) {
        count += GameStore::isCopyName(entry.path().filename().string().substr(0, 32)) ? 1 : 0;
    }
    return count;
}

}  // namespace tolvane::test
