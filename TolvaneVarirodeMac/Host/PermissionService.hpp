#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneMacCore/Recording/PermissionStatusReport.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"

namespace tolvane {

// What "--permissions-status" reports about this process.
struct PermissionService final {
    PermissionService() = delete;

    // Read at the time of the call; never fails.
    static PermissionStatusReport statusReport(std::optional<std::string_view> bundleId);

    // The bundle signature's kind: "unsigned", "adhoc", "developer" or
    // "stable-local"; "unknown" when the running executable lies in no bundle
    // or its signature cannot be read.
    static std::string signingKind(const std::optional<std::filesystem::path>& bundle);

    // Whether a freshly started copy of this executable, run with "--permissions-status",
    // reports screen recording as granted. Every failure is false: no executable, a failed
    // start, no answer within `timeoutSeconds` (the copy is then sent SIGTERM, and SIGKILL one
    // second later), or an answer without a boolean "screenRecording". Blocks the caller for
    // at most `timeoutSeconds` + 2 s; never called on the main thread.
    static bool freshProcessSeesScreenRecording(double timeoutSeconds);
    // The same against any program, with the grace between the two signals; for tests.
    static bool probeSeesScreenRecording(const std::filesystem::path& executable,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds grace);
    // The "screenRecording" boolean of one status line; false for anything else.
    static bool statusLineSeesScreenRecording(const std::string& output);

    // Starts a new instance of this executable one second from now with "--relaunched" and
    // `arguments`, then calls `terminate`. A start that fails still terminates.
    static void relaunch(const std::vector<std::string>& arguments,
                         const std::function<void()>& terminate);

    // Opens a system settings page. This host has no per-application grant to change, so
    // settings links open nothing; a text that is no URL is ignored as well.
    static void open(const std::string& url);
};

// The permissions of this host, behind the flow model's seam.
class HostPermissionSystem final : public PermissionSystem {
public:
    // `terminate` asks the application to quit; called on the main thread by a relaunch.
    explicit HostPermissionSystem(std::function<void()> terminate)
        : terminate_(std::move(terminate)) {}

    PermissionSnapshot read() override;
    bool freshProcessSeesScreenRecording(double timeoutSeconds) override;
    void relaunch(const std::vector<std::string>& arguments) override;
    // Linux asks nothing: the state only changes outside the application.
    void requestMicrophone() override {}

private:
    std::function<void()> terminate_;
};

}  // namespace tolvane
