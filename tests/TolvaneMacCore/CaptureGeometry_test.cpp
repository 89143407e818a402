/*
 * Checks how captured windows are turned into pixels: which windows and displays qualify, which
 * one wins, what part of the display is read and where it lands in the output frame. The geometry
 * tests feed literal rectangles to static functions and mostly probe both sides of a limit. The
 * tracker tests then run the same choices over time, where a result means the framing changed and
 * an empty one means keep what you have. The targeting tests cover matching an app and a launched
 * process, and finding the display that a process covers.
 */
#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TolvaneMacCore/Capture/CaptureTargeting.hpp"
#include "TolvaneMacCore/Capture/WindowTracker.hpp"

namespace tolvane {
namespace {

// The process id that window() stamps on its candidates; a test needing a foreign window uses game
// + 1.
constexpr std::int32_t game = 77;
// The two displays share the edge x = 1920, so a window starting at x = 1800 with width 400 has
// 120 points on the left and 280 on the right. The left one holds the origin, which the main
// display tests rely on.
const DisplayInfo left{1, {0, 0, 1920, 1080}};
const DisplayInfo right{2, {1920, 0, 1920, 1080}};

// Builds a candidate that passes the non-geometric conditions: right process, layer 0, fully
// opaque and on screen. Tests then spoil one field at a time, so a failing row points at one rule.
WindowCandidate window(std::uint32_t id, ScreenRect frame) {
    return WindowCandidate{id, game, frame, 0, 1.0, true};
}

TEST(CaptureGeometry, UsableWindowsYieldPlacementsPerDisplay) {
    struct Row {
        const char* name;
        WindowCandidate candidate;
        std::size_t placements;
    };
    WindowCandidate faint = window(1, {100, 100, 400, 300});
    faint.alpha = 0.01;
    // Copied from the rejected window so that alpha is the sole difference: 0.01 itself is refused
    // and 0.011 is accepted.
    WindowCandidate barelyVisible = faint;
    barelyVisible.alpha = 0.011;
    WindowCandidate panel = window(1, {100, 100, 400, 300});
    panel.layer = 3;
    WindowCandidate hidden = window(1, {100, 100, 400, 300});
    hidden.isOnScreen = false;
    WindowCandidate foreign = window(1, {100, 100, 400, 300});
    foreign.processID = game + 1;
    const std::vector<Row> rows = {
        {"exactly 64 x 64", window(1, {10, 10, 64, 64}), 1},
        {"63.9 wide", window(1, {10, 10, 63.9, 64}), 0},
        {"alpha 0.01", faint, 0},
        {"alpha just above 0.01", barelyVisible, 1},
        {"another layer", panel, 0},
        {"not on screen", hidden, 0},
        {"another process", foreign, 0},
        {"zero size", window(1, {10, 10, 0, 0}), 0},
        {"straddles both displays", window(1, {1800, 100, 400, 300}), 2},
        // 64 points on the left display, 36 on the right.
        {"too little on one side", window(1, {1856, 100, 100, 300}), 1},
        {"off every display", window(1, {5000, 5000, 300, 300}), 0},
    };
    // The count is per display, since the 64-point minimum applies to the part of the window on
    // that display. The straddling window has 120 and 280 points of width and counts twice.
    for (const Row& row : rows) {
        EXPECT_EQ(CaptureGeometry::placements(game, {row.candidate}, {left, right}).size(),
                  row.placements)
            << row.name;
    }
}

// The two empty optionals stand for no current window and no current display, so the first two
// cases show the plain tie-breaks without any stickiness.
TEST(CaptureGeometry, MainPlacementTiesAndStickiness) {
    // Equal areas: the lower window id.
    const auto tie = CaptureGeometry::mainPlacement(
        game, std::nullopt, std::nullopt,
        {window(9, {0, 0, 200, 200}), window(4, {300, 0, 200, 200})}, {left});
    // An ASSERT, because the next line dereferences the optional and must not run when it is
    // empty.
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->window.windowID, 4u);

    // One window split evenly across two displays: the lower display id.
    const auto split = CaptureGeometry::mainPlacement(
        game, std::nullopt, std::nullopt, {window(1, {1820, 0, 200, 200})}, {right, left});
    // The window spans 1820 to 2020, 100 points on either side. The right display is listed first,
    // so getting id 1 shows that the id decides and not the list order.
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->display.id, 1u);

    // The current window keeps the choice down to exactly 0.8 of the best area.
    const std::vector<WindowCandidate> pair = {window(1, {0, 0, 100, 80}),
                                               window(2, {200, 0, 100, 100})};
    // Window 1 covers 100 x 80 = 8000 and window 2 covers 10000. 8000 is exactly 0.8 of the best,
    // so the current window stays.
    EXPECT_EQ(CaptureGeometry::mainWindow(game, 1, pair, {left})->windowID, 1u);
    // 100 x 79.9 = 7990 falls just under the 8000 needed, so the choice moves to the larger
    // window.
    const std::vector<WindowCandidate> smaller = {window(1, {0, 0, 100, 79.9}),
                                                  window(2, {200, 0, 100, 100})};
    EXPECT_EQ(CaptureGeometry::mainWindow(game, 1, smaller, {left})->windowID, 2u);
    // The same pair without a current window: the larger area wins outright. Below, a remembered
    // id with no candidates gives no window at all.
    EXPECT_EQ(CaptureGeometry::mainWindow(game, std::nullopt, pair, {left})->windowID, 2u);
    EXPECT_FALSE(CaptureGeometry::mainWindow(game, 1, {}, {left}).has_value());
}

TEST(CaptureGeometry, DisplayChoiceNeedsALeadOfAQuarter) {
    // Shares of a 1000-point-high window straddling x = 1920: left width l, right 400 - l.
    struct Row {
        double onLeft;
        std::uint32_t placementDisplay;  // mainPlacement with the left display current
        std::uint32_t frameDisplay;      // display(forFrame:) with the left display current
    };
    const std::vector<Row> rows = {
        {200, 1, 1},  // even split
        {180, 1, 1},  // right holds 220, 1.25 x 180 = 225 > 220: stays
        {160, 2, 2},  // right holds exactly 1.25 x 160 = 240: moves
        {100, 2, 2},
    };
    for (const Row& row : rows) {
        // Placing x at 1920 - onLeft leaves that much width on the left and 400 - onLeft on the
        // right. For 180 the frame runs from 1740 to 2140, giving 180 and 220. The height is the
        // same for both shares and cancels out of the comparison.
        const ScreenRect frame{1920 - row.onLeft, 0, 400, 1000};
        const auto placement = CaptureGeometry::mainPlacement(game, std::nullopt, 1,
                                                              {window(1, frame)}, {left, right});
        ASSERT_TRUE(placement.has_value());
        EXPECT_EQ(placement->display.id, row.placementDisplay) << row.onLeft;
        // The plain display choice must agree with mainPlacement, or a window and its fallback
        // could flip between displays at different points.
        EXPECT_EQ(CaptureGeometry::display(frame, {left, right}, 1)->id, row.frameDisplay)
            << row.onLeft;
    }
    // Without a current display the larger share wins: 220 points left against 180 right.
    EXPECT_EQ(CaptureGeometry::display({1700, 0, 400, 100}, {left, right}, std::nullopt)->id, 1u);
    EXPECT_FALSE(CaptureGeometry::display({5000, 0, 10, 10}, {left, right}, 1).has_value());
    // A display that is only touched along an edge does not count.
    EXPECT_EQ(CaptureGeometry::display({1720, 0, 200, 100}, {left, right}, 2)->id, 1u);
}

TEST(CaptureGeometry, MainAndFallbackDisplays) {
    const DisplayInfo third{3, {-1280, 0, 1280, 1024}};
    // The display at the origin is the main one even when listed last. Without such a display, the
    // next line expects the first listed, and an empty list gives none.
    EXPECT_EQ(CaptureGeometry::mainDisplay({right, third, left})->id, 1u);
    EXPECT_EQ(CaptureGeometry::mainDisplay({right, third})->id, 2u);
    EXPECT_FALSE(CaptureGeometry::mainDisplay({}).has_value());

    WindowCandidate tooltip = window(5, {1800, 0, 200, 100});  // 120 x 100 left, 80 x 100 right
    // This layer would disqualify the window as a capture target; it is set to show that the
    // fallback uses a looser filter.
    tooltip.layer = 101;
    // Other layers and sizes under 64 points still count for the fallback.
    EXPECT_EQ(CaptureGeometry::fallbackDisplay(game, {tooltip}, {left, right}, std::nullopt)->id,
              1u);
    // Best 120 vs last 80: below 1.25 x 80 = 100? no, 120 >= 100, so the best wins.
    EXPECT_EQ(CaptureGeometry::fallbackDisplay(game, {tooltip}, {left, right}, 2)->id, 1u);
    // 100 vs 80 is exactly 1.25: the best takes over; 99 vs 81 is not enough.
    EXPECT_EQ(
        CaptureGeometry::fallbackDisplay(game, {window(5, {1820, 0, 180, 10})}, {left, right}, 2)
            ->id,
        1u);
    // One point further right: the window spans 1821 to 2001, so 99 points are left and 81 right.
    // 1.25 x 81 = 101.25 is more than 99, and the last display stays.
    EXPECT_EQ(
        CaptureGeometry::fallbackDisplay(game, {window(5, {1821, 0, 180, 10})}, {left, right}, 2)
            ->id,
        2u);
    // Nothing visible: the last display, else the main one; no displays: none.
    WindowCandidate dot = window(5, {10, 10, 1, 1});
    // A 1 x 1 window is too small to count as visible. Display 9 in the next line is not in the
    // list, so the choice drops to the main display, although the right one is listed first.
    EXPECT_EQ(CaptureGeometry::fallbackDisplay(game, {dot}, {right, left}, 2)->id, 2u);
    EXPECT_EQ(CaptureGeometry::fallbackDisplay(game, {dot}, {right, left}, 9)->id, 1u);
    EXPECT_FALSE(CaptureGeometry::fallbackDisplay(game, {tooltip}, {}, 1).has_value());
}

TEST(CaptureGeometry, SourceRectangles) {
    struct Row {
        ScreenRect window;
        ScreenRect expected;
    };
    const std::vector<Row> rows = {
        {{2020, 100, 800, 600}, {100, 100, 800, 600}},   // relative to the display
        {{3700, 900, 400, 400}, {1780, 900, 140, 180}},  // clipped at the corner
        {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}},     // full screen
        {{1920, 0, 1900, 1070}, {0, 0, 1920, 1080}},     // 98.07 % of it: whole display
        {{1920, 0, 1880, 1080}, {0, 0, 1880, 1080}},     // 97.9 %: the window itself
        {{0, 0, 500, 500}, {0, 0, 1920, 1080}},          // not on the display at all
    };
    for (const Row& row : rows) {
        // The result is relative to the display's own origin. For the window at 3700, 900 that
        // means x = 3700 - 1920 = 1780, with the width cut to 1920 - 1780 = 140 and the height to
        // 1080 - 900 = 180.
        EXPECT_EQ(CaptureGeometry::sourceRect(row.window, right.frame), row.expected)
            << row.window.x << "," << row.window.y;
    }
}

TEST(CaptureGeometry, DestinationRectanglesAndOutputSizes) {
    struct Row {
        ScreenSize source;
        OutputSize output;
        ScreenRect expected;
    };
    const std::vector<Row> rows = {
        {{1000, 500}, {1920, 1080}, {0, 60, 1920, 960}},
        {{333, 333}, {1280, 720}, {280, 0, 720, 720}},
        {{1440, 900}, {1920, 1080}, {96, 0, 1728, 1080}},
        {{0, 500}, {1920, 1080}, {0, 0, 1920, 1080}},
        {{1, 1000}, {1920, 1080}, {958, 0, 2, 1080}},
        {{1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},
    };
    for (const Row& row : rows) {
        // The source is scaled to fit with its aspect kept, then centred: 1000 x 500 grows by 1.92
        // to 1920 x 960, leaving (1080 - 960) / 2 = 60 above. Sizes and offsets are even numbers,
        // so the 1 x 1000 source gets width 2 and x = 958 rather than 959. An empty source fills
        // the output.
        EXPECT_EQ(CaptureGeometry::destinationRect(row.source, row.output), row.expected)
            << row.source.width << "x" << row.source.height;
    }
    struct SizeRow {
        int width, height;
        OutputSize expected;
    };
    const std::vector<SizeRow> sizes = {
        {1920, 1080, {1920, 1080}}, {1366, 767, {1366, 766}}, {3840, 2160, {1920, 1080}},
        {2560, 2560, {1920, 1920}}, {0, -5, {2, 2}},          {1081, 3001, {690, 1920}},
    };
    for (const SizeRow& row : sizes) {
        // The longer side is limited to 1920 and both sides are rounded down to even, with 2 as
        // the minimum. 1081 x 3001 scales by 1920 / 3001 to a width of about 691.6, which becomes
        // 690.
        EXPECT_EQ(CaptureGeometry::outputSize(row.width, row.height), row.expected)
            << row.width << "x" << row.height;
    }
}

TEST(CaptureGeometry, WholeDisplayFramingFillsTheOutputOnlyAtTheSameAspect) {
    const DisplayInfo laptop{7, {0, 0, 1440, 900}};
    const CaptureFraming same = CaptureFraming::wholeDisplay(laptop, {1920, 1200});
    // 1440 x 900 and 1920 x 1200 are both 1.6 wide, so no bars are needed. Window id 0 marks a
    // framing without a window. At 1920 x 1080 the scale is 1.2, giving 1728 x 1080 with 96 points
    // on either side.
    EXPECT_EQ(same, (CaptureFraming{0, 7, {0, 0, 1440, 900}, {0, 0, 1920, 1200}, true}));
    EXPECT_EQ(CaptureFraming::wholeDisplay(laptop, {1920, 1080}).destinationRect,
              (ScreenRect{96, 0, 1728, 1080}));
}

// The tracker over a scripted timeline of window lists.
class WindowTrackerTest : public ::testing::Test {
protected:
    // Feeds one poll to the tracker. Times are in seconds and must be passed in rising order, as
    // the tracker measures absence and return between calls.
    std::optional<CaptureFraming> at(double now, const std::vector<WindowCandidate>& windows,
                                     bool atStart = false) {
        return tracker_.update(windows, {left, right}, now, atStart);
    }

    const WindowCandidate main_ = window(11, {100, 100, 800, 600});
    // GoogleTest builds a new fixture for each test, so the tracker starts without a framing or a
    // running timer.
    WindowTracker tracker_{game, {1920, 1080}};
};

TEST_F(WindowTrackerTest, FramesTheWindowOnceAndKeepsQuietWhileNothingChanges) {
    // 800 x 600 scales by 1.8 to 1440 x 1080, which leaves 240 on either side of a 1920-wide
    // output.
    const auto first = at(0, {main_});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (CaptureFraming{11, 1, {100, 100, 800, 600}, {240, 0, 1440, 1080}, false}));
    // Empty here means unchanged, not lost; current() still holds the framing from the first call.
    EXPECT_FALSE(at(0.1, {main_}).has_value());
    EXPECT_EQ(tracker_.current(), first);
    // A move shows up at once.
    WindowCandidate moved = main_;
    moved.frame.x = 150;
    const auto after = at(0.2, {moved});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->sourceRect.x, 150);
}

TEST_F(WindowTrackerTest, FallsBackAfterOneSecondAndReacquiresAfterHalfASecond) {
    ASSERT_TRUE(at(0, {main_}).has_value());
    EXPECT_FALSE(at(0.1, {}).has_value());
    EXPECT_FALSE(at(1.0, {}).has_value()) << "0.9 s gone: keep the window framing";
    EXPECT_FALSE(at(1.05, {main_}).has_value()) << "back in time: nothing changes";
    // The window's return at 1.05 cancelled the first absence, so a new one starts here. At 2.1 it
    // has lasted the full second and the fallback is due.
    EXPECT_FALSE(at(1.1, {}).has_value());
    const auto whole = at(2.1, {});
    ASSERT_TRUE(whole.has_value()) << "1.0 s without the window";
    EXPECT_EQ(*whole, CaptureFraming::wholeDisplay(left, {1920, 1080}));

    EXPECT_FALSE(at(3.0, {main_}).has_value());
    EXPECT_FALSE(at(3.4, {main_}).has_value());
    EXPECT_FALSE(at(3.45, {}).has_value()) << "a gap restarts the half second";
    EXPECT_FALSE(at(3.5, {main_}).has_value());
    EXPECT_FALSE(at(3.95, {main_}).has_value());
    // The half second counts from 3.5, the first sighting after the gap, not from 3.0. At 3.95
    // only 0.45 s had passed.
    const auto back = at(4.0, {main_});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->windowID, 11u);
    EXPECT_FALSE(back->isWholeDisplay);
}

TEST_F(WindowTrackerTest, StartsOnTheWholeDisplayOnlyWhenSomethingShows) {
    // 40 x 40 is too small for a window framing but visible enough to pick a display. With atStart
    // set, the whole display is framed at once instead of after a second of absence.
    WindowCandidate splash = window(3, {1920 + 500, 300, 40, 40});
    const auto first = at(0, {splash}, true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, CaptureFraming::wholeDisplay(right, {1920, 1080}));

    WindowTracker empty{game, {1920, 1080}};
    EXPECT_FALSE(empty.update({}, {left, right}, 0, true).has_value());
    EXPECT_FALSE(empty.update({window(1, {0, 0, 1, 1})}, {left, right}, 0, true).has_value());
    // With nothing visible, the tracker leaves current() empty rather than settling on a display.
    EXPECT_FALSE(empty.current().has_value());
}

TEST_F(WindowTrackerTest, FollowsTheWindowAcrossDisplaysWithHysteresis) {
    ASSERT_EQ(at(0, {window(11, {1500, 0, 400, 400})})->displayID, 1u);
    // 220 on the right against 180 on the left: stays (1.25 x 180 = 225).
    const auto stays = at(0.1, {window(11, {1740, 0, 400, 400})});
    // A framing is reported although the display is unchanged, because the window's move shifted
    // the source rectangle.
    ASSERT_TRUE(stays.has_value());
    EXPECT_EQ(stays->displayID, 1u);
    // Now 160 points are left and 240 right, above 1.25 x 160 = 200, so the display changes and
    // the source is cut to the 240 points on it.
    const auto moves = at(0.2, {window(11, {1760, 0, 400, 400})});
    ASSERT_TRUE(moves.has_value());
    EXPECT_EQ(moves->displayID, 2u);
    EXPECT_EQ(moves->sourceRect, (ScreenRect{0, 0, 240, 400}));
}

TEST(CaptureTargeting, FindsTheAppAndConfirmsTheInstance) {
    struct App {
        std::int32_t processID;
        std::string bundleIdentifier;
    };
    const std::vector<App> apps = {
        {5, "com.example.other"}, {7, "com.example.game"}, {7, "com.example.game"}};
    // Both the process id and the identifier must match, case included. Of two equal entries the
    // first is returned, as a pointer into the caller's list, so the list must outlive it.
    EXPECT_EQ(CaptureTargeting::app(7, "com.example.game", apps), &apps[1]);
    EXPECT_EQ(CaptureTargeting::app(5, "com.example.game", apps), nullptr);
    EXPECT_EQ(CaptureTargeting::app(7, "com.example.Game", apps), nullptr);

    using namespace std::chrono;
    const GameProcessIdentity::Date launched{seconds(1'800'000'000)};
    const GameProcessIdentity identity{"/games/Game.app", launched};
    const GameProcessIdentity undated{"/games/Game.app", std::nullopt};
    struct Row {
        const char* name;
        std::optional<GameProcessIdentity> identity;
        std::optional<std::string> path;
        std::optional<GameProcessIdentity::Date> date;
        bool same;
    };
    const std::vector<Row> rows = {
        {"no identity, no path", std::nullopt, std::nullopt, std::nullopt, true},
        {"no path", identity, std::nullopt, launched, false},
        {"other path", identity, "/games/Other.app", launched, false},
        {"0.9 ms apart", identity, "/games/Game.app", launched + microseconds(900), true},
        {"1 ms apart", identity, "/games/Game.app", launched - milliseconds(1), false},
        {"no date of the process", identity, "/games/Game.app", std::nullopt, false},
        {"identity without a date", undated, "/games/Game.app", std::nullopt, true},
    };
    for (const Row& row : rows) {
        // The path must match first, then the dates may differ by less than 1 ms in either
        // direction. An identity without a date is matched by path alone, while a missing date on
        // the process side fails against a dated identity.
        EXPECT_EQ(CaptureTargeting::isSameInstance(row.identity, row.path, row.date), row.same)
            << row.name;
    }
}

TEST(CaptureTargeting, DisplayOfAProcessByCoveredArea) {
    const std::vector<WindowInfo> evenly = {{game, {1820, 0, 200, 100}},
                                            {game + 1, {0, 0, 900, 900}}};
    // The game covers 100 x 100 on each display. The large window belongs to another process; were
    // it counted, the left display would win.
    EXPECT_EQ(CaptureTargeting::display(game, evenly, {right, left})->id, 2u) << "first listed";
    const std::vector<WindowInfo> mostlyRight = {{game, {1820, 0, 200, 100}},
                                                 {game, {2000, 500, 50, 50}}};
    // Areas add up over the windows of the process: the right display has 10000 + 2500 against
    // 10000.
    EXPECT_EQ(CaptureTargeting::display(game, mostlyRight, {left, right})->id, 2u);
    EXPECT_FALSE(CaptureTargeting::display(game, {{game, {100, 100, 1, 1}}}, {left}).has_value());
    EXPECT_FALSE(CaptureTargeting::display(game, evenly, {}).has_value());
    EXPECT_FALSE(
        CaptureTargeting::display(game, {{game, {5000, 5000, 10, 10}}}, {left}).has_value());
}

}  // namespace
}  // namespace tolvane
