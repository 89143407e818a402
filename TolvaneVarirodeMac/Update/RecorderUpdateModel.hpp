#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Dispatch/MainQueue.hpp"
#include "HostKit/Paths/UserDefaults.hpp"
#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"
#include "TolvaneMacCore/Update/UpdateLaunchOptions.hpp"

namespace tolvane {

// Runs the self-update inside the application, on the main thread: owns the
// update state machine, starts catalog checks and installs as tasks, keeps
// the platform's version requirement across processes, quits when a new
// version has taken over, and writes the DEV update self-test's result. The
// window shows what `flow()` says; the flow model calls `refresh` about once
// a second, `beforeRedeeming` before a redeem and `require` on a version
// demand.
class RecorderUpdateModel final : public std::enable_shared_from_this<RecorderUpdateModel> {
public:
    static constexpr std::string_view requirementKey = "recorderUpdateRequirement";

    // What the model asks of the flow model.
    class FlowView {
    public:
        virtual ~FlowView() = default;
        virtual UpdateActivity updateActivity() const = 0;
        // Monotonic milliseconds.
        virtual std::int64_t elapsedMs() const = 0;
    };

    // The installer as the model uses it.
    class Installer : public UpdateInstalling {
    public:
        virtual bool acknowledgeFirstLaunch() = 0;
    };

    struct Parts {
        std::vector<std::string> arguments;  // the process arguments, program first
        bool enabled = true;                 // false for the DEV rehearsal runners
        std::optional<std::string> bundleID;
        std::string installedVersion;  // the bundle's short version string, or empty
        std::shared_ptr<const UserDefaults> defaults;
        std::shared_ptr<MainQueue> mainQueue;
        // Made once, with the relaunch arguments and the harness root (if any).
        std::function<std::shared_ptr<Installer>(const std::vector<std::string>&,
                                                 const std::optional<std::filesystem::path>&)>
            makeInstaller;
        std::function<std::shared_ptr<const UpdateCatalogTransport>()> makeTransport;
        // Asks the application to quit; the new instance takes over.
        std::function<void()> terminate;
        std::function<std::int32_t()> processID;
    };

    static std::shared_ptr<RecorderUpdateModel> make(Parts parts);
    // The parts of the running application: the bundle this process runs
    // from, its defaults folder, the production catalog transport and
    // installer.
    static Parts production(std::vector<std::string> arguments, bool enabled,
                            std::string_view bundleID, std::shared_ptr<MainQueue> mainQueue,
                            std::function<void()> terminate);
    ~RecorderUpdateModel();

    const RecorderUpdateFlow& flow() const { return flow_; }
    bool isHarness() const { return harness_.has_value(); }
    const std::vector<std::string>& relaunchArguments() const { return relaunchArguments_; }
    bool handoffComplete() const { return handoffComplete_; }
    bool harnessFinished() const { return harnessFinished_; }
    const std::optional<UpdateSource>& source() const { return source_; }
    // Counts every assignment of `flow`, so a caller can see it was left alone.
    std::uint64_t publishCount() const { return publishCount_; }

    void refresh(const std::shared_ptr<FlowView>& flowModel);
    void beforeRedeeming();
    void require(const std::optional<std::string>& minimumVersion,
                 const std::shared_ptr<FlowView>& flowModel);
    void check(RecorderUpdateFlow::Check kind, const std::shared_ptr<FlowView>& flowModel);
    void install(const std::shared_ptr<FlowView>& flowModel);

private:
    explicit RecorderUpdateModel(Parts parts);
    void publish(RecorderUpdateFlow next);
    void writeHarnessResult(std::string_view status);
    void finishCheck(std::uint64_t generation, const std::optional<RecorderRelease>& release,
                     const std::weak_ptr<FlowView>& flowModel);
    void finishInstall(const std::optional<UpdateInstallError>& error);

    Parts parts_;
    RecorderUpdateFlow flow_;
    std::shared_ptr<Installer> installer_;
    std::optional<UpdateCatalog> catalog_;
    std::optional<UpdateSource> source_;
    std::optional<UpdateLaunchOptions::Harness> harness_;
    std::vector<std::string> relaunchArguments_;
    // The check under way: its stop source and number; an answer that comes
    // back under another number was cancelled and is dropped.
    std::optional<std::stop_source> checkTask_;
    std::uint64_t checkGeneration_ = 0;
    std::vector<std::jthread> tasks_;
    bool started_ = false;
    bool harnessFinished_ = false;
    bool handoffComplete_ = false;
    std::uint64_t publishCount_ = 0;
};

}  // namespace tolvane
