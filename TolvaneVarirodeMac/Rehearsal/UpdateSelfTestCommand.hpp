#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The DEV build's update self-test without a window: started with
// "--dev-update-catalog", "--update-selftest-root" and
// "--update-selftest-result", it runs the update model as the application
// would (the participant waits on the permissions stage, nothing else runs)
// until the model writes its result or hands over to a new instance.
struct UpdateSelfTestCommand final {
    UpdateSelfTestCommand() = delete;

    // A refresh a second, as the window's root view does.
    static constexpr int refreshIntervalMs = 1'000;
    // A run that has not finished by then has hung.
    static constexpr int overallLimitMs = 600'000;

    // The exit status when this process is the update self-test (after it
    // ran); nothing otherwise.
    static std::optional<int> runIfRequested(const std::vector<std::string>& argv,
                                             std::string_view bundleId);
};

}  // namespace tolvane
