// Screen models after a recording: summary, send and done.
#include <gtest/gtest.h>

#include <locale>

#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"
#include "TolvaneVarirodeMac/Screens/SendScreen.hpp"
#include "TolvaneVarirodeMac/Screens/SummaryScreen.hpp"

namespace tolvane {
namespace {

// Wraps a bare text key with no arguments, so expectations compare which key a screen chose rather
// than any translated wording.
ScreenText key(std::string k) { return ScreenText::of(std::move(k)); }

// Builds the recording the tests share, varying only credited time, required time and path. An
// empty path stands for a recording without a file. The byte count stays at 48'300'000 even then,
// so a screen that shows no size in that case must have gone by the path.
SessionSummary summary(std::int64_t creditedMs, std::int64_t requiredMs,
                       std::string path = "/data/Recordings/clip-0001/recording.mp4") {
    SessionSummary s;
    // 725 s is 12 min 5 s, which the duration checks expect as "12:05".
    s.durationMs = 725'000;
    s.pausedMs = 0;
    s.filePath = std::move(path);
    // Expected as "48.3 MB", which pins decimal units: dividing by 1024 twice would give about
    // 46.1.
    s.fileBytes = 48'300'000;
    s.creditedMs = creditedMs;
    s.requiredMs = requiredMs;
    return s;
}

// Facts as they come back from a send that fell short: 725 s accepted of the 1800 s minimum. The
// button table pairs them with a short clip and also with a full one, to see which source wins.
DeliveryFacts shortOfMinimum() {
    DeliveryFacts facts;
    facts.minimumReached = false;
    facts.minimumActiveMs = 1'800'000;
    facts.acceptedActiveMs = 725'000;
    return facts;
}

// Each row sets one combination of clip, facts and two flags. Going by the row names, the first
// flag means the send needs another code and the second means a production client.
TEST(SummaryScreen, ButtonsAcrossClientsFactsAndErrors) {
    struct Row {
        const char* name;
        SummaryScreen::Input input;
        bool reveal, again, send;
        ScreenText done;
        bool localOnly;
    };
    const auto shortClip = summary(725'000, 1'800'000);
    const auto fullClip = summary(1'800'000, 1'800'000);
    // In these rows, sending needs a production client and no pending code. Recording again is
    // offered on the built-in platform as soon as the clip is short, but on a production client
    // only once facts report a shortfall. The third row shows that a met requirement (1'800'000 of
    // 1'800'000) outweighs facts that still say short.
    const std::vector<Row> rows = {
        {"production client, short, no facts yet",
         {shortClip, std::nullopt, false, true},
         true,
         false,
         true,
         key("sum.done"),
         false},
        {"production client, a send came back short",
         {shortClip, shortOfMinimum(), false, true},
         true,
         true,
         true,
         key("sum.done"),
         false},
        {"production client, requirement met",
         {fullClip, shortOfMinimum(), false, true},
         true,
         false,
         true,
         key("sum.done"),
         false},
        {"built-in platform, short",
         {shortClip, std::nullopt, false, false},
         true,
         true,
         false,
         key("sum.done"),
         true},
        {"built-in platform, met",
         {fullClip, std::nullopt, false, false},
         true,
         false,
         false,
         key("sum.done"),
         true},
        {"the send needs another code",
         {shortClip, std::nullopt, true, true},
         true,
         false,
         false,
         key("code.hold.other"),
         false},
        {"no file",
         {summary(0, 1'800'000, ""), std::nullopt, false, false},
         false,
         true,
         false,
         key("sum.done"),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The classic locale keeps number formatting independent of the machine that runs the
        // test.
        const auto screen = SummaryScreen::make(row.input, std::locale::classic());
        EXPECT_FALSE(screen.empty);
        EXPECT_EQ(screen.revealEnabled, row.reveal);
        EXPECT_EQ(screen.again, row.again);
        EXPECT_EQ(screen.send, row.send);
        EXPECT_EQ(screen.doneTitle, row.done);
        EXPECT_EQ(screen.localOnly.has_value(), row.localOnly);
        // Delivery status and the local-only note exclude each other, so one column of the table
        // covers both.
        EXPECT_EQ(screen.deliveryStatus, !row.localOnly);
    }
    // A default Input, with no recording filled in, is the case that yields the empty screen; the
    // rows above, even the one without a file, must not.
    EXPECT_TRUE(SummaryScreen::make({}, std::locale::classic()).empty);
}

TEST(SummaryScreen, FactsAndRequirementLines) {
    // The missing time is required minus credited: 1'800'000 - 1'735'000 = 65'000 ms, shown as
    // "1:05".
    auto s = summary(1'735'000, 1'800'000);
    auto screen = SummaryScreen::make({s, std::nullopt, false, true}, std::locale::classic());
    EXPECT_EQ(screen.title, key("sum.title"));
    EXPECT_EQ(screen.duration, ScreenText::of("sum.duration", "12:05"));
    EXPECT_FALSE(screen.paused);  // 0 ms paused
    // Only the last folder and the file name are shown, not the whole path.
    EXPECT_EQ(screen.file, ScreenText::of("sum.file", "clip-0001/recording.mp4"));
    EXPECT_EQ(screen.size, ScreenText::of("sum.size", "48.3 MB"));
    EXPECT_FALSE(screen.requirementMet);
    EXPECT_EQ(screen.requirement, ScreenText::of("sum.missing", "1:05"));
    EXPECT_FALSE(screen.noFile);

    // One millisecond is enough to bring up the paused line, although it formats as "0:00":
    // presence depends on the raw value, not on the rounded text.
    s.pausedMs = 1;
    s.creditedMs = 0;
    // With nothing credited, all 3725 s are missing: 1 h 2 min 5 s. The hour part appears here,
    // while the shorter times above have none.
    s.requiredMs = 3'725'000;
    screen = SummaryScreen::make({s, std::nullopt, false, true}, std::locale::classic());
    EXPECT_EQ(screen.paused, ScreenText::of("sum.paused", "0:00"));
    EXPECT_EQ(screen.requirement, ScreenText::of("sum.missing", "1:02:05"));

    s.creditedMs = s.requiredMs;  // equal counts as met
    screen = SummaryScreen::make({s, std::nullopt, false, false}, std::locale::classic());
    EXPECT_TRUE(screen.requirementMet);
    EXPECT_EQ(screen.requirement, key("sum.met"));

    const auto noFile =
        SummaryScreen::make({summary(0, 1, ""), std::nullopt, false, true}, std::locale::classic());
    EXPECT_TRUE(noFile.noFile);
    EXPECT_FALSE(noFile.file);
    EXPECT_FALSE(noFile.size);
}

TEST(SummaryScreen, StopReasons) {
    // Four different causes (writer error, interrupted process, stream error, changed format)
    // deliberately expect the same text, so keys in this table need not be unique.
    const std::vector<std::pair<StopReason, const char*>> rows = {
        {StopReason::userStop, "reason.user_stop"},
        {StopReason::timeLimit, "reason.grace_expired"},
        {StopReason::pauseTimeout, "reason.pause_timeout"},
        {StopReason::permissionRevoked, "reason.capture_revoked"},
        {StopReason::writerError, "reason.interrupted"},
        {StopReason::processInterrupted, "reason.interrupted"},
        {StopReason::maxSize, "reason.max_size"},
        {StopReason::storageLow, "reason.storage_low"},
        {StopReason::streamError, "reason.interrupted"},
        {StopReason::appExited, "reason.app_exited"},
        {StopReason::formatChanged, "reason.interrupted"},
    };
    // Ties the table to the enum's own list of cases: a reason added there stops the test here
    // until it gets a row.
    ASSERT_EQ(rows.size(), stop_reason::allCases.size());
    for (const auto& [reason, expected] : rows) {
        EXPECT_EQ(SummaryScreen::text(reason), key(expected)) << stop_reason::rawValue(reason);
    }
}

// Covers the order of precedence: a retry wins over verification, and verification replaces the
// bar only at 100 %. The percentage is kept in all three states, so a retry at 50 still reports
// 50.
TEST(SendScreen, ProgressRetryAndVerification) {
    struct Row {
        const char* name;
        std::optional<SendProgress> progress;
        SendScreen::Progress kind;
        ScreenText text;
        std::int64_t percent;
    };
    using P = SendScreen::Progress;
    // The three values must reach the retry text in this same order.
    const SendProgress::Retry retry{2, 4, 30};
    const std::vector<Row> rows = {
        {"before the first report", std::nullopt, P::bar,
         ScreenText::of("send.progress", std::int64_t{0}), 0},
        {"99 %", SendProgress(99), P::bar, ScreenText::of("send.progress", std::int64_t{99}), 99},
        {"100 %", SendProgress(100), P::verifying, key("send.verifying"), 100},
        {"a retry at 100 %", SendProgress(100, retry), P::retrying,
         ScreenText::of("send.retrying", std::int64_t{2}, std::int64_t{4}, std::int64_t{30}), 100},
        {"a retry half way", SendProgress(50, retry), P::retrying,
         ScreenText::of("send.retrying", std::int64_t{2}, std::int64_t{4}, std::int64_t{30}), 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto screen = SendScreen::make({std::nullopt, row.progress}, std::locale::classic());
        EXPECT_EQ(screen.progress, row.kind);
        EXPECT_EQ(screen.progressText, row.text);
        EXPECT_EQ(screen.percent, row.percent);
        EXPECT_FALSE(screen.facts);  // no summary: no group box
        EXPECT_EQ(screen.memory, key("code.memory"));
    }

    auto s = summary(0, 1);
    s.pausedMs = 65'000;
    auto facts = SendScreen::make({s, std::nullopt}, std::locale::classic()).facts;
    // Stops the test here if the box is absent, since the next lines dereference it.
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->duration, ScreenText::of("sum.duration", "12:05"));
    EXPECT_EQ(facts->paused, ScreenText::of("sum.paused", "1:05"));
    EXPECT_EQ(facts->size, ScreenText::of("sum.size", "48.3 MB"));
    // Zero bytes and zero pause each drop their line instead of showing a zero value.
    s.fileBytes = 0;
    s.pausedMs = 0;
    facts = SendScreen::make({s, std::nullopt}, std::locale::classic()).facts;
    EXPECT_FALSE(facts->size);
    EXPECT_FALSE(facts->paused);
}

TEST(DoneScreen, CountedTimeAndFailureTexts) {
    // Time is rounded down and negative input counts as zero. Below 60'000 ms it reads in seconds,
    // so 59'999 gives "59 s"; from there on in whole minutes, so 119'999 gives "1 min". Minutes do
    // not roll over into hours: 3'600'000 is "60 min".
    const std::vector<std::pair<std::int64_t, const char*>> counted = {
        {0, "0 s"},        {-5'000, "0 s"},    {999, "0 s"},          {59'999, "59 s"},
        {60'000, "1 min"}, {119'999, "1 min"}, {3'600'000, "60 min"},
    };
    for (const auto& [ms, text] : counted) EXPECT_EQ(DoneScreen::counted(ms), text) << ms;

    using Kind = FeedbackFailure::Kind;
    // Several kinds share a text: a replaced code, a wrong platform and an ended session all lead
    // to the reauth key.
    const std::vector<std::pair<Kind, const char*>> failures = {
        {Kind::upgradeRequired, "quest.updateRequired"},
        {Kind::codeReplaced, "delivery.reauth"},
        {Kind::wrongPlatform, "delivery.reauth"},
        {Kind::offline, "code.err.offline"},
        {Kind::outdated, "quest.outdated"},
        {Kind::invalid, "code.err.failed"},
        {Kind::sessionEnded, "delivery.reauth"},
        {Kind::closed, "code.err.closed"},
        {Kind::unavailable, "code.err.unavailable"},
        {Kind::failed, "code.err.failed"},
    };
    for (const auto& [kind, expected] : failures) {
        // The message passed with the failure must not surface; the kind alone decides the text.
        EXPECT_EQ(DoneScreen::text(FeedbackFailure(kind, "server words")), key(expected));
    }
}

TEST(DoneScreen, ReceiptFilesPendingFeedbackAndRetry) {
    // No facts at all: the plain variant, an empty box and only the done button.
    auto screen = DoneScreen::make({});
    EXPECT_EQ(screen.title, key("done.title"));
    EXPECT_EQ(screen.body, key("done.body"));
    EXPECT_FALSE(screen.received || screen.receipt || screen.time || screen.files);
    EXPECT_FALSE(screen.retryTitle || screen.contact || screen.failure);
    EXPECT_EQ(screen.doneTitle, key("sum.done"));

    // Sets nearly everything at once to check precedence. A failed cleanup takes the single files
    // line ahead of the two unsent recordings, and two pending items together select the "retry
    // all" title.
    DeliveryFacts facts;
    facts.receiptId = "R-7F3A";
    facts.acceptedActiveMs = 0;
    facts.cleanupFailed = true;
    facts.unsentRecordings = 2;
    facts.notesPending = true;
    facts.questionnairePending = true;
    facts.contactURL = URL::parse("https://varirode.example/contact");
    screen = DoneScreen::make({facts, FeedbackFailure(FeedbackFailure::Kind::offline), true});
    EXPECT_TRUE(screen.received);
    EXPECT_EQ(screen.receipt, ScreenText::of("delivery.receipt", "R-7F3A"));
    EXPECT_EQ(screen.time, ScreenText::of("done.time", "0 s"));  // a receipt always shows it
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(screen.files,
              (DoneScreen::Line{key("done.cleanupFailed"), ScreenTint::orange, true}));
    EXPECT_TRUE(screen.notesPending && screen.questionnairePending);
    EXPECT_EQ(screen.retryTitle, key("notes.retryAll"));
    EXPECT_FALSE(screen.retryEnabled);  // busy
    EXPECT_TRUE(screen.spinner);
    EXPECT_EQ(screen.failure, key("code.err.offline"));
    EXPECT_TRUE(screen.contact);

    // Starts from fresh facts so that the receipt and the failed cleanup don't carry over. Without
    // a receipt the time line now rests on the accepted time, and 90'000 ms rounds down to "1
    // min". A single pending item gives the plain retry title.
    facts = DeliveryFacts{};
    facts.acceptedActiveMs = 90'000;
    facts.deletedRecordings = 1;
    facts.notesPending = true;
    screen = DoneScreen::make({facts, std::nullopt, false});
    EXPECT_EQ(screen.time, ScreenText::of("done.time", "1 min"));
    EXPECT_EQ(screen.files->text, key("done.deleted"));
    EXPECT_EQ(screen.retryTitle, key("notes.retry"));
    EXPECT_TRUE(screen.retryEnabled);

    // Onboarding swaps title and body, and the review flag picks between two bodies. The files
    // line still works as usual: with no failed cleanup, the unsent recording now shows.
    facts = DeliveryFacts{};
    facts.isOnboarding = true;
    facts.onboardingInReview = true;
    facts.unsentRecordings = 1;
    screen = DoneScreen::make({facts, std::nullopt, false});
    EXPECT_EQ(screen.title, key("done.onboardingTitle"));
    EXPECT_EQ(screen.body, key("done.onboardingInReview"));
    EXPECT_EQ(screen.files->text, key("done.unsent"));
    facts.onboardingInReview = false;
    EXPECT_EQ(DoneScreen::make({facts, std::nullopt, false}).body, key("done.onboardingDone"));
}

}  // namespace
}  // namespace tolvane
