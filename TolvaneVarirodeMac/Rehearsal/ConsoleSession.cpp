/*
 * Answers whether the session can be driven from two sources in a fixed order: the login manager's
 * view when it knows this process, else a probe of the display. The policy turns the resulting
 * reading into one yes or no.
 */
#include "TolvaneVarirodeMac/Rehearsal/ConsoleSession.hpp"

#include "HostKit/Capture/DisplayAccess.hpp"
#include "HostKit/Session/LoginSession.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowScenario.hpp"

namespace tolvane {

namespace {

std::optional<ConsoleSession::Reading> fromLogind() {
    const std::optional<hostkit::LoginSession> session = hostkit::LoginSession::ofThisProcess();
    if (!session) return std::nullopt;
    ConsoleSession::Reading reading;
    reading.available = true;
    reading.onConsole = session->active;
    reading.screenLocked = session->lockedHint;
    return reading;
}

}  // namespace

ConsoleSession::Reading ConsoleSession::read() {
    if (const auto reading = fromLogind()) return *reading;
    // When no display answers either, this default goes back: unavailable, with both optionals
    // empty. With a display, screenLocked stays empty, and the policy receives that gap instead of
    // a false.
    Reading reading;
    if (hostkit::displayAnswers()) {
        reading.available = true;
        reading.onConsole = true;
    }
    return reading;
}

bool ConsoleSession::isUnlocked() {
    const Reading reading = read();
    return ConsoleSessionPolicy::isUnlocked(reading.available, reading.onConsole,
                                            reading.screenLocked);
}

}  // namespace tolvane
