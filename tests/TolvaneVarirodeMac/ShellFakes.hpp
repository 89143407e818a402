#pragma once

// Fakes of the flow model's seams: a task runner the test drives by hand, scriptable
// permissions, a workspace with a settable frontmost application, effect seams that record
// their calls and answer with the capture's and the send's events, a platform that answers with
// one session, and a clock that reads the manual main queue's virtual time.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneMacCore/Flow/FlowEffect.hpp"
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Flow/ShellSeams.hpp"
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

namespace tolvane::shell_test {

// Work waits until the test runs it, on the test's own thread.
class ManualTaskRunner final : public TaskRunner {
public:
    void start(Work work) override {
        std::lock_guard lock(lock_);
        pending_.push_back(std::move(work));
    }
    // Runs the oldest waiting work; false when none waits.
    bool runOne() {
        Work work;
        {
            std::lock_guard lock(lock_);
            if (pending_.empty()) return false;
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work(std::stop_token{});
        return true;
    }
    std::size_t pending() const {
        std::lock_guard lock(lock_);
        return pending_.size();
    }

private:
    mutable std::mutex lock_;
    std::deque<Work> pending_;
};

// The main queue's virtual time as the flow model's clock, so the ticker and the stamps agree.
class QueueClock final : public TimeSource {
public:
    explicit QueueClock(std::shared_ptr<ManualMainQueue> queue) : queue_(std::move(queue)) {}
    std::int64_t unixMs() const override { return 1'700'000'000'000 + elapsedMs(); }
    std::int64_t elapsedMs() const override { return queue_->now().count(); }

private:
    std::shared_ptr<ManualMainQueue> queue_;
};

class ScriptedPermissions final : public PermissionSystem {
public:
    PermissionSnapshot state{true, MicrophoneState::authorized};
    bool freshSees = false;
    int reads = 0;
    int probes = 0;
    std::vector<std::vector<std::string>> relaunches;

    PermissionSnapshot read() override {
        ++reads;
        return state;
    }
    bool freshProcessSeesScreenRecording(double) override {
        ++probes;
        return freshSees;
    }
    void relaunch(const std::vector<std::string>& arguments) override {
        relaunches.push_back(arguments);
    }
    void requestMicrophone() override {}
};

class FakeWorkspace final : public AppWorkspace {
public:
    std::optional<App> front;
    std::vector<std::int32_t> activated;
    std::vector<bool> awake;
    std::vector<std::string> awakeReasons;

    std::optional<App> frontmost() override { return front; }
    std::optional<App> running(std::int32_t pid) override {
        if (front && front->processID == pid) return front;
        return std::nullopt;
    }
    void activate(std::int32_t pid) override { activated.push_back(pid); }
    void keepDisplayAwake(bool keep, const std::string& reason) override {
        awake.push_back(keep);
        awakeReasons.push_back(reason);
    }
};

// Records every call by its effect name and answers as a capture and a send would: a start
// comes back as captureStarted and its first frame, a stop as captureFinished with `clip`, a
// send as sendFinished with `facts`; each answer arrives later, through the main queue.
class FakeEffects final : public ShellEffects {
public:
    std::vector<std::string> calls;
    std::vector<std::int64_t> hostNs;
    FinishedClip clip;
    DeliveryFacts facts;

    void downloadGuide(FlowModel&, const GuideAttempt&) override {
        calls.push_back("downloadGuide");
    }
    void cancelGuideDownload(FlowModel&) override { calls.push_back("cancelGuideDownload"); }
    void installGame(FlowModel&, const std::optional<GameDeliveryInfo>&,
                     const std::optional<GameScope>&) override {
        calls.push_back("installGame");
    }
    void confirmSteamInstall(FlowModel&) override { calls.push_back("confirmSteamInstall"); }
    void cancelInstall(FlowModel&) override { calls.push_back("cancelInstall"); }
    void launchGame(FlowModel&, const std::string&, const std::optional<GameScope>&) override {
        calls.push_back("launchGame");
    }
    void releaseGame(FlowModel&) override { calls.push_back("releaseGame"); }
    void afterRelease(FlowModel&, std::function<void()> then) override { then(); }
    void startCapture(FlowModel& model, const GameChoice&) override {
        calls.push_back("startCapture");
        model.post([](FlowModel& m) {
            m.send(flow_event::CaptureStarted{});
            m.send(flow_event::FirstFrame{m.clock().elapsedMs()});
        });
    }
    void stopCapture(FlowModel& model, std::int64_t ns) override {
        calls.push_back("stopCapture");
        hostNs.push_back(ns);
        model.post([clip = clip](FlowModel& m) { m.send(flow_event::CaptureFinished{clip}); });
    }
    void pauseCapture(FlowModel&, std::int64_t ns) override {
        calls.push_back("pauseCapture");
        hostNs.push_back(ns);
    }
    void resumeCapture(FlowModel&, std::int64_t ns) override {
        calls.push_back("resumeCapture");
        hostNs.push_back(ns);
    }
    void sendRecordings(FlowModel& model) override {
        calls.push_back("sendRecordings");
        model.post([facts = facts](FlowModel& m) { m.send(flow_event::SendFinished{facts}); });
    }
};

// Each redeem, refresh and consent answers with `session`.
class OneSessionPlatform final : public VarirodePlatform {
public:
    explicit OneSessionPlatform(SessionParameters session) : session_(std::move(session)) {}
    SessionParameters redeem(const std::string&, std::stop_token) override { return session_; }
    SessionParameters refresh(std::stop_token) override { return session_; }
    SessionParameters confirmConsent(const std::string&, const std::set<std::string>&,
                                     std::stop_token) override {
        return session_;
    }

private:
    SessionParameters session_;
};

// A catalog that has nothing, and an installer that never installs: the update model's parts
// for a shell under test, which must reach no network.
class EmptyCatalog final : public UpdateCatalogTransport {
public:
    UpdateCatalogResponse fetchCatalog(const UpdateSource&, std::stop_token) const override {
        return {404, ""};
    }
};

class InertInstaller final : public RecorderUpdateModel::Installer {
public:
    void install(const RecorderRelease&, const UpdateSource&, const std::function<void()>&,
                 std::stop_token) override {
        throw UpdateInstallError(UpdateInstallError::Code::failed);
    }
    bool acknowledgeFirstLaunch() override { return false; }
};

inline RecorderUpdateModel::Parts offlineUpdateParts(std::vector<std::string> arguments,
                                                     bool enabled, std::string bundleId,
                                                     std::shared_ptr<MainQueue> queue,
                                                     std::string installedVersion = "1.2.0") {
    RecorderUpdateModel::Parts parts;
    parts.arguments = std::move(arguments);
    parts.enabled = enabled;
    parts.bundleID = std::move(bundleId);
    parts.installedVersion = std::move(installedVersion);
    parts.mainQueue = std::move(queue);
    parts.makeInstaller = [](const std::vector<std::string>&,
                             const std::optional<std::filesystem::path>&) {
        return std::make_shared<InertInstaller>();
    };
    parts.makeTransport = [] { return std::make_shared<const EmptyCatalog>(); };
    parts.terminate = [] {};
    parts.processID = [] { return 4242; };
    return parts;
}

}  // namespace tolvane::shell_test
