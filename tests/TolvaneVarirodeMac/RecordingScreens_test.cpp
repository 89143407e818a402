// Screen models of the recording journey: install, game picker, ready and recording.
#include <gtest/gtest.h>

#include <locale>

#include "TolvaneMacCore/Recording/RecordingLimits.hpp"
#include "TolvaneVarirodeMac/Screens/GamePickerScreen.hpp"
#include "TolvaneVarirodeMac/Screens/InstallScreen.hpp"
#include "TolvaneVarirodeMac/Screens/ReadyScreen.hpp"
#include "TolvaneVarirodeMac/Screens/RecordingScreen.hpp"

namespace tolvane {
namespace {

// Text without arguments, which keeps the tables below short.
ScreenText key(std::string k) { return ScreenText::of(std::move(k)); }

// English and Portuguese separators, as the application's tables install them.
struct Separators : std::numpunct<char> {
    Separators(char point, char group) : point_(point), group_(group) {}
    char do_decimal_point() const override { return point_; }
    char do_thousands_sep() const override { return group_; }
    // The character with value 3 asks for groups of three digits, counted from the right: 1572864
    // becomes 1,572,864.
    std::string do_grouping() const override { return "\3"; }
    char point_, group_;
};
// The locale owns the facet: one created with the default reference count is deleted together with
// the last locale that uses it, so the bare `new` needs no delete.
std::locale english() { return std::locale(std::locale::classic(), new Separators('.', ',')); }
std::locale portuguese() { return std::locale(std::locale::classic(), new Separators(',', '.')); }

// The default is half an hour, 1,800,000 ms, which the clock texts below are worked out from.
SessionParameters session(std::int64_t requiredMs = 1'800'000, bool onboarding = false) {
    SessionParameters s;
    s.gameName = "Moss Harbor";
    s.requiredMs = requiredMs;
    s.isOnboarding = onboarding;
    return s;
}

// A timeline for the session's first clip, started at 0.
RecordingTimeline started(const SessionParameters& s) {
    RecordingTimeline t(s.plan(0), s.pauseLimitMs(), RecordingLimits::bonusReminderIntervalMs);
    t.start(0);
    return t;
}

// Timeline and session are passed separately and must describe the same length. A test with
// another length has to give the matching session too, or it silently gets the half-hour default.
RecordingScreen::Input recordingInput(std::optional<RecordingTimeline> timeline,
                                      SessionParameters s = session()) {
    RecordingScreen::Input in;
    in.stage = FlowStage::recording;
    in.timeline = std::move(timeline);
    in.session = s;
    in.gameName = "Moss Harbor";
    return in;
}

TEST(RecordingScreen, ClocksButtonsAndStatusAcrossTheRecording) {
    const SessionParameters s = session();
    struct Row {
        const char* name;
        RecordingScreen::Input input;
        std::int64_t now;
        bool dotRed;
        ScreenText status;
        std::optional<ScreenText> recorded;
        std::optional<ScreenText> left;
        std::optional<ScreenText> pauseButton;
        bool pauseEnabled;
        std::optional<ScreenText> stopButton;
    };
    // The pause begins at 600,000 ms and the rows look at 660,000 ms, so a recorded time still at
    // 10:00 shows that paused time does not count.
    auto paused = [&](PauseKind kind, bool resumePending) {
        RecordingTimeline t = started(s);
        t.pause(600'000);
        auto in = recordingInput(t);
        in.pauseKind = kind;
        in.resumePending = resumePending;
        return in;
    };
    // Built like the others but never started, which is the state before the first frame: the
    // clocks stand at 0:00 and 30:00 although 5,000 ms have gone by.
    RecordingTimeline idle(s.plan(0), s.pauseLimitMs(), RecordingLimits::bonusReminderIntervalMs);
    // The timeline itself is still running, so the clocks stay on screen; the stage alone takes
    // away both buttons and turns the status to finalizing.
    auto stopping = recordingInput(started(s));
    stopping.stage = FlowStage::stopping;
    // Onboarding needs 60,000 ms. At exactly that time the bonus shows 1:00, against 5:00 for the
    // half-hour session, and there is no pause button.
    auto onboarding = recordingInput(started(session(60'000, true)), session(60'000, true));
    // Two hours are required. After 3,605,000 ms the recorded time has an hour part, 1:00:05,
    // while the remaining 3,595,000 ms are written without one, 59:55.
    auto hour = recordingInput(started(session(7'200'000)), session(7'200'000));

    // 725,000 ms are 12:05, which leaves 1,075,000 ms or 17:55. Clocks round down: at 1,799,999 ms
    // they read 29:59 and 0:00, and the button still says stop. At 1,800,000 ms the bonus clock
    // starts at 5:00 and the button turns to finish; at 1,860,000 ms the bonus is down to 4:00.
    const std::vector<Row> rows = {
        {"running", recordingInput(started(s)), 725'000, true, key("rec.recording"),
         ScreenText::of("rec.recorded", "12:05"), ScreenText::of("rec.timeLeft", "17:55"),
         key("rec.pause"), true, key("rec.stop")},
        {"one millisecond short", recordingInput(started(s)), 1'799'999, true, key("rec.recording"),
         ScreenText::of("rec.recorded", "29:59"), ScreenText::of("rec.timeLeft", "0:00"),
         key("rec.pause"), true, key("rec.stop")},
        {"nominal length reached", recordingInput(started(s)), 1'800'000, true,
         key("rec.recording"), ScreenText::of("rec.recorded", "30:00"),
         ScreenText::of("rec.bonusLeft", "5:00"), key("rec.pause"), true, key("rec.finish")},
        {"bonus time", recordingInput(started(s)), 1'860'000, true, key("rec.recording"),
         ScreenText::of("rec.recorded", "31:00"), ScreenText::of("rec.bonusLeft", "4:00"),
         key("rec.pause"), true, key("rec.finish")},
        {"an hour and five seconds", hour, 3'605'000, true, key("rec.recording"),
         ScreenText::of("rec.recorded", "1:00:05"), ScreenText::of("rec.timeLeft", "59:55"),
         key("rec.pause"), true, key("rec.stop")},
        {"automatic pause", paused(PauseKind::automatic, false), 660'000, false,
         key("rec.pausedAuto"), ScreenText::of("rec.recorded", "10:00"),
         ScreenText::of("rec.timeLeft", "20:00"), key("rec.keepPause"), true, key("rec.stop")},
        {"manual pause", paused(PauseKind::manual, false), 660'000, false, key("rec.paused"),
         ScreenText::of("rec.recorded", "10:00"), ScreenText::of("rec.timeLeft", "20:00"),
         key("rec.resume"), true, key("rec.stop")},
        {"resume waits for the game", paused(PauseKind::manual, true), 660'000, false,
         key("rec.paused"), ScreenText::of("rec.recorded", "10:00"),
         ScreenText::of("rec.timeLeft", "20:00"), key("rec.resume"), false, key("rec.stop")},
        {"waiting for the first frame", recordingInput(idle), 5'000, true, key("rec.preparing"),
         ScreenText::of("rec.recorded", "0:00"), ScreenText::of("rec.timeLeft", "30:00"),
         std::nullopt, false, key("rec.stop")},
        {"onboarding that can finish", onboarding, 60'000, true, key("rec.recording"),
         ScreenText::of("rec.recorded", "1:00"), ScreenText::of("rec.bonusLeft", "1:00"),
         std::nullopt, false, key("rec.finish")},
        {"no timeline", recordingInput(std::nullopt), 5'000, true, key("rec.recording"),
         std::nullopt, std::nullopt, std::nullopt, false, key("rec.stop")},
        {"stopping", stopping, 725'000, false, key("rec.finalizing"),
         ScreenText::of("rec.recorded", "12:05"), ScreenText::of("rec.timeLeft", "17:55"),
         std::nullopt, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The time is an argument, so a row can look at any millisecond without waiting for it.
        const RecordingScreen screen = RecordingScreen::make(row.input, row.now);
        EXPECT_EQ(screen.dotRed, row.dotRed);
        EXPECT_EQ(screen.status, row.status);
        // Clocks and pause button may be missing altogether. Turning them into optionals lets a
        // row say nullopt and avoids reading through an empty one.
        EXPECT_EQ(screen.clocks ? std::optional(screen.clocks->recorded) : std::nullopt,
                  row.recorded);
        EXPECT_EQ(screen.clocks ? std::optional(screen.clocks->left) : std::nullopt, row.left);
        EXPECT_EQ(screen.pauseButton ? std::optional(screen.pauseButton->title) : std::nullopt,
                  row.pauseButton);
        // In rows without a pause button the expected pauseEnabled is a filler that is never
        // compared.
        if (screen.pauseButton) {
            EXPECT_EQ(screen.pauseButton->enabled, row.pauseEnabled);
        }
        EXPECT_EQ(screen.stopButton, row.stopButton);
        // The spinner belongs to the stopping stage alone, so it is worked out from the input
        // instead of taking a column in the table.
        EXPECT_EQ(screen.spinner, row.input.stage == FlowStage::stopping);
    }
}

TEST(RecordingScreen, PauseRowsAndWhatThePauseButtonSends) {
    const SessionParameters s = session();
    RecordingTimeline t = started(s);
    t.pause(600'000);
    auto in = recordingInput(t);
    in.pauseKind = PauseKind::automatic;

    // 300 s allowance from 600 s on: 30,000 ms left at 870 s, 29,999 ms one millisecond later.
    const auto atThirty = RecordingScreen::make(in, 870'000);
    // The checks below read through both optionals, so the test stops here if either is empty.
    ASSERT_TRUE(atThirty.clocks && atThirty.clocks->pauseLeft);
    EXPECT_EQ(*atThirty.clocks->pauseLeft, ScreenText::of("rec.pauseLeft", "0:30"));
    EXPECT_FALSE(atThirty.clocks->pauseLeftRed);
    // Red starts below thirty seconds, not at it: exactly 30,000 ms left is still plain and 29,999
    // ms is red.
    EXPECT_TRUE(RecordingScreen::make(in, 870'001).clocks->pauseLeftRed);
    // The rule states the whole allowance, not what is left of it.
    EXPECT_EQ(atThirty.pauseRule, ScreenText::of("brief.pause", "5:00"));
    // On an automatic pause the button keeps the pause, so it sends the pause event; on a manual
    // pause the same button sends the resume event.
    EXPECT_EQ(atThirty.pauseButton->sends, FlowEvent{flow_event::PausePressed{}});

    in.pauseKind = PauseKind::manual;
    EXPECT_EQ(RecordingScreen::make(in, 870'000).pauseButton->sends,
              FlowEvent{flow_event::ResumePressed{}});

    SessionParameters custom = s;
    custom.pauseLimitOverrideMs = 120'000;
    // Only the session changes here; the timeline keeps the limit it was built with. The rule text
    // follows the session: 120,000 ms give 2:00.
    in.session = custom;
    EXPECT_EQ(RecordingScreen::make(in, 610'000).pauseRule, ScreenText::of("brief.pause", "2:00"));

    // Running: no pause countdown and no rule; without a session no rule either.
    const auto running = RecordingScreen::make(recordingInput(started(s)), 10'000);
    EXPECT_FALSE(running.clocks->pauseLeft);
    EXPECT_FALSE(running.pauseRule);
    // The recording is still paused at this point, so it is the missing session alone that removes
    // the rule.
    in.session.reset();
    EXPECT_FALSE(RecordingScreen::make(in, 610'000).pauseRule);
}

TEST(RecordingScreen, StopConfirmationFollowsTheClockWhileOpen) {
    const auto in = recordingInput(started(session()));
    // One millisecond before the required length the dialog still warns, giving the recorded 29:59
    // against the 30:00 that are needed.
    const auto early = RecordingScreen::make(in, 1'799'999).confirmation;
    EXPECT_EQ(early.title, key("stop.title"));
    EXPECT_EQ(early.confirm, key("stop.confirm"));
    EXPECT_EQ(early.cancel, key("stop.cancel"));
    EXPECT_EQ(early.message, ScreenText::of("stop.messageEarly", "29:59", "30:00"));

    // The same input one millisecond later gives the finishing texts, so an open dialog changes
    // when the screen is made again with a later time.
    const auto done = RecordingScreen::make(in, 1'800'000).confirmation;
    EXPECT_EQ(done.title, key("stop.titleFinish"));
    EXPECT_EQ(done.confirm, key("rec.finish"));
    EXPECT_EQ(done.message, key("stop.messageDone"));

    // A second clip needs only what is still owed.
    auto second = in;
    // 1,800,000 ms required less 1,200,000 ms credited leave 600,000 ms, shown as 10:00. The
    // recorded 1:00 is this clip alone, without the credited time.
    second.creditedMs = 1'200'000;
    EXPECT_EQ(RecordingScreen::make(second, 60'000).confirmation.message,
              ScreenText::of("stop.messageEarly", "1:00", "10:00"));

    auto noSession = in;
    // With the session or the timeline missing there is nothing to compare, so the message stays
    // empty.
    noSession.session.reset();
    EXPECT_TRUE(RecordingScreen::make(noSession, 60'000).confirmation.message.empty());
    EXPECT_TRUE(
        RecordingScreen::make(recordingInput(std::nullopt), 60'000).confirmation.message.empty());
}

TEST(RecordingScreen, NoticeTexts) {
    using namespace flow_notice;
    // The last two notices have no wording on this screen and give an empty plain text, not a
    // missing one.
    const std::vector<std::pair<FlowNotice, ScreenText>> rows = {
        {Bonus{3}, ScreenText::of("notice.bonusLeft", std::int64_t{3})},
        {GameGone{}, key("notice.gameGone")},
        {NotEnoughSpace{}, key("notice.notEnoughSpace")},
        {StartFailed{}, key("notice.startFailed")},
        {ResumeFocusTimedOut{}, key("notice.resumeFocusTimedOut")},
        {WarningBeforeRequired{}, key("notice.warnMinute")},
        {Offline{}, ScreenText::plain("")},
        {CodeRejected{}, ScreenText::plain("")},
    };
    for (const auto& [notice, text] : rows) {
        EXPECT_EQ(RecordingScreen::text(notice), text) << describe(notice);
    }
    // Sets such a notice as the banner to show that the line is present even though its text is
    // empty.
    auto in = recordingInput(started(session()));
    in.banner = Offline{};
    // An uncovered notice still shows its bell line, with an empty text.
    EXPECT_EQ(RecordingScreen::make(in, 0).notice, ScreenText::plain(""));
}

// Sizes are in bytes and the rate in bytes a second; the tables rely on this when they expect a
// rate in MiB and a time left.
GameInstallStatus status(std::int64_t received, std::int64_t total, double rate,
                         bool verifying = false,
                         std::optional<GameInstallStatus::Retry> retry = std::nullopt) {
    return GameInstallStatus{received, total, rate, verifying, retry};
}

TEST(InstallScreen, StatusLine) {
    // The first three numbers appear in the text in this order, and the last field picks the
    // wording for an expired link.
    const GameInstallStatus::Retry retry{2, 5, 8, false};
    const GameInstallStatus::Retry expired{3, 5, 1, true};
    struct Row {
        const char* name;
        GameInstallStatus status;
        std::locale locale;
        ScreenText line;
    };
    // The rows fix the order of precedence: a retry comes first, then an unknown size, then
    // verifying, and only then the progress line. The first rows therefore set several of these
    // conditions at once, so that a changed order shows up as a different text.
    const std::vector<Row> rows = {
        {"retry after an expired link", status(0, 0, 0, true, expired), english(),
         ScreenText::of("install.retryingLink", std::int64_t{3}, std::int64_t{5}, std::int64_t{1})},
        {"retry wins over verifying and an unknown size", status(0, 0, 0, true, retry), english(),
         ScreenText::of("install.retrying", std::int64_t{2}, std::int64_t{5}, std::int64_t{8})},
        {"unknown size wins over verifying", status(0, 0, 0, true), english(),
         key("install.downloading")},
        {"verifying", status(10, 10, 0, true), english(), key("install.verifying")},
        {"half way at 1.5 MiB/s", status(1'572'864, 3'145'728, 1'572'864), english(),
         ScreenText::of("install.progress", "1,572,864", "3,145,728", std::int64_t{50}, "1.5",
                        "1")},
        {"the same with a decimal comma", status(1'572'864, 3'145'728, 1'572'864), portuguese(),
         ScreenText::of("install.progress", "1.572.864", "3.145.728", std::int64_t{50}, "1,5",
                        "1")},
        {"time left rounds up", status(0, 3'000'001, 1'000'000), english(),
         ScreenText::of("install.progress", "0", "3,000,001", std::int64_t{0}, "1.0", "4")},
        {"more received than announced", status(12, 10, 100), english(),
         ScreenText::of("install.progress", "12", "10", std::int64_t{100}, "0.0", "\u2014")},
        {"one byte a second is no estimate", status(0, 900, 1), english(),
         ScreenText::of("install.progress", "0", "900", std::int64_t{0}, "0.0", "\u2014")},
        {"a total of one byte divides by one", status(1, 1, 0), english(),
         ScreenText::of("install.progress", "1", "1", std::int64_t{100}, "0.0", "\u2014")},
        {"a locale without grouping", status(1'572'864, 3'145'728, 0), std::locale::classic(),
         ScreenText::of("install.progress", "1572864", "3145728", std::int64_t{50}, "0.0",
                        "\u2014")},
    };
    // 1,572,864 of 3,145,728 bytes are 50 percent, and the rest at 1,572,864 bytes a second takes
    // 1 second. 3,000,001 bytes at 1,000,000 a second take just over 3 seconds and show as 4.
    // Receiving 12 of 10 bytes is capped at 100 percent. A dash stands for the time when nothing
    // is left, the rate is zero or it is only one byte a second.
    for (const Row& row : rows) {
        // Separators come from the locale passed in, so the same status gives 1,572,864, 1.572.864
        // or 1572864 from row to row.
        EXPECT_EQ(InstallScreen::statusLine(row.status, row.locale), row.line) << row.name;
    }
}

// Gives Steam instructions of two sentences and a store link, with a key registration link as a
// last step on request. The links are part of the step list, so the screen has to separate them
// from the text.
SteamInstall steam(bool withRedemption) {
    std::vector<std::string> steps = {"Open Steam and sign in.", "Redeem the key below.",
                                      "https://store.steampowered.com/app/480/"};
    if (withRedemption) {
        steps.push_back("https://store.steampowered.com/account/registerkey?key=ABCDE-FGHIJ-KLMNO");
    }
    // The application id in the payload is the same as the one in the store link above.
    auto payload = JSONValue::parse(R"({"steamAppId":"480"})");
    auto made = SteamInstall::from("steam", payload, steps);
    EXPECT_TRUE(made);
    return *made;
}

TEST(InstallScreen, SectionsAndButtonsByStep) {
    SessionParameters privateBuild = session();
    // 13,107,200 is the size that the screen shows, 12.5 times 1,048,576; the larger number beside
    // it does not appear in the size line.
    privateBuild.delivery = GameDeliveryInfo{"Moss Harbor.app", 13'107'200, 20'000'000, ""};
    SessionParameters steamSession = session();
    steamSession.steam = steam(false);
    using Section = InstallScreen::Section;
    struct Row {
        const char* name;
        InstallScreen::Input input;
        Section section;
        bool back, refreshing, mainEnabled, cancel, open;
        std::optional<ScreenText> main;
    };
    // Takes the session by value, so a later change to steamSession shows up only in inputs built
    // after it. Banner and install status stay empty unless a test fills them in.
    auto in = [](std::optional<SessionParameters> s, std::optional<InstallStep> step,
                 bool refreshing = false) {
        return InstallScreen::Input{std::move(s), step, std::nullopt, refreshing, {}};
    };
    // The step and the kind of session together pick the section: a private build shows a
    // download, Steam its instructions or a check, and a session with neither shows nothing.
    // Installing and launching take away the back button. Cancel is offered for a private install
    // but not for a Steam one, and refreshing disables the main button without hiding it.
    const std::vector<Row> rows = {
        {"no step counts as ready", in(privateBuild, std::nullopt), Section::downloadHint, true,
         false, true, false, false, key("install.button")},
        {"steam ready", in(steamSession, InstallStep::ready), Section::steamInstructions, true,
         false, true, false, false, key("install.steam.confirm")},
        {"neither steam nor delivery", in(session(), InstallStep::ready), Section::nothing, true,
         false, true, false, false, key("install.button")},
        {"refreshing", in(privateBuild, InstallStep::ready, true), Section::downloadHint, true,
         true, false, false, false, key("install.button")},
        {"private installing", in(privateBuild, InstallStep::installing), Section::progress, false,
         false, false, true, false, std::nullopt},
        {"steam installing", in(steamSession, InstallStep::installing), Section::checking, false,
         false, false, false, false, std::nullopt},
        {"installed", in(privateBuild, InstallStep::installed), Section::installed, true, false,
         false, false, true, std::nullopt},
        {"launching", in(privateBuild, InstallStep::launching), Section::opening, false, false,
         false, false, false, std::nullopt},
        {"no session", in(std::nullopt, InstallStep::ready), Section::nothing, true, false, true,
         false, false, key("install.button")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto screen = InstallScreen::make(row.input, {}, english());
        EXPECT_EQ(screen.section, row.section);
        EXPECT_EQ(screen.backButton, row.back);
        EXPECT_EQ(screen.refreshIndicator, row.refreshing);
        EXPECT_EQ(screen.mainButton, row.main);
        // Where no main button is expected, the row's mainEnabled is a filler and is not compared.
        if (row.main) {
            EXPECT_EQ(screen.mainEnabled, row.mainEnabled);
        }
        EXPECT_EQ(screen.cancelButton, row.cancel);
        EXPECT_EQ(screen.openButton, row.open);
        // The game line depends on the session alone, whatever the step.
        EXPECT_EQ(screen.gameLine.has_value(), row.input.session.has_value());
    }

    // 13,107,200 bytes are 12.5 MiB.
    EXPECT_EQ(InstallScreen::make(in(privateBuild, InstallStep::ready), {}, portuguese()).sizeLine,
              ScreenText::of("install.size", "12,5"));
    auto installing = in(privateBuild, InstallStep::installing);
    // 6,553,600 of 13,107,200 bytes are 50 percent. The other half at 1,048,576 bytes a second
    // takes 6.25 seconds, which rounds up to 7.
    installing.installStatus = status(6'553'600, 13'107'200, 1'048'576);
    const auto progress = InstallScreen::make(installing, {}, english());
    EXPECT_EQ(progress.percent, 50);
    EXPECT_EQ(progress.progressLine, ScreenText::of("install.progress", "6,553,600", "13,107,200",
                                                    std::int64_t{50}, "1.0", "7"));

    const auto withoutRedemption =
        InstallScreen::make(in(steamSession, InstallStep::ready), {}, english());
    // The link steps are left out of the joined instructions and come back as storeLink and
    // redeemLink; the remaining steps are put on lines of their own.
    EXPECT_EQ(withoutRedemption.instructions, "Open Steam and sign in.\nRedeem the key below.");
    EXPECT_FALSE(withoutRedemption.redeemLink);
    ASSERT_TRUE(withoutRedemption.storeLink);
    // Replaces the session's Steam data before a new input is built from it; the added
    // registration link is what makes redeemLink appear.
    steamSession.steam = steam(true);
    EXPECT_TRUE(
        InstallScreen::make(in(steamSession, InstallStep::ready), {}, english()).redeemLink);
}

TEST(InstallScreen, EveryGameFailureHasItsTextAndOnlyCleanupOffersTheFolder) {
    using Kind = GameFailure::Kind;
    // The last two kinds share the general failure text, while the others have a text of their
    // own. A new kind needs a row here, as nothing in this table notices one that is missing.
    const std::vector<std::pair<Kind, const char*>> failures = {
        {Kind::cancelled, "install.err.cancelled"},
        {Kind::downloadFailed, "install.err.download"},
        {Kind::linkExpired, "install.err.linkExpired"},
        {Kind::checksumFailed, "install.err.checksum"},
        {Kind::diskSpace, "install.err.disk"},
        {Kind::archiveInvalid, "install.err.archive"},
        {Kind::launchBlocked, "install.err.blocked"},
        {Kind::archUnsupported, "install.err.arch"},
        {Kind::alreadyRunning, "install.err.running"},
        {Kind::changedAfterVerification, "install.err.changed"},
        {Kind::launchFailed, "install.err.launch"},
        {Kind::cleanupFailed, "install.err.cleanup"},
        {Kind::scopeChanged, "code.err.failed"},
        {Kind::platform, "code.err.failed"},
    };
    for (const auto& [kind, expected] : failures) {
        SCOPED_TRACE(rawValue(kind));
        // The ready step is used because a failed install can be tried again from there.
        InstallScreen::Input in{session(),
                                InstallStep::ready,
                                FlowNotice{flow_notice::Game{GameFailure::of(kind)}},
                                false,
                                {}};
        const auto screen = InstallScreen::make(in, {}, english());
        EXPECT_EQ(screen.notice, key(expected));
        // Only a failed cleanup offers the button that reveals the folder; the other kinds must
        // not show it.
        EXPECT_EQ(screen.revealButton, kind == Kind::cleanupFailed);
        // The participant can always go on: back and the install button stay offered.
        EXPECT_TRUE(screen.backButton);
        EXPECT_TRUE(screen.mainEnabled);
    }

    // The prefix marks a text that came through the shared function, so a check can tell it from
    // one chosen by the screen itself.
    const SharedNoticeText shared = [](const FlowNotice& n) {
        return ScreenText::plain("shared:" + describe(n));
    };
    using namespace flow_notice;
    // The first three notices are worded by this screen without asking the shared function.
    // GameGone has an install text here, different from the one on the recording screen.
    // CodeRejected is passed on, which the prefix shows.
    EXPECT_EQ(InstallScreen::text(GameGone{}, shared), key("install.err.gone"));
    EXPECT_EQ(InstallScreen::text(NotEnoughSpace{}, shared), key("notice.notEnoughSpace"));
    EXPECT_EQ(InstallScreen::text(StartFailed{}, shared), key("notice.startFailed"));
    EXPECT_EQ(InstallScreen::text(CodeRejected{}, shared),
              ScreenText::plain("shared:codeRejected"));
}

TEST(GamePickerScreen, SuggestionSelectionAndTheUseButton) {
    using Candidate = GamePickerScreen::Candidate;
    // Two processes have the same bundle id, so the tests can tell a match by id from a match by
    // process.
    const std::vector<Candidate> running = {{41, "org.example.editor", "Editor"},
                                            {77, "com.tolvane.mossharbor", "Moss Harbor"},
                                            {78, "com.tolvane.mossharbor", "Moss Harbor"}};
    // First exact match; an absent or empty id suggests nothing.
    EXPECT_EQ(GamePickerScreen::suggestedGame(running, "com.tolvane.mossharbor")->processID, 77);
    EXPECT_FALSE(GamePickerScreen::suggestedGame(running, std::string()));
    EXPECT_FALSE(GamePickerScreen::suggestedGame(running, std::nullopt));
    // Upper and lower case count: this id differs from the listed one only in two letters and
    // finds nothing.
    EXPECT_FALSE(GamePickerScreen::suggestedGame(running, "com.tolvane.MossHarbor"));

    const auto suggested = GamePickerScreen::suggestedGame(running, "com.tolvane.mossharbor");
    // Without a choice the suggestion is taken, and with neither the selection stays empty.
    EXPECT_EQ(GamePickerScreen::preselect(std::nullopt, suggested), 77);
    EXPECT_EQ(GamePickerScreen::preselect(41, suggested), 41);  // the participant chose first
    EXPECT_EQ(GamePickerScreen::preselect(std::nullopt, std::nullopt), std::nullopt);

    GamePickerScreen::Input in;
    in.candidates = running;
    // Suggestion and selection are process ids, so of the two processes with the same bundle id
    // only 77 is marked and 78 is not.
    in.suggested = 77;
    in.selection = 77;
    auto screen = GamePickerScreen::make(in);
    EXPECT_FALSE(screen.none);
    EXPECT_TRUE(screen.useEnabled);
    EXPECT_EQ(screen.rows[1], (GamePickerScreen::Row{77, "Moss Harbor", true, true}));
    EXPECT_FALSE(screen.rows[2].suggested);
    EXPECT_FALSE(screen.gameLine);  // no Steam instructions

    // The selected game quit: its row goes, the selection stays but matches nothing.
    in.candidates = {running[0]};
    screen = GamePickerScreen::make(in);
    // The use button needs a selection that is still among the candidates. 77 is still selected,
    // but only 41 is left in the list.
    EXPECT_FALSE(screen.useEnabled);
    EXPECT_EQ(screen.rows.size(), 1u);

    // An empty list sets `none`, and the old selection of 77 still cannot enable the button. The
    // game line appears now because Steam is set and a game name is given.
    in.candidates.clear();
    in.steam = true;
    in.gameName = "Moss Harbor";
    in.banner = FlowNotice{flow_notice::GameGone{}};
    screen = GamePickerScreen::make(in);
    EXPECT_TRUE(screen.none);
    EXPECT_FALSE(screen.useEnabled);
    EXPECT_EQ(screen.gameLine, ScreenText::of("brief.game", "Moss Harbor"));
    EXPECT_EQ(screen.notice, key("install.err.gone"));
}

TEST(ReadyScreen, LinesAndBottomRowByStage) {
    // A session with a delivery changes the title of the back button to plain back; the others
    // offer to change the game.
    SessionParameters delivers = session();
    delivers.delivery = GameDeliveryInfo{"Moss Harbor.app", 1, 1, ""};
    const SharedNoticeText shared = [](const FlowNotice& n) {
        return ScreenText::plain("shared:" + describe(n));
    };
    struct Row {
        const char* name;
        ReadyScreen::Input input;
        bool gameLine;
        std::optional<ScreenText> required;
        std::optional<ScreenText> credited;
        ReadyScreen::Bottom bottom;
        ScreenText back;
        std::optional<ScreenText> notice;
    };
    using B = ReadyScreen::Bottom;
    auto in = [](FlowStage stage, std::optional<std::string> game,
                 std::optional<SessionParameters> s, std::int64_t credited = 0,
                 std::optional<FlowNotice> banner = std::nullopt) {
        // The 3 is the countdown number and goes into every input, although only the check after
        // the loop reads the text made from it.
        return ReadyScreen::Input{stage, std::move(game), std::move(s), credited, 3, banner};
    };
    // With 600,000 ms credited, 1,800,000 ms shrink to 1,200,000: the lines read 20:00 required
    // and 10:00 credited. With nothing credited the second line is absent, and without a session
    // so is the first. The bottom row follows the stage. StartFailed and NotEnoughSpace are worded
    // by the screen, while Offline goes through the shared function.
    const std::vector<Row> rows = {
        {"no game", in(FlowStage::ready, std::nullopt, session()), false,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::ready, key("ready.changeGame"),
         std::nullopt},
        {"no session", in(FlowStage::ready, "Moss Harbor", std::nullopt), true, std::nullopt,
         std::nullopt, B::ready, key("ready.changeGame"), std::nullopt},
        {"time already credited", in(FlowStage::ready, "Moss Harbor", session(), 600'000), true,
         ScreenText::of("ready.required", "20:00"), ScreenText::of("ready.credited", "10:00"),
         B::ready, key("ready.changeGame"), std::nullopt},
        {"private build", in(FlowStage::ready, "Moss Harbor", delivers), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::ready, key("common.back"),
         std::nullopt},
        {"countdown", in(FlowStage::countdown, "Moss Harbor", session()), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::countdown,
         key("ready.changeGame"), std::nullopt},
        {"starting", in(FlowStage::starting, "Moss Harbor", session()), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::starting,
         key("ready.changeGame"), std::nullopt},
        {"capture failed to start",
         in(FlowStage::ready, "Moss Harbor", session(), 0, flow_notice::StartFailed{}), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::ready, key("ready.changeGame"),
         key("notice.startFailed")},
        {"no disk space",
         in(FlowStage::ready, "Moss Harbor", session(), 0, flow_notice::NotEnoughSpace{}), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::ready, key("ready.changeGame"),
         key("notice.notEnoughSpace")},
        {"a session check failed offline",
         in(FlowStage::ready, "Moss Harbor", session(), 0, flow_notice::Offline{}), true,
         ScreenText::of("ready.required", "30:00"), std::nullopt, B::ready, key("ready.changeGame"),
         ScreenText::plain("shared:offline")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto screen = ReadyScreen::make(row.input, shared);
        // The game line needs a name, not a session: the row without a session still shows it and
        // the row without a game does not.
        EXPECT_EQ(screen.gameLine.has_value(), row.gameLine);
        EXPECT_EQ(screen.required, row.required);
        EXPECT_EQ(screen.credited, row.credited);
        EXPECT_EQ(screen.bottom, row.bottom);
        EXPECT_EQ(screen.backTitle, row.back);
        EXPECT_EQ(screen.notice, row.notice);
    }
    // On the countdown stage the number from the input, 3, is passed on as it is.
    EXPECT_EQ(ReadyScreen::make(in(FlowStage::countdown, "g", session()), shared).countdown,
              ScreenText::of("ready.countdown", std::int64_t{3}));
}

}  // namespace
}  // namespace tolvane
