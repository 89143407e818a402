/*
 * Checks how running applications become the list of games offered to the user, and how one entry
 * is picked from it. Candidates are first filtered, then sorted by name and process id, and a
 * remembered bundle identifier may preselect an entry. The chosen entry is finally turned into a
 * value that no longer needs the list.
 */
#include "TolvaneMacCore/Game/GameCandidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TolvaneMacCore/Game/GameChoice.hpp"

namespace tolvane {
namespace {

constexpr std::int32_t own = 100;
const std::set<std::string> ownIds = {"com.tolvane.varirode.macos",
                                      "com.tolvane.varirode.macos.dev"};

RunningAppCandidate app(std::int32_t pid, std::string bundleId, std::string name,
                        bool visible = true) {
    return RunningAppCandidate{pid, std::move(bundleId), std::move(name), visible};
}

TEST(GameCandidates, DropsOwnAndSystemApplicationsAndTheInvisible) {
    struct Row {
        const char* why;
        RunningAppCandidate candidate;
        bool offered;
    };
    // Identifiers are compared with exact case, so com.apple.Finder passes. An empty identifier is
    // allowed, but an empty name is not.
    const std::vector<Row> rows = {
        {"own process, foreign id", app(own, "com.example.game", "Game"), false},
        {"second copy of the application", app(5, "com.tolvane.varirode.macos", "Varirode"), false},
        {"the DEV build", app(6, "com.tolvane.varirode.macos.dev", "Varirode DEV"), false},
        {"no visible window", app(7, "com.example.game", "Game", false), false},
        {"no name", app(8, "com.example.game", ""), false},
        {"dock prefix", app(9, "com.apple.dock.extra", "Dock Extra"), false},
        {"system component", app(10, "com.apple.Spotlight", "Spotlight"), false},
        {"case differs from a component", app(11, "com.apple.Finder", "Finder"), true},
        {"empty bundle identifier", app(12, "", "Homebrew Game"), true},
        {"a game", app(13, "com.example.game", "Game"), true},
    };
    for (const Row& row : rows) {
        // Each candidate is filtered alone, so sorting and the other rows cannot influence the
        // result.
        const auto offered = GameCandidates::filter({row.candidate}, own, ownIds);
        EXPECT_EQ(offered.size(), row.offered ? 1u : 0u) << row.why;
        // The extra emptiness check keeps a failed size expectation from reading element 0 of an
        // empty vector.
        if (row.offered && !offered.empty()) {
            EXPECT_EQ(offered[0], (GameCandidate{row.candidate.processID, row.candidate.bundleId,
                                                 row.candidate.name}));
        }
    }
    EXPECT_TRUE(GameCandidates::filter({}, own, ownIds).empty());
}

TEST(GameCandidates, SortsByLowerCasedComposedNameThenPid) {
    // Apple and apple fold to the same name, so pid 12 comes before 20. The two spellings of é,
    // one letter or e plus accent, compose to the same text and are ordered by pid too, and they
    // follow Zebra because é sorts after z by code value. The literals are split because the c of
    // clair would be read as part of the hex escape.
    const auto offered = GameCandidates::filter(
        {app(30, "c", "banana"), app(20, "a", "Apple"), app(12, "d", "apple"),
         app(40, "e",
             "E\xcc\x81"
             "clair"),
         app(41, "f",
             "\xc3\xa9"
             "clair"),
         app(5, "g", "Zebra")},
        own, ownIds);
    std::vector<std::int32_t> pids;
    for (const GameCandidate& candidate : offered) pids.push_back(candidate.processID);
    EXPECT_EQ(pids, (std::vector<std::int32_t>{12, 20, 30, 5, 40, 41}));
}

TEST(GameCandidates, PreselectsByExactBundleIdentifier) {
    const std::vector<GameCandidate> list = {
        {1, "com.example.a", "A"}, {2, "com.example.game", "G"}, {3, "com.example.game", "G2"}};
    // Two entries share this identifier; the first in list order wins, which is process 2.
    EXPECT_EQ(GameCandidates::preselected(list, "com.example.game")->processID, 2);
    EXPECT_FALSE(GameCandidates::preselected(list, "com.example.GAME").has_value());
    // An empty remembered identifier counts as none and must not match anything.
    EXPECT_FALSE(GameCandidates::preselected(list, "").has_value());
    EXPECT_FALSE(GameCandidates::preselected(list, std::nullopt).has_value());

    const GameChoice choice = GameChoice::from(list[1]);
    EXPECT_EQ(choice, (GameChoice{2, "com.example.game", "G", std::nullopt}));
}

}  // namespace
}  // namespace tolvane
