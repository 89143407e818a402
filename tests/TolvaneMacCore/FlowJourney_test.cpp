// Whole journeys through the participant flow, scripted event by event
// through the reducer alone. Every step checks the stage, the banner and the
// exact effect list.

#include <gtest/gtest.h>

#include "FlowFixtures.hpp"

namespace tolvane::flow_test {
namespace {

using S = FlowStage;

// The platform's replies replace the held session twice: first the consented one, then the one
// with the install confirmed. A reply therefore has to be a complete session and not just the
// changed fields.
TEST(FlowJourney, SessionFromConsentToDone) {
    Driver d(3);
    const SessionParameters consenting = needsConsent(readySession());
    SessionParameters consented = withSteam(readySession());
    consented.isInstalled = false;  // the Steam install is not confirmed yet
    SessionParameters installed = consented;
    installed.isInstalled = true;
    const std::optional<FlowNotice> incomplete = nt::ConsentIncomplete{};

    // The typed code is normalised before it is sent: upper case, without the hyphen. The second
    // submit finds a request under way and adds no effect.
    d.expect(ev::CodeSubmitted{"abc-123"}, 0, S::accessCode, noBanner, {fx::Redeem{"ABC123"}});
    d.expect(ev::CodeSubmitted{"abc-123"}, 0, S::accessCode, noBanner, {});  // double tap
    d.expect(ev::CodeRedeemed{consenting}, 0, S::consent, noBanner, {});
    d.expect(ev::ConsentToggled{"terms", true}, 0, S::consent, noBanner, {});
    // One of two boxes is ticked, so nothing is sent and a banner appears. The next toggle clears
    // that banner before any new submit.
    d.expect(ev::ConsentSubmitted{}, 0, S::consent, incomplete, {});
    d.expect(ev::ConsentToggled{"recording", true}, 0, S::consent, noBanner, {});
    d.expect(ev::ConsentSubmitted{}, 0, S::consent, noBanner,
             {fx::ConfirmConsent{{"recording", "terms"}, "ctx-1"}});
    d.expect(ev::ConsentSubmitted{}, 0, S::consent, noBanner, {});  // one confirmation only
    d.expect(ev::ConsentConfirmed{consented}, 0, S::briefing, noBanner, {});
    d.expect(ev::BriefingAccepted{}, 0, S::install, noBanner, {});
    EXPECT_EQ(d.flow.installStep(), InstallStep::ready);
    // A Steam game is confirmed and not installed by the recorder, hence a different effect from
    // the package's InstallGame. A second press while the answer is pending does nothing, and
    // success leads to the game list because no launch has named a process yet.
    d.expect(ev::InstallPressed{}, 0, S::install, noBanner, {fx::ConfirmSteamInstall{}});
    d.expect(ev::InstallPressed{}, 0, S::install, noBanner, {});
    d.expect(ev::InstallSucceeded{std::nullopt}, 0, S::chooseGame, noBanner, {});
    EXPECT_EQ(d.flow.installStep(), std::nullopt);
    d.expect(ev::GameChosen{game()}, 0, S::ready, noBanner, {});
    d.expect(ev::StartPressed{}, 0, S::countdown, noBanner, {});
    EXPECT_EQ(d.flow.countdownLeft(), 3);
    // Three ticks use up the countdown of 3. The last one asks for a fresh session before capture,
    // because this session has an install step; capture starts only once the answer is in.
    d.expect(ev::CountdownTick{}, 1000, S::countdown, noBanner, {});
    d.expect(ev::CountdownTick{}, 1000, S::countdown, noBanner, {});
    d.expect(ev::CountdownTick{}, 1000, S::starting, noBanner, {fx::VerifySession{}});
    d.expect(ev::SessionVerified{installed}, 200, S::starting, noBanner,
             {fx::StartCapture{game()}});
    d.expect(ev::CaptureStarted{}, 300, S::recording, noBanner, {});
    EXPECT_TRUE(d.flow.waitingForFirstFrame());
    // Start of the capture, taken after the step has moved the clock. The first frame is stamped
    // 150 ms later, and recorded time counts from that frame, not from here.
    const std::int64_t t0 = d.now;
    d.expect(ev::FirstFrame{t0 + 150}, 150, S::recording, noBanner, {});
    EXPECT_FALSE(d.flow.waitingForFirstFrame());
    d.expect(ev::Tick{}, 850, S::recording, noBanner, {});

    // The game loses focus for 10 s: an automatic pause and resume.
    d.expect(ev::GameFocus{false}, 59'000, S::recording, noBanner, {fx::PauseCapture{}});
    EXPECT_EQ(d.flow.pauseKind(), PauseKind::automatic);
    d.expect(ev::GameFocus{false}, 1000, S::recording, noBanner, {});
    d.expect(ev::GameFocus{true}, 9000, S::recording, noBanner, {fx::ResumeCapture{}});
    EXPECT_EQ(d.flow.pauseKind(), std::nullopt);

    // A manual pause resumes only through the resume button and the focus.
    d.expect(ev::PausePressed{}, 20'000, S::recording, noBanner, {fx::PauseCapture{}});
    d.expect(ev::GameFocus{true}, 1000, S::recording, noBanner, {});
    d.expect(ev::ResumePressed{}, 4000, S::recording, noBanner, {fx::BringGameToFront{}});
    d.expect(ev::ResumePressed{}, 500, S::recording, noBanner, {});
    EXPECT_TRUE(d.flow.isWaitingForResumeFocus());
    d.expect(ev::GameFocus{true}, 1000, S::recording, noBanner, {fx::ResumeCapture{}});
    EXPECT_EQ(d.flow.timeline()->pausedTotalMs(), 16'500);

    // The stop falls at 156'500 after t0. Less the 150 ms before the first frame and the 16'500 ms
    // paused, that leaves 139'850 ms, the length given to the clip below.
    d.expect(ev::StopConfirmed{}, 60'000, S::stopping, noBanner,
             {fx::StopCapture{StopReason::userStop}});
    d.expect(ev::CaptureFinished{cleanClip(139'850, 16'000)}, 500, S::summary, noBanner, {});
    // The clip reports 16'000 ms of pause but the summary holds 16'500: the paused time comes from
    // the flow's own timeline. The credited 139'850 ms is below the required 600'000, and sending
    // is accepted all the same.
    const SessionSummary expected{
        139'850, 16'500,  "/rec/1/recording.mp4", 12'345'678, StopReason::userStop,
        139'850, 600'000, "Example Game"};
    EXPECT_EQ(d.flow.summary(), expected);
    EXPECT_EQ(d.flow.creditedMs(), 139'850);
    EXPECT_EQ(d.flow.timeline(), std::nullopt);

    d.expect(ev::SendPressed{}, 1000, S::sending, noBanner, {fx::SendRecordings{}});
    d.expect(ev::SendPressed{}, 0, S::sending, noBanner, {});
    // Progress exists from the moment of sending, starting at 0; an empty value means that no
    // sending is under way.
    EXPECT_EQ(d.flow.sendProgress(), SendProgress(0));
    d.expect(ev::SendProgress{SendProgress(40)}, 0, S::sending, noBanner, {});
    EXPECT_EQ(d.flow.sendProgress(), SendProgress(40));
    // The receipt's open flags choose the next stage: notes first, then the questionnaire, then
    // done. Each saved step brings new facts that replace the old ones.
    d.expect(ev::SendFinished{receipt(true, true)}, 0, S::notes, noBanner, {});
    EXPECT_EQ(d.flow.sendProgress(), std::nullopt);
    EXPECT_EQ(d.flow.sendOrigin(), std::nullopt);
    d.expect(ev::NotesSaved{receipt(false, true)}, 0, S::questionnaire, noBanner, {});
    d.expect(ev::QuestionnaireSaved{receipt(false, false)}, 0, S::done, noBanner, {});
    EXPECT_EQ(d.flow.deliveryFacts(), receipt(false, false));
    // Dismissal drops the session and its summary. No ReleaseGame follows, since a Steam session
    // holds no copy delivered by the platform.
    d.expect(ev::DoneDismissed{}, 0, S::accessCode, noBanner, {});
    EXPECT_EQ(d.flow.session(), std::nullopt);
    EXPECT_EQ(d.flow.summary(), std::nullopt);
    EXPECT_FALSE(d.flow.updateActivity().hasActiveWork);
}

TEST(FlowJourney, OnboardingWithTheGuideAndItsThreeChecks) {
    Driver d(3);
    const SessionParameters session = withPackage(onboarding());
    // The key joins the participation id, the recording context id and the guide's checksum, so a
    // guide with other contents gets another key.
    const std::string key = "onb-1|rc-1|" + std::string(64, 'a');

    // The letter O is read as the digit 0, so ONB123 is redeemed as 0NB123.
    d.expect(ev::CodeSubmitted{"ONB123"}, 0, S::accessCode, noBanner, {fx::Redeem{"0NB123"}});
    d.expect(ev::CodeRedeemed{session}, 0, S::guide, noBanner, {});

    // The flow creates the attempt itself, so the exact effect cannot be written down beforehand.
    // The step is applied without expect and the attempt is taken from the effect; the size check
    // has to come before the index.
    const FlowEffects download = d.apply(ev::GuideWatchPressed{});
    ASSERT_EQ(download.size(), 1u);
    const auto* asked = std::get_if<fx::DownloadGuide>(&download[0]);
    ASSERT_NE(asked, nullptr);
    const GuideAttempt first = asked->attempt;
    EXPECT_EQ(first.key, key);
    d.expect(ev::GuideWatchPressed{}, 0, S::guide, noBanner, {});  // already downloading
    d.expect(ev::GuideDownloaded{first}, 5000, S::guide, noBanner, {});
    EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::playing());

    // Skipping sends the screen back to its intro; the file stays, so the
    // next viewing plays at once without a download.
    d.expect(ev::GuideTampered{first}, 1000, S::guide, noBanner, {});
    EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::intro());
    EXPECT_TRUE(d.flow.guideScreen().restarted());
    d.expect(ev::GuideWatchPressed{}, 0, S::guide, noBanner, {});
    EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::playing());
    // Replaying the kept file still makes a new attempt under the same guide. That difference lets
    // the flow tell a late event of the first viewing from one of the current viewing.
    const GuideAttempt second = *d.flow.guideScreen().attempt();
    EXPECT_NE(second, first);

    d.expect(ev::GuideEnded{first}, 120'000, S::guide, noBanner, {});  // late, ignored
    EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::playing());
    // Only the end of the current attempt opens the checks. Continue has no effect, not even a
    // banner, until all three are ticked.
    d.expect(ev::GuideEnded{second}, 0, S::guide, noBanner, {});
    EXPECT_EQ(d.flow.guideScreen().stage(), GuideScreen::Stage::check());
    d.expect(ev::GuideTicked{GuideTick::speakLoudly, true}, 0, S::guide, noBanner, {});
    d.expect(ev::GuideTicked{GuideTick::sayWhatYouThink, true}, 0, S::guide, noBanner, {});
    d.expect(ev::GuideContinuePressed{}, 0, S::guide, noBanner, {});  // two of three
    d.expect(ev::GuideTicked{GuideTick::describeWhatYouSee, true}, 0, S::guide, noBanner, {});
    // Leaving the guide releases its file, resets the screen to its default state and keeps the
    // checksum as the record of what was watched.
    d.expect(ev::GuideContinuePressed{}, 0, S::briefing, noBanner, {fx::ReleaseGuide{}});
    EXPECT_EQ(d.flow.guideDoneSha(), std::string(64, 'a'));
    EXPECT_EQ(d.flow.guideScreen(), GuideScreen{});

    d.expect(ev::BriefingAccepted{}, 0, S::install, noBanner, {});
    EXPECT_EQ(d.flow.installStep(), InstallStep::ready);
    // Leaving now owes only the game copy: the guide file is gone.
    d.expect(ev::Back{}, 0, S::briefing, noBanner, {fx::ReleaseGame{}});
}

// The limit is the required time plus the bonus: 120'000 + 60'000 = 180'000 ms. The ticks below
// land exactly on the borders at 60'000, 120'000 and 180'000, so an event sent one millisecond off
// changes the outcome.
TEST(FlowJourney, RecordingThatHitsItsTimeLimit) {
    Driver d(0);
    SessionParameters session = counted(withPackage(readySession()), 0);
    session.requiredMs = 120'000;
    session.bonusOverrideMs = 60'000;

    d.expect(ev::CodeSubmitted{"ABC123"}, 0, S::accessCode, noBanner, {fx::Redeem{"ABC123"}});
    d.expect(ev::CodeRedeemed{session}, 0, S::briefing, noBanner, {});
    d.expect(ev::BriefingAccepted{}, 0, S::install, noBanner, {});
    d.expect(ev::InstallPressed{}, 0, S::install, noBanner, {fx::InstallGame{}});
    // A finished package install stays on the install stage. The game has to be opened from there,
    // and its launch supplies the process to record, so the game list is skipped.
    d.expect(ev::InstallSucceeded{std::nullopt}, 30'000, S::install, noBanner, {});
    EXPECT_EQ(d.flow.installStep(), InstallStep::installed);
    d.expect(ev::OpenGamePressed{}, 0, S::install, noBanner, {fx::LaunchGame{}});
    d.expect(ev::GameLaunched{game()}, 2000, S::ready, noBanner, {});
    d.expect(ev::StartPressed{}, 0, S::starting, noBanner, {fx::VerifySession{}});
    d.expect(ev::SessionVerified{session}, 100, S::starting, noBanner, {fx::StartCapture{game()}});
    d.expect(ev::CaptureStarted{}, 100, S::recording, noBanner, {});
    // Stamped with the current time and no advance, so the sums of the ticks below are the
    // recorded time itself.
    d.expect(ev::FirstFrame{d.now}, 0, S::recording, noBanner, {});

    const std::optional<FlowNotice> warning = nt::WarningBeforeRequired{};
    const std::optional<FlowNotice> bonus = nt::Bonus{1};
    // At 59'999 ms there is no banner; one more millisecond gives 60'000, which is 60'000 short of
    // the required time, and the warning appears. Finishing is still refused there and allowed
    // from 120'000 on, where the bonus banner takes over.
    d.expect(ev::Tick{}, 59'999, S::recording, noBanner, {});
    d.expect(ev::Tick{}, 1, S::recording, warning, {});
    EXPECT_FALSE(d.flow.canFinish(d.now));
    d.expect(ev::Tick{}, 60'000, S::recording, bonus, {});
    EXPECT_TRUE(d.flow.canFinish(d.now));
    d.expect(ev::Tick{}, 60'000, S::stopping, bonus, {fx::StopCapture{StopReason::timeLimit}});
    // The stop has been requested already. A later tick must not ask for it again, and the banner
    // stays until the capture has finished.
    d.expect(ev::Tick{}, 250, S::stopping, bonus, {});

    // The platform counts the time itself: the copy is released and the
    // recording goes straight on to sending.
    d.expect(ev::CaptureFinished{cleanClip(180'000)}, 1000, S::sending, noBanner,
             {fx::ReleaseGame{}, fx::SendRecordings{}});
    // The summary stage was never shown, yet it is recorded as the origin, and that is where an
    // unfinished delivery returns to. Nothing is credited from the clip: 0 stays until the
    // platform reports its own count.
    EXPECT_EQ(d.flow.sendOrigin(), S::summary);
    EXPECT_EQ(d.flow.summary()->stopReason, StopReason::timeLimit);
    EXPECT_EQ(d.flow.creditedMs(), 0);

    // Unlike receipt(), this sets neither a receipt id nor the submitted flag. The flow takes over
    // the reported 180'000 ms, also in the summary, and goes back there instead of on to done.
    DeliveryFacts notYet;
    notYet.acceptedActiveMs = 180'000;
    d.expect(ev::SendFinished{notYet}, 5000, S::summary, noBanner, {});
    EXPECT_EQ(d.flow.creditedMs(), 180'000);
    EXPECT_EQ(d.flow.summary()->creditedMs, 180'000);
    EXPECT_TRUE(d.flow.summary()->requirementMet());
    d.expect(ev::ContinueRecording{}, 0, S::summary, noBanner, {});  // nothing left to record
    // A second ReleaseGame in the same run: the first came when the capture finished. Carrying it
    // out twice has to be harmless.
    d.expect(ev::SummaryDismissed{}, 0, S::accessCode, noBanner, {fx::ReleaseGame{}});
}

// Without an install step the start button leads directly to StartCapture, with no VerifySession
// in between.
TEST(FlowJourney, PauseThatTimesOut) {
    Driver d = atReady(readySession(), 0);
    d.expect(ev::StartPressed{}, 0, S::starting, noBanner, {fx::StartCapture{game()}});
    d.expect(ev::CaptureStarted{}, 100, S::recording, noBanner, {});
    d.expect(ev::FirstFrame{d.now}, 0, S::recording, noBanner, {});
    d.expect(ev::Tick{}, 20'000, S::recording, noBanner, {});
    d.expect(ev::PausePressed{}, 0, S::recording, noBanner, {fx::PauseCapture{}});
    d.expect(ev::PausePressed{}, 0, S::recording, noBanner, {});
    // The pause limit is 300'000 ms, five minutes: the tick at 299'999 leaves the pause alone and
    // the next millisecond stops the capture. A resume after that is ignored.
    d.expect(ev::Tick{}, 299'999, S::recording, noBanner, {});
    d.expect(ev::Tick{}, 1, S::stopping, noBanner, {fx::StopCapture{StopReason::pauseTimeout}});
    EXPECT_EQ(d.flow.pauseKind(), std::nullopt);
    d.expect(ev::ResumePressed{}, 0, S::stopping, noBanner, {});
    d.expect(ev::CaptureFinished{cleanClip(20'000, 300'000)}, 500, S::summary, noBanner, {});
    EXPECT_EQ(d.flow.summary()->stopReason, StopReason::pauseTimeout);
    EXPECT_EQ(d.flow.summary()->pausedMs, 300'000);
    EXPECT_EQ(d.flow.creditedMs(), 20'000);  // a completion, credited locally
    // 20'000 of 600'000 ms are credited, so recording may go on. It returns to the ready screen
    // with the same game and without briefing, and the old summary and stop reason are cleared so
    // that the next capture starts fresh.
    d.expect(ev::ContinueRecording{}, 0, S::ready, noBanner, {});
    EXPECT_EQ(d.flow.summary(), std::nullopt);
    EXPECT_EQ(d.flow.stopReason(), std::nullopt);
    EXPECT_EQ(d.flow.game(), game());
}

TEST(FlowJourney, PermissionLostMidRecording) {
    Driver d = atRecording(readySession());
    // The first stop reason is kept: neither the next permission change nor the user's stop
    // replaces it or sends a second StopCapture.
    d.expect(ev::Permissions{noScreen()}, 5000, S::stopping, noBanner,
             {fx::StopCapture{StopReason::permissionRevoked}});
    d.expect(ev::Permissions{noMicrophone()}, 100, S::stopping, noBanner, {});
    d.expect(ev::StopConfirmed{}, 0, S::stopping, noBanner, {});
    // The latest snapshot still lacks the microphone, so the permissions screen covers the
    // summary. The summary waits as the held stage, ignores the send button and returns once both
    // permissions are granted.
    d.expect(ev::CaptureFinished{cleanClip(6000)}, 400, S::permissions, noBanner, {});
    EXPECT_EQ(d.flow.heldStage(), S::summary);
    EXPECT_EQ(d.flow.summary()->stopReason, StopReason::permissionRevoked);
    EXPECT_EQ(d.flow.creditedMs(), 0);  // not a completion: not credited
    d.expect(ev::SendPressed{}, 0, S::permissions, noBanner, {});
    d.expect(ev::Permissions{granted()}, 3000, S::summary, noBanner, {});
    d.expect(ev::SendPressed{}, 0, S::sending, noBanner, {fx::SendRecordings{}});
}

TEST(FlowJourney, PlatformFailureEndsTheHeldSession) {
    // A closed participation reported by the install ends the session and
    // leaves the unavailable code on the access-code screen.
    {
        Driver d = redeemed(withPackage(readySession()));
        d.expect(ev::BriefingAccepted{}, 0, S::install, noBanner, {});
        d.expect(ev::InstallPressed{}, 0, S::install, noBanner, {fx::InstallGame{}});
        const std::optional<FlowNotice> closed = nt::CodeClosed{CodeClosure::participationClosed};
        // The failed install still owes a release of the game. The closure is kept in two places,
        // as the banner and as the unavailable kind; submitting a code again clears the banner.
        d.expect(ev::InstallFailed{GameFailure::platform(
                     PlatformError::codeClosed(CodeClosure::participationClosed))},
                 4000, S::accessCode, closed, {fx::ReleaseGame{}});
        EXPECT_EQ(d.flow.session(), std::nullopt);
        EXPECT_EQ(d.flow.installStep(), std::nullopt);
        EXPECT_EQ(d.flow.unavailable(),
                  UnavailableKind{unavailable_kind::Closed{CodeClosure::participationClosed}});
        d.expect(ev::CodeSubmitted{"ABC123"}, 0, S::accessCode, noBanner, {fx::Redeem{"ABC123"}});
    }
    // Waiting on the holding screen, the refresh says the recorder is too old.
    {
        SessionParameters pending = readySession();
        pending.readiness = SessionReadiness::stepsPending;
        Driver d = redeemed(pending);
        EXPECT_EQ(d.flow.stage(), S::holding);
        EXPECT_EQ(d.flow.holdingReason(), HoldingReason::stepsPending);
        // One refresh at a time: the second request yields no effect while the first is
        // unanswered.
        d.expect(ev::RefreshRequested{}, 0, S::holding, noBanner, {fx::RefreshSession{}});
        d.expect(ev::RefreshRequested{}, 0, S::holding, noBanner, {});
        // The required version is handed on unchanged in the effect. The session is dropped here
        // too, but without a banner, and the refresh no longer counts as running.
        d.expect(ev::RefreshFailed{PlatformError::upgradeRequired("2.1.0")}, 800, S::accessCode,
                 noBanner, {fx::RequireUpdate{"2.1.0"}});
        EXPECT_FALSE(d.flow.isRefreshing());
        EXPECT_EQ(d.flow.session(), std::nullopt);
    }
}

}  // namespace
}  // namespace tolvane::flow_test
