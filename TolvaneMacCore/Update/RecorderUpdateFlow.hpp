#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "TolvaneMacCore/Flow/UpdateActivity.hpp"
#include "TolvaneMacCore/Update/UpdateCatalog.hpp"
#include "TolvaneMacCore/Update/UpdateRequirement.hpp"

namespace tolvane {

// The pure state machine of the self-update: when a check may run, which
// release may be offered, when an install may start, and whether every other
// screen stays closed. No I/O; the update model owns one on the main thread.
class RecorderUpdateFlow final {
public:
    enum class Failure { unavailable, install, moveToApplications };
    enum class Check { automatic, retry };

    struct Available {
        RecorderRelease release;
        friend bool operator==(const Available&, const Available&) = default;
    };
    struct Failed {
        Failure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Checking {
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    struct Installing {
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct Restarting {
        friend bool operator==(const Restarting&, const Restarting&) = default;
    };
    using State = std::variant<Available, Failed, Idle, Checking, Installing, Restarting>;

    // Four hours: the least time between two automatic checks.
    static constexpr std::int64_t idleIntervalMs = 14'400'000;

    // A requirement the installed version already satisfies is dropped.
    explicit RecorderUpdateFlow(std::string installedVersion,
                                std::optional<UpdateRequirement> requirement = std::nullopt);

    const std::string& installedVersion() const { return installedVersion_; }
    const std::optional<UpdateRequirement>& requirement() const { return requirement_; }
    const State& state() const { return state_; }
    std::optional<std::int64_t> lastCheckMs() const { return lastCheckMs_; }
    bool requiredCheckPending() const { return requiredCheckPending_; }

    // A requirement is pending, or an install is under way.
    bool blocksAccess() const;
    bool isInstalling() const;

    void requireUpdate(const std::optional<std::string>& minimumVersion);
    // True when a check starts; the caller then fetches the catalog.
    bool beginCheck(Check check, const UpdateActivity& activity, std::int64_t nowMs);
    void cancelCheck();
    void finishCheck(const std::optional<RecorderRelease>& release, const UpdateActivity& activity);
    // The release to install, or nothing when no install may start.
    std::optional<RecorderRelease> beginInstall(const UpdateActivity& activity);
    void beginRelaunch();
    void finishInstall(const std::optional<UpdateInstallError>& error);

    friend bool operator==(const RecorderUpdateFlow&, const RecorderUpdateFlow&) = default;

private:
    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(state_);
    }

    std::string installedVersion_;
    std::optional<UpdateRequirement> requirement_;
    State state_ = Idle{};
    std::optional<std::int64_t> lastCheckMs_;
    bool requiredCheckPending_ = false;
};

}  // namespace tolvane
