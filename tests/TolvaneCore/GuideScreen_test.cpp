/*
 * Tests the state machine behind the guide screen: intro, download, playback, checks, and the
 * failure stages. watch hands out an attempt, and the events that follow must carry it back; an
 * event from an older attempt, or one that does not fit the stage, changes nothing. Whether the
 * file is on disk is kept apart from the stage, so a later watch can skip the download. The ticks
 * belong to the check stage and decide whether the user may continue.
 */
#include "TolvaneCore/Guide/GuideScreen.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using Stage = GuideScreen::Stage;
using T = GuideTick;

// The parts are separated by bars and the digest comes last, which is where sha256() looks for it.
const std::string key = "p-1|ctx|" + std::string(64, 'a');

// Walks a new screen to the check stage. The attempt goes out through the parameter, replacing
// what the caller passed in, because later events and comparisons need it.
GuideScreen atCheck(GuideAttempt& attempt) {
    GuideScreen screen;
    attempt = *screen.watch(key);
    screen.downloaded(attempt);
    screen.ended(attempt);
    return screen;
}

TEST(GuideScreen, FreshScreen) {
    const GuideScreen screen;
    EXPECT_EQ(screen.stage(), Stage::intro());
    EXPECT_FALSE(screen.canContinue());
    EXPECT_FALSE(screen.fileReady());
    EXPECT_EQ(screen.attempt(), std::nullopt);
    EXPECT_EQ(screen, GuideScreen());
}

TEST(GuideScreen, AttemptNumbersRiseAcrossScreensAndThreads) {
    GuideScreen a;
    GuideScreen b;
    const auto first = *a.watch(key);
    const auto second = *b.watch(key);
    EXPECT_GE(first.number, 1);
    // The counter is shared by all screens, so two different screens get consecutive numbers. This
    // holds because nothing else calls watch between the two lines.
    EXPECT_EQ(second.number, first.number + 1);

    // The vector has its full size before the threads start, and each thread writes only its own
    // slot and uses its own screen. That leaves the attempt counter as the one thing they share,
    // and a repeated number would make the set smaller than 64.
    std::vector<std::int64_t> numbers(64);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        threads.emplace_back([&numbers, i] {
            GuideScreen screen;
            numbers[i] = screen.watch(key)->number;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::int64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
}

TEST(GuideScreen, Transitions) {
    // Each row runs its steps on a new screen and then checks the stage, whether the user was
    // thrown back, and whether the file is still usable.
    struct Row {
        const char* what;
        std::function<void(GuideScreen&, GuideAttempt&)> act;
        Stage stage;
        bool restarted;
        bool fileReady;
    };
    const std::vector<Row> rows = {
        {"watch without a file downloads", [](auto& s, auto& a) { a = *s.watch(key); },
         Stage::downloading(), false, false},
        {"downloaded plays",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
         },
         Stage::playing(), false, true},
        {"download failure",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloadFailed(a);
         },
         Stage::failed(GuideScreen::Failure::download), false, false},
        {"late success after a failure changes nothing",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloadFailed(a);
             // The attempt is still the current one, but the screen has left the download stage,
             // so the event comes too late.
             s.downloaded(a);
         },
         Stage::failed(GuideScreen::Failure::download), false, false},
        {"playback failure",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             // The file stays marked as ready, because playing it failed and not fetching it.
             s.playbackFailed(a);
         },
         Stage::failed(GuideScreen::Failure::playback), false, true},
        {"end goes to the checks",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             s.ended(a);
         },
         Stage::check(), false, true},
        {"tampering throws back to the intro, file kept",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             s.tampered(a);
         },
         Stage::intro(), true, true},
        {"leaving the app does the same",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             s.leftApp(a);
         },
         Stage::intro(), true, true},
        {"rewatch after tampering plays at once and clears restarted",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             s.tampered(a);
             // The file survived, so the download stage is skipped. The new watch also clears the
             // restarted flag that the tampering had set.
             a = *s.watch(key);
         },
         Stage::playing(), false, true},
        {"after the file is removed a rewatch downloads",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloaded(a);
             s.tampered(a);
             // This event carries no attempt: it concerns the file on disk, not a particular
             // viewing.
             s.fileRemoved();
             a = *s.watch(key);
         },
         Stage::downloading(), false, false},
        {"an older attempt of the same key changes nothing",
         [](auto& s, auto& a) {
             // Both attempts have the same key and differ only in number. Matching events by key
             // alone would let the old download move the new one to playback.
             const auto old = *s.watch(key);
             s.downloadFailed(old);
             a = *s.watch(key);
             s.downloaded(old);
             s.ended(old);
             s.tampered(old);
         },
         Stage::downloading(), false, false},
        {"failure stages accept a new watch",
         [](auto& s, auto& a) {
             a = *s.watch(key);
             s.downloadFailed(a);
             a = *s.watch(key);
         },
         Stage::downloading(), false, false},
    };
    for (const auto& row : rows) {
        GuideScreen screen;
        GuideAttempt attempt;
        row.act(screen, attempt);
        EXPECT_EQ(screen.stage(), row.stage) << row.what;
        EXPECT_EQ(screen.restarted(), row.restarted) << row.what;
        EXPECT_EQ(screen.fileReady(), row.fileReady) << row.what;
    }
}

TEST(GuideScreen, WatchIsRefusedWhileBusy) {
    GuideScreen screen;
    const auto attempt = *screen.watch(key);
    EXPECT_EQ(screen.watch(key), std::nullopt);  // downloading
    screen.downloaded(attempt);
    EXPECT_EQ(screen.watch(key), std::nullopt);  // playing
    screen.ended(attempt);
    EXPECT_EQ(screen.watch(key), std::nullopt);  // check
    // The refused calls must not replace the current attempt, or its later events would be
    // ignored.
    EXPECT_EQ(screen.attempt(), attempt);
}

TEST(GuideScreen, ChecksAndWatchAgain) {
    GuideAttempt attempt;
    GuideScreen screen = atCheck(attempt);
    EXPECT_TRUE(screen.ticks().empty());
    screen.set(T::speakLoudly, true);
    // Setting a tick twice counts once, which is why the size below is 2 after three calls.
    screen.set(T::speakLoudly, true);
    screen.set(T::sayWhatYouThink, true);
    EXPECT_EQ(screen.ticks().size(), 2u);
    EXPECT_FALSE(screen.canContinue());
    screen.set(T::describeWhatYouSee, true);
    EXPECT_TRUE(screen.canContinue());
    // Continuing depends on the ticks as they are now, so clearing one closes the way again.
    screen.set(T::sayWhatYouThink, false);
    EXPECT_FALSE(screen.canContinue());

    const auto again = screen.watchAgain();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key, key);
    // The key stays because it is the same video; the higher number makes late events of the first
    // viewing stale.
    EXPECT_GT(again->number, attempt.number);
    EXPECT_TRUE(screen.ticks().empty());
    EXPECT_EQ(screen.stage(), Stage::playing());   // file still on disk
    EXPECT_EQ(screen.watchAgain(), std::nullopt);  // outside check
    screen.set(T::speakLoudly, true);              // outside check: nothing
    EXPECT_TRUE(screen.ticks().empty());
}

TEST(GuideScreen, BackAndReplacement) {
    GuideScreen intro;
    // At the intro there is nothing to go back to, and the false result tells the caller so.
    EXPECT_FALSE(intro.back());

    GuideAttempt attempt;
    GuideScreen screen = atCheck(attempt);
    screen.set(T::speakLoudly, true);
    EXPECT_TRUE(screen.back());
    EXPECT_EQ(screen.stage(), Stage::intro());
    EXPECT_TRUE(screen.ticks().empty());
    // Going back drops the attempt, so events still under way for it find no match. The file is
    // kept for the next watch.
    EXPECT_EQ(screen.attempt(), std::nullopt);
    EXPECT_TRUE(screen.fileReady());

    // Replaced at the intro: not restarted, even if the old one was.
    GuideScreen tampered;
    const auto a = *tampered.watch(key);
    tampered.downloaded(a);
    tampered.tampered(a);
    // Returns a new screen instead of changing this one. The old file belongs to the old video, so
    // the new screen starts without it.
    const GuideScreen fresh = tampered.replacedByAnotherVideo();
    EXPECT_FALSE(fresh.restarted());
    EXPECT_FALSE(fresh.fileReady());
    EXPECT_EQ(fresh, GuideScreen());

    GuideScreen failed;
    const auto b = *failed.watch(key);
    failed.downloaded(b);
    failed.playbackFailed(b);
    const GuideScreen replaced = failed.replacedByAnotherVideo();
    // The user was past the intro when the video changed, so the new screen says that the guide
    // has started over.
    EXPECT_TRUE(replaced.restarted());
    EXPECT_FALSE(replaced.fileReady());
    EXPECT_EQ(failed.stage(), Stage::failed(GuideScreen::Failure::playback));  // receiver unchanged
}

TEST(GuideAttempt, KeysAndTicks) {
    EXPECT_EQ((GuideAttempt{"p|ctx|abc", 1}).sha256(), "abc");
    // The digest is the last part that is not empty: an empty middle part and a trailing bar make
    // no difference, and a key without bars is the digest itself.
    EXPECT_EQ((GuideAttempt{"p||abc", 1}).sha256(), "abc");
    EXPECT_EQ((GuideAttempt{"abc", 1}).sha256(), "abc");
    EXPECT_EQ((GuideAttempt{"", 1}).sha256(), "");
    EXPECT_EQ((GuideAttempt{"p|abc|", 1}).sha256(), "abc");
    EXPECT_EQ(GuideAttempt::makeKey("p", "abc"), "p|abc");
    // The number takes part in equality, which is what lets a screen tell a repeat viewing from
    // the first.
    EXPECT_NE((GuideAttempt{"k", 1}), (GuideAttempt{"k", 2}));

    EXPECT_EQ(guide_tick::fromRawValue("sayWhatYouThink"), T::sayWhatYouThink);
    // Raw values match exactly, including the case of the first letter.
    EXPECT_EQ(guide_tick::fromRawValue("SpeakLoudly"), std::nullopt);
    EXPECT_EQ(guide_tick::allCases.front(), T::speakLoudly);
}

}  // namespace
}  // namespace tolvane
