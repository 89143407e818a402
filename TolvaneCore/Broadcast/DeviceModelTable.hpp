#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tolvane {

// The iPhone models a mobile recording can name: hardware identifier to marketing name, chip and
// GPU core count. Built on first use and read-only after; lookups are exact and case-sensitive.
struct DeviceModelTable final {
    DeviceModelTable() = delete;

    struct Model {
        std::string name;
        std::string soc;
        std::int64_t gpuCores = 0;

        friend bool operator==(const Model&, const Model&) = default;
    };

    static const std::unordered_map<std::string, Model>& models();
    // The row for `identifier`, or nullptr.
    static const Model* find(const std::string& identifier);
};

}  // namespace tolvane
