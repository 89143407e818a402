/*
 * Builds sessions, games, clips and receipts with fixed contents, and changes a session through
 * helpers that take it by value and return the altered copy, so variants are made by nesting
 * calls. Driver joins one flow to a millisecond clock that moves by the amount each step gives,
 * which keeps a run independent of real time. The functions at the end replay events to reach a
 * stage and build on one another: redeemed feeds atReady, which feeds atRecording and then
 * atSummary. They use apply and not expect, so a setup that stops at an unexpected stage shows up
 * only in the checks of the calling test.
 */
#pragma once

// Sessions, games and a small driver for scripted runs of the participant
// flow, shared by the flow's test files.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Flow/RecorderFlow.hpp"
#include "TolvaneMacCore/Game/SteamInstall.hpp"

namespace tolvane::flow_test {

namespace ev = flow_event;
namespace fx = flow_effect;
namespace nt = flow_notice;

inline PermissionSnapshot granted() { return {true, MicrophoneState::authorized}; }
inline PermissionSnapshot noScreen() { return {false, MicrophoneState::authorized}; }
inline PermissionSnapshot noMicrophone() { return {true, MicrophoneState::denied}; }

inline GameChoice game(std::int32_t pid = 4242) {
    return GameChoice{pid, "com.example.game", "Example Game", std::nullopt};
}

// Two boxes, so ticking one leaves the consent incomplete. The key comes back in the
// ConfirmConsent effect.
inline ConsentRequest consentRequest(std::string key = "ctx-1") {
    ConsentRequest request;
    request.documents.push_back({"terms", "3", "Terms", std::nullopt});
    request.boxes.push_back({"terms", "I accept the **terms**"});
    request.boxes.push_back({"recording", "I agree to be recorded"});
    request.durationMinutes = 10;
    request.contextKey = std::move(key);
    return request;
}

inline GameDeliveryInfo package() {
    return GameDeliveryInfo{"Example.app", 1'000'000, 3'000'000, std::string(64, 'b')};
}

inline SteamInstall steam() {
    return SteamInstall::from("steam", JSONValue::Object{{"steamAppId", "570"}},
                              {"Open Steam", "https://store.steampowered.com/app/570/"})
        .value();
}

// A regular session ready to record a game picked among the running ones:
// 10 minutes required, no install step.
inline SessionParameters readySession(std::string id = "part-1") {
    SessionParameters s;
    s.participationId = std::move(id);
    s.codeName = "ABC123";
    s.gameName = "Example Game";
    s.requiredMs = 600'000;
    s.readiness = SessionReadiness::ready;
    s.recordingContextId = "rc-1";
    s.isInstalled = true;
    return s;
}

inline SessionParameters needsConsent(SessionParameters s) {
    s.readiness = SessionReadiness::needsConsent;
    s.consent = consentRequest();
    s.isInstalled = false;
    return s;
}

// The bundle id is the one game() carries, so the launched game matches the delivered package.
inline SessionParameters withPackage(SessionParameters s) {
    s.delivery = package();
    s.gameBundleId = "com.example.game";
    return s;
}

inline SessionParameters withSteam(SessionParameters s) {
    s.steam = steam();
    return s;
}

// The platform counts the recorded time itself.
inline SessionParameters counted(SessionParameters s, std::int64_t acceptedMs = 0) {
    s.acceptedActiveMs = acceptedMs;
    return s;
}

inline OnboardingGuide guideVideo(char shaDigit = 'a') {
    return OnboardingGuide{URL::parse("https://cdn.example.com/guide.mp4").value(),
                           2'000'000'000'000,
                           std::string(64, shaDigit),
                           10'000'000,
                           120,
                           "en"};
}

inline SessionParameters onboarding(std::string id = "onb-1") {
    SessionParameters s = readySession(std::move(id));
    s.isOnboarding = true;
    s.requiredMs = 120'000;
    s.capMs = 0;
    s.guide = guideVideo();
    return s;
}

inline FinishedClip cleanClip(std::int64_t durationMs, std::int64_t pausedMs = 0) {
    return FinishedClip{durationMs, pausedMs, "/rec/1/recording.mp4", 12'345'678, true, false};
}

inline DeliveryFacts receipt(bool notes, bool questionnaire) {
    DeliveryFacts f;
    f.receiptId = "R-1";
    f.submitted = true;
    f.needsNotes = notes;
    f.needsQuestionnaire = questionnaire;
    return f;
}

// The opening bracket makes the size 1, so the separator starts with the second effect. The inner
// parentheses are needed because + binds tighter than the conditional.
inline std::string show(const FlowEffects& effects) {
    std::string out = "[";
    for (const auto& e : effects) out += (out.size() > 1 ? ", " : "") + describe(e);
    return out + "]";
}

inline std::string show(const std::optional<FlowNotice>& notice) {
    return notice ? describe(*notice) : std::string("none");
}

// Holds one flow and the host clock; each step applies one event and checks
// stage, banner and the exact effect list.
struct Driver {
    // With a countdown of 0 the start button leads straight to the starting stage, without any
    // CountdownTick.
    explicit Driver(std::int64_t countdownSeconds = 3, PermissionSnapshot p = granted())
        : flow(p, countdownSeconds) {}

    RecorderFlow flow;
    std::int64_t now = 1'000'000;
    int steps = 0;

    // The clock moves before the event is applied, so advanceMs is the time since the previous
    // step and the flow already sees the new time.
    FlowEffects apply(const FlowEvent& event, std::int64_t advanceMs = 0) {
        now += advanceMs;
        ++steps;
        return flow.apply(event, now);
    }

    void expect(const FlowEvent& event, std::int64_t advanceMs, FlowStage stage,
                const std::optional<FlowNotice>& banner, const FlowEffects& effects) {
        // apply has not counted this step yet, hence the + 1: the first step reads "step 1".
        SCOPED_TRACE("step " + std::to_string(steps + 1) + " " + std::string(name(event)));
        const FlowEffects got = apply(event, advanceMs);
        // The text comparison gives a readable failure; the comparison of values below also covers
        // whatever the text might leave out.
        EXPECT_EQ(show(got), show(effects));
        EXPECT_EQ(got, effects);
        EXPECT_EQ(flow_stage::rawValue(flow.stage()), flow_stage::rawValue(stage));
        EXPECT_EQ(show(flow.banner()), show(banner));
    }
};

inline constexpr std::optional<FlowNotice> noBanner = std::nullopt;

// --- Flows brought to a stage by events alone -------------------------------

inline Driver atAccessCode(std::int64_t countdown = 3) { return Driver(countdown); }

// The session decides where this ends: briefing when ready, consent, guide or holding otherwise.
inline Driver redeemed(const SessionParameters& session, std::int64_t countdown = 3) {
    Driver d(countdown);
    d.apply(ev::CodeSubmitted{session.codeName});
    d.apply(ev::CodeRedeemed{session});
    return d;
}

// Briefing accepted and, for a package, installed and launched, or the game
// picked: the ready screen.
inline Driver atReady(const SessionParameters& session, std::int64_t countdown = 3) {
    Driver d = redeemed(session, countdown);
    d.apply(ev::BriefingAccepted{});
    if (session.delivery) {
        d.apply(ev::InstallPressed{});
        d.apply(ev::InstallSucceeded{std::nullopt});
        d.apply(ev::OpenGamePressed{});
        d.apply(ev::GameLaunched{game()});
    } else if (session.steam) {
        d.apply(ev::InstallPressed{});
        d.apply(ev::InstallSucceeded{std::nullopt});
        d.apply(ev::GameChosen{game()});
    } else {
        d.apply(ev::GameChosen{game()});
    }
    return d;
}

// Capture running with its first frame, 1 s after capture started.
inline Driver atRecording(const SessionParameters& session) {
    Driver d = atReady(session, 0);
    d.apply(ev::StartPressed{});
    // Only a session with an install step is verified between the start button and the capture.
    if (session.hasInstallStep()) d.apply(ev::SessionVerified{session});
    d.apply(ev::CaptureStarted{});
    // The braces are evaluated before apply moves the clock, so now + 100 equals the host time at
    // which this step runs.
    d.apply(ev::FirstFrame{d.now + 100}, 100);
    d.apply(ev::Tick{}, 900);
    return d;
}

// recordMs comes on top of the 900 ms already recorded by atRecording. If it reaches the session's
// limit, the Tick itself stops the capture and the summary carries that reason, not the user's
// stop.
inline Driver atSummary(const SessionParameters& session, std::int64_t recordMs = 30'000) {
    Driver d = atRecording(session);
    d.apply(ev::Tick{}, recordMs);
    d.apply(ev::StopConfirmed{});
    d.apply(ev::CaptureFinished{cleanClip(recordMs)});
    return d;
}

}  // namespace tolvane::flow_test
