/*
 * Moves the self-update from Idle through Checking, Available and Installing to Restarting, with
 * Failed as the way out of a check or an install. Each step first tests the current state, so a
 * call out of turn changes nothing; requireUpdate() alone is accepted in every state. A version
 * requirement runs beside the state: it makes the next check due at once and narrows which release
 * may be offered. The clock and the user's activity are passed in by the caller.
 */
#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"

#include "TolvaneCore/Base/RecorderVersion.hpp"

namespace tolvane {

RecorderUpdateFlow::RecorderUpdateFlow(std::string installedVersion,
                                       std::optional<UpdateRequirement> requirement)
    : installedVersion_(std::move(installedVersion)) {
    if (requirement && !requirement->isSatisfied(installedVersion_)) {
        requirement_ = std::move(requirement);
        requiredCheckPending_ = true;
    }
}

bool RecorderUpdateFlow::blocksAccess() const { return requirement_.has_value() || isInstalling(); }

bool RecorderUpdateFlow::isInstalling() const { return is<Installing>() || is<Restarting>(); }

void RecorderUpdateFlow::requireUpdate(const std::optional<std::string>& minimumVersion) {
    std::optional<std::string> given = minimumVersion;
    if (given && !RecorderVersion::isStable(*given)) given.reset();
    std::optional<std::string> chosen = given;
    // The higher of the two minimums is kept: with 2.1.0 stored, a given 2.0.0 leaves 2.1.0 and a
    // given 2.3.0 replaces it. Without a usable new minimum the stored one stays.
    if (requirement_ && requirement_->minimumVersion) {
        const std::string& existing = *requirement_->minimumVersion;
        chosen = given && RecorderVersion::isNewer(existing, *given) ? given : existing;
    }
    requirement_ = UpdateRequirement::make(installedVersion_, chosen);
    // An install under way goes on undisturbed; only the requirement is recorded.
    if (isInstalling()) return;
    // Drops a check or an offer made under the earlier requirement. A result that arrives while
    // the state is Idle is ignored by finishCheck().
    state_ = Idle{};
    requiredCheckPending_ = true;
}

bool RecorderUpdateFlow::beginCheck(Check check, const UpdateActivity& activity,
                                    std::int64_t nowMs) {
    if (!activity.canUpdate()) return false;
    if (is<Checking>() || isInstalling()) return false;
    if (check == Check::retry) {
        if (!is<Failed>()) return false;
    } else if (!requiredCheckPending_ && lastCheckMs_) {
        // Reached only by an automatic check that no requirement asks for and that is not the
        // first. After a check at 1,000,000 the next may start at 15,400,000. A clock set back
        // refuses too, until it passes the last check again.
        if (!activity.isIdle() || nowMs < *lastCheckMs_ || nowMs - *lastCheckMs_ < idleIntervalMs) {
            return false;
        }
    }
    lastCheckMs_ = nowMs;
    requiredCheckPending_ = false;
    state_ = Checking{};
    return true;
}

void RecorderUpdateFlow::cancelCheck() {
    if (!is<Checking>()) return;
    state_ = Idle{};
    // Under a requirement the next automatic check need not wait. Without one the interval still
    // counts from the cancelled check, as lastCheckMs_ is kept.
    requiredCheckPending_ = requirement_.has_value();
}

void RecorderUpdateFlow::finishCheck(const std::optional<RecorderRelease>& release,
                                     const UpdateActivity& activity) {
    if (!is<Checking>()) return;
    // The activity may have changed while the catalog was being fetched, so it is tested again
    // before anything is offered.
    if (!activity.canUpdate()) {
        cancelCheck();
        return;
    }
    if (release && RecorderVersion::isStable(release->version) &&
        RecorderVersion::isNewer(installedVersion_, release->version) &&
        (!requirement_ || requirement_->isSatisfied(release->version))) {
        state_ = Available{*release};
        return;
    }
    // With a requirement the lack of a suitable release must show as a failure, which also makes
    // Check::retry possible; otherwise it passes quietly.
    if (requirement_) {
        state_ = Failed{Failure::unavailable};
    } else {
        state_ = Idle{};
    }
}

std::optional<RecorderRelease> RecorderUpdateFlow::beginInstall(const UpdateActivity& activity) {
    const auto* available = std::get_if<Available>(&state_);
    if (!activity.canUpdate() || !available) return std::nullopt;
    // Copied before the state changes, because assigning Installing destroys the Available that
    // the pointer refers to.
    RecorderRelease release = available->release;
    state_ = Installing{};
    return release;
}

void RecorderUpdateFlow::beginRelaunch() {
    if (is<Installing>()) state_ = Restarting{};
}

void RecorderUpdateFlow::finishInstall(const std::optional<UpdateInstallError>& error) {
    if (!isInstalling()) return;
    if (!error) {
        // Also reached when beginRelaunch() has already set Restarting; an error after that point
        // still leads to Failed.
        state_ = Restarting{};
    } else if (error->code == UpdateInstallError::Code::moveToApplications) {
        state_ = Failed{Failure::moveToApplications};
    } else {
        state_ = Failed{Failure::install};
    }
}

}  // namespace tolvane
