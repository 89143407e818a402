#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneCore/Guide/GuideScreen.hpp"
#include "TolvaneMacCore/Game/GameChoice.hpp"
#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"

namespace tolvane {

class FlowModel;

// Where the flow model's slow work runs: the platform calls, the fresh-process probe, the
// microphone request and the guide folder's removal. Each piece of work gets a stop token that
// is requested when the runner is torn down; results come back to the main queue, never
// through the runner.
class TaskRunner {
public:
    using Work = std::function<void(std::stop_token)>;
    virtual ~TaskRunner() = default;
    virtual void start(Work work) = 0;
};

// What the permission gate and the revocation watch ask of the system.
class PermissionSystem {
public:
    virtual ~PermissionSystem() = default;
    // The permissions of this process now.
    virtual PermissionSnapshot read() = 0;
    // Blocks for up to `timeoutSeconds` + 2 s; called off the main thread.
    virtual bool freshProcessSeesScreenRecording(double timeoutSeconds) = 0;
    // Starts a new instance with "--relaunched" and `arguments`, then asks this one to quit.
    virtual void relaunch(const std::vector<std::string>& arguments) = 0;
};

// The running applications, as the ticker and the bring-to-front effect see them.
class AppWorkspace {
public:
    struct App {
        std::int32_t processID = 0;
        std::string bundleId;  // empty when it has none
    };
    // One running process of an application bundle, as a launch identity needs it.
    struct Instance {
        std::string bundleId;  // empty when it has none
        std::optional<std::string> bundlePath;
        std::optional<std::chrono::system_clock::time_point> launchDate;
    };
    virtual ~AppWorkspace() = default;
    virtual std::optional<App> frontmost() = 0;
    virtual std::optional<App> running(std::int32_t processID) = 0;
    virtual void activate(std::int32_t processID) = 0;
    // Held while a recording exists: neither the display nor the machine goes to sleep on idle
    // (best effort). `reason` is what the desktop may show as the cause while `keep` holds.
    // Called on the main thread; it never waits for the desktop's services.
    virtual void keepDisplayAwake(bool keep, const std::string& reason) = 0;
    // The process as an application bundle; none by default.
    virtual std::optional<Instance> instance(std::int32_t /*processID*/) { return std::nullopt; }
    // Shows a file in the file browser, selected where the browser can; nothing by default.
    virtual void reveal(const std::filesystem::path& /*file*/) {}
    // Opens a folder in the file browser; nothing by default.
    virtual void openFolder(const std::filesystem::path& /*folder*/) {}
};

// The self-update model as the flow model uses it. The update system fills it; without one the
// flow model behaves as if no update model existed.
class UpdateSeam {
public:
    enum class State { idle, checking, available, failed, installing, restarting };
    virtual ~UpdateSeam() = default;
    virtual bool isHarness() const = 0;
    virtual bool blocksAccess() const = 0;
    virtual State state() const = 0;
    virtual bool handoffComplete() const = 0;
    virtual std::vector<std::string> relaunchArguments() const = 0;
    virtual void refresh(FlowModel& model) = 0;
    virtual void beforeRedeeming() = 0;
    virtual void require(const std::optional<std::string>& minimumVersion, FlowModel& model) = 0;
};

// The effects that reach the guide download, game delivery, capture and sending. Each one
// starts its work and returns; results come back through `FlowModel::send`. Host times are
// nanoseconds on the flow model's clock.
class ShellEffects {
public:
    virtual ~ShellEffects() = default;
    virtual void downloadGuide(FlowModel& model, const GuideAttempt& attempt) = 0;
    // Stops a running guide download; nothing when none runs.
    virtual void cancelGuideDownload(FlowModel& model) = 0;
    virtual void installGame(FlowModel& model, const std::optional<GameDeliveryInfo>& expected,
                             const std::optional<GameScope>& scope) = 0;
    virtual void confirmSteamInstall(FlowModel& model) = 0;
    virtual void cancelInstall(FlowModel& model) = 0;
    virtual void launchGame(FlowModel& model, const std::string& name,
                            const std::optional<GameScope>& scope) = 0;
    virtual void releaseGame(FlowModel& model) = 0;
    // Calls `then` on the main thread once no game release is pending (at once when none is).
    virtual void afterRelease(FlowModel& model, std::function<void()> then) = 0;
    virtual void startCapture(FlowModel& model, const GameChoice& game) = 0;
    virtual void stopCapture(FlowModel& model, std::int64_t hostNs) = 0;
    virtual void pauseCapture(FlowModel& model, std::int64_t hostNs) = 0;
    virtual void resumeCapture(FlowModel& model, std::int64_t hostNs) = 0;
    virtual void sendRecordings(FlowModel& model) = 0;
};

// The effects of a shell that has none of these yet: each does nothing, and a release is never
// pending. A part of the effects derives from it and overrides only its own group.
class UnwiredShellEffects : public ShellEffects {
public:
    void downloadGuide(FlowModel&, const GuideAttempt&) override {}
    void cancelGuideDownload(FlowModel&) override {}
    void installGame(FlowModel&, const std::optional<GameDeliveryInfo>&,
                     const std::optional<GameScope>&) override {}
    void confirmSteamInstall(FlowModel&) override {}
    void cancelInstall(FlowModel&) override {}
    void launchGame(FlowModel&, const std::string&, const std::optional<GameScope>&) override {}
    void releaseGame(FlowModel&) override {}
    void afterRelease(FlowModel&, std::function<void()> then) override { then(); }
    void startCapture(FlowModel&, const GameChoice&) override {}
    void stopCapture(FlowModel&, std::int64_t) override {}
    void pauseCapture(FlowModel&, std::int64_t) override {}
    void resumeCapture(FlowModel&, std::int64_t) override {}
    void sendRecordings(FlowModel&) override {}
};

// The shell's effects made of four parts, each carrying out its own group of calls: the guide
// download, the game delivery (install, launch, release), the capture, and the sending. A part
// left empty does nothing.
class ComposedShellEffects final : public ShellEffects {
public:
    struct Parts {
        // Initialised, so that naming only some parts ({.capture = ...}) draws no warning.
        std::shared_ptr<ShellEffects> guide{};
        std::shared_ptr<ShellEffects> game{};
        std::shared_ptr<ShellEffects> capture{};
        std::shared_ptr<ShellEffects> send{};
    };

    explicit ComposedShellEffects(Parts parts) : parts_(std::move(parts)) {
        const auto unwired = std::make_shared<UnwiredShellEffects>();
        for (auto* part : {&parts_.guide, &parts_.game, &parts_.capture, &parts_.send}) {
            if (!*part) *part = unwired;
        }
    }

    void downloadGuide(FlowModel& model, const GuideAttempt& attempt) override {
        parts_.guide->downloadGuide(model, attempt);
    }
    void cancelGuideDownload(FlowModel& model) override {
        parts_.guide->cancelGuideDownload(model);
    }
    void installGame(FlowModel& model, const std::optional<GameDeliveryInfo>& expected,
                     const std::optional<GameScope>& scope) override {
        parts_.game->installGame(model, expected, scope);
    }
    void confirmSteamInstall(FlowModel& model) override { parts_.game->confirmSteamInstall(model); }
    void cancelInstall(FlowModel& model) override { parts_.game->cancelInstall(model); }
    void launchGame(FlowModel& model, const std::string& name,
                    const std::optional<GameScope>& scope) override {
        parts_.game->launchGame(model, name, scope);
    }
    void releaseGame(FlowModel& model) override { parts_.game->releaseGame(model); }
    void afterRelease(FlowModel& model, std::function<void()> then) override {
        parts_.game->afterRelease(model, std::move(then));
    }
    void startCapture(FlowModel& model, const GameChoice& game) override {
        parts_.capture->startCapture(model, game);
    }
    void stopCapture(FlowModel& model, std::int64_t hostNs) override {
        parts_.capture->stopCapture(model, hostNs);
    }
    void pauseCapture(FlowModel& model, std::int64_t hostNs) override {
        parts_.capture->pauseCapture(model, hostNs);
    }
    void resumeCapture(FlowModel& model, std::int64_t hostNs) override {
        parts_.capture->resumeCapture(model, hostNs);
    }
    void sendRecordings(FlowModel& model) override { parts_.send->sendRecordings(model); }

private:
    Parts parts_;
};

}  // namespace tolvane
