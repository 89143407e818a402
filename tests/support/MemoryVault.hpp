#pragma once

#include <optional>
#include <stdexcept>

#include "TolvaneCore/Enrollment/SessionTokenVault.hpp"

namespace tolvane::test {

// A session token vault in memory that counts its calls; `failSave` makes
// every save throw, as a locked keychain does.
class MemoryVault final : public SessionTokenVault {
public:
    std::optional<StoredSessionToken> load() override {
        ++loads;
        return stored;
    }
    void save(const StoredSessionToken& token) override {
        ++saves;
        if (failSave) throw std::runtime_error("no keychain");
        stored = token;
    }
    void clear() noexcept override {
        stored.reset();
        ++clears;
    }

    std::optional<StoredSessionToken> stored;
    bool failSave = false;
    int loads = 0;
    int saves = 0;
    int clears = 0;
};

}  // namespace tolvane::test
