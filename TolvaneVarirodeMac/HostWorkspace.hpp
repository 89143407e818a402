#pragma once

#include "TolvaneVarirodeMac/ShellSeams.hpp"

namespace tolvane {

// The running applications of this desktop as the flow model asks for them. The window-side
// look-ups (frontmost application, activation, display-sleep inhibition) come with the capture
// targeting; until then it knows no frontmost application and activates nothing.
class HostWorkspace final : public AppWorkspace {
public:
    std::optional<App> frontmost() override { return std::nullopt; }
    std::optional<App> running(std::int32_t) override { return std::nullopt; }
    void activate(std::int32_t) override {}
    void keepDisplayAwake(bool) override {}
};

}  // namespace tolvane
