// The guide download, send and game delivery effects of the shell, each over the real platform
// client against a loopback platform of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "EffectsRoad.hpp"
#include "TolvaneVarirodeMac/Effects/GameDeliveryEffects.hpp"
#include "TolvaneVarirodeMac/Effects/GuideDownloadEffect.hpp"
#include "TolvaneVarirodeMac/Effects/SendEffect.hpp"
#include "tests/TolvaneMacPlatform/GameStoreCopies.hpp"

// The guide download effect against the loopback platform's onboarding: the video arrives,
// is promoted and answers the viewing; a transfer that stalls fails the viewing within the
// stall limit; an address the storage refuses is refreshed through the flow once.

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

void scriptGuide(const EffectsRoad& road, const std::string& downloads) {
    HttpRequest request;
    request.method = "POST";
    request.url = road.server.baseURL() + "/_control/games/script";
    request.body = R"({"guide":{"downloads":)" + downloads + "}}";
    ASSERT_EQ(HttpSession::make()->perform(request).status, 200);
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

// Redeems the onboarding and asks to watch; the flow is then downloading for one viewing.
GuideAttempt watch(EffectsRoad& road) {
    road.redeem("0NB0RD");
    EXPECT_EQ(road.model->flow().stage(), FlowStage::guide);
    road.model->send(ev::GuideWatchPressed{});
    const auto& attempt = road.model->flow().guideScreen().attempt();
    EXPECT_TRUE(attempt.has_value());
    EXPECT_EQ(road.model->flow().guideScreen().stage(), GuideScreen::Stage::downloading());
    return attempt.value_or(GuideAttempt{});
}

TEST(GuideDownloadEffectRoad, TheVideoIsPromotedAndPublishedBeforeTheViewingIsAnswered) {
    EffectsRoad road;
    std::optional<std::filesystem::path> fileWhenAnswered;
    road.model->eventObserver = [&](const FlowEvent& event) {
        if (std::holds_alternative<ev::GuideDownloaded>(event))
            fileWhenAnswered = road.model->guideFile();
        road.events.push_back(event);
    };
    const GuideAttempt attempt = watch(road);
    const auto done = road.waitFor<ev::GuideDownloaded>();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->attempt, attempt);
    ASSERT_TRUE(fileWhenAnswered.has_value()) << "the file is published before the event";
    EXPECT_EQ(fileWhenAnswered, road.model->guideFile());
    const OnboardingGuide& guide = *road.model->flow().session()->guide;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(*fileWhenAnswered)), guide.bytes);
    EXPECT_EQ(fileWhenAnswered->parent_path(), road.guideDirectory);
    EXPECT_EQ(filesIn(road.guideDirectory).size(), 1u) << "no staging file is left";
    EXPECT_EQ(road.model->guideProgress(), std::optional<double>(1.0));
    EXPECT_EQ(road.model->flow().guideScreen().stage(), GuideScreen::Stage::playing());
    EXPECT_EQ(road.count<ev::GuideDownloadFailed>(), 0u);
}

TEST(GuideDownloadEffectRoad, AStalledTransferFailsTheViewingWithinTheStallLimit) {
    // The storage sends half the video, then nothing for 30 s.
    GuideDownloadEffect::Options options;
    options.stallTimeoutSeconds = 1;
    EffectsRoad road(test::gameArchive(), test::unpackedSize(), options);
    const GuideAttempt attempt = watch(road);
    scriptGuide(road, R"(["stall"])");
    const auto start = std::chrono::steady_clock::now();
    const auto failed = road.waitFor<ev::GuideDownloadFailed>(25s);
    ASSERT_TRUE(failed.has_value()) << "the flow never heard of the stall";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    EXPECT_EQ(failed->attempt, attempt);
    EXPECT_EQ(road.model->guideFile(), std::nullopt);
    EXPECT_TRUE(filesIn(road.guideDirectory).empty()) << "the partial file is removed";
    EXPECT_EQ(road.model->flow().guideScreen().stage(),
              GuideScreen::Stage::failed(GuideScreen::Failure::download));
    EXPECT_EQ(road.count<ev::GuideDownloaded>(), 0u);
}

TEST(GuideDownloadEffectRoad, ARefusedAddressIsRefreshedThroughTheFlowOnce) {
    EffectsRoad road;
    scriptGuide(road, R"(["forbidden", "ok"])");
    const GuideAttempt attempt = watch(road);
    const auto done = road.waitFor<ev::GuideDownloaded>();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->attempt, attempt);
    // The refresh went through the flow: it asked, refreshed the session, then took its guide.
    std::vector<std::string> order;
    for (const auto& event : road.events) {
        if (std::holds_alternative<ev::GuideRefreshRequested>(event) ||
            std::holds_alternative<ev::SessionRefreshed>(event) ||
            std::holds_alternative<ev::GuideDownloaded>(event))
            order.push_back(std::string(name(event)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"guideRefreshRequested", "sessionRefreshed",
                                               "guideDownloaded"}));
    EXPECT_EQ(road.model->flow().adoptedRefreshes(), 1);
    ASSERT_TRUE(road.model->guideFile().has_value());
    EXPECT_TRUE(fs::exists(*road.model->guideFile()));
}

TEST(GuideDownloadEffectRoad, LeavingTheGuideBeforeTheVideoArrivesDeletesItAndAnswersNothing) {
    EffectsRoad road;
    const OnboardingGuide descriptor = [&] {
        road.redeem("0NB0RD");
        return *road.model->flow().session()->guide;
    }();
    const std::int64_t hold =
        road.server.hold("/storage/guides/" + descriptor.sha256 + ".mp4", "GET");
    road.model->send(ev::GuideWatchPressed{});
    ASSERT_TRUE(road.server.waitUntilHeld(hold));
    ASSERT_EQ(filesIn(road.guideDirectory).size(), 1u) << "the staging file waits for the video";
    road.model->send(ev::Back{});
    ASSERT_NE(road.model->flow().guideScreen().stage(), GuideScreen::Stage::downloading());
    road.server.release(hold);
    // The verified file is deleted once its result reaches the main thread.
    EXPECT_TRUE(road.pumpUntil([&] { return filesIn(road.guideDirectory).empty(); }));
    EXPECT_EQ(road.count<ev::GuideDownloaded>() + road.count<ev::GuideDownloadFailed>(), 0u);
    EXPECT_EQ(road.model->guideFile(), std::nullopt);
}

TEST(GuideDownloadEffectRoad, WatchingAgainAnswersOnlyTheNewViewing) {
    EffectsRoad road;
    road.redeem("0NB0RD");
    const OnboardingGuide descriptor = *road.model->flow().session()->guide;
    const std::int64_t hold =
        road.server.hold("/storage/guides/" + descriptor.sha256 + ".mp4", "GET");
    road.model->send(ev::GuideWatchPressed{});
    const GuideAttempt first = road.model->flow().guideScreen().attempt().value();
    ASSERT_TRUE(road.server.waitUntilHeld(hold));
    // Back and watch again while the first transfer waits at the storage.
    road.model->send(ev::Back{});
    road.model->send(ev::GuideWatchPressed{});
    const GuideAttempt second = road.model->flow().guideScreen().attempt().value();
    ASSERT_NE(first, second);
    road.server.release(hold);
    const auto done = road.waitFor<ev::GuideDownloaded>();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->attempt, second);
    EXPECT_EQ(road.count<ev::GuideDownloaded>(), 1u);
    EXPECT_EQ(road.count<ev::GuideDownloadFailed>(), 0u);
    ASSERT_TRUE(road.model->guideFile().has_value());
    EXPECT_TRUE(road.pumpUntil([&] { return filesIn(road.guideDirectory).size() == 1; }))
        << "the first viewing's file is gone, the second one's stays";
}

// The send effect against the loopback platform: a recording goes up once the platform client
// has heard of its stop and comes back as sendFinished with the receipt; a platform that fails
// in the middle of the send leaves the recording in place and the flow hears sendFailed.

TEST(SendEffectRoad, ASendWaitsForTheStopReportThenCompletesWithItsReceipt) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    const Recorded recorded = recordClip(road, std::string(9 * 1024 * 1024, 'm'), false);
    road.events.clear();
    // The capture effects are still telling the platform client of the stop: its report to the
    // platform is held at the server until the send has been asked for.
    const std::int64_t hold = road.server.hold("/api/app/v1/events", "POST");
    std::promise<void> reported;
    road.model->captureEvents = reported.get_future().share();
    std::thread reporter([&] {
        road.platform->session().recordingStopped(true, recorded.wireId);
        reported.set_value();
    });
    ASSERT_TRUE(road.server.waitUntilHeld(hold));
    road.send->sendRecordings(*road.model);
    EXPECT_TRUE(road.events.empty()) << "the result comes later, through the main queue";
    road.server.release(hold);
    const auto finished = road.waitFor<ev::SendFinished>();
    reporter.join();
    // The upload began only after the stop report had been answered.
    const auto log = road.server.requests();
    std::ptrdiff_t stopAt = -1;
    std::ptrdiff_t createAt = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == "/api/app/v1/events") stopAt = static_cast<std::ptrdiff_t>(i);
        if (log[i].path == "/api/app/v1/upload-create" && createAt < 0)
            createAt = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_GE(stopAt, 0);
    EXPECT_GT(createAt, stopAt);
    ASSERT_TRUE(finished.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_TRUE(finished->facts.hasReceipt());
    EXPECT_EQ(road.count<ev::SendFailed>() + road.count<ev::FeedbackRefused>(), 0u);
    EXPECT_FALSE(fs::exists(recorded.clip.recordingURL)) << "media go once the receipt is in";
    EXPECT_TRUE(fs::exists(recorded.clip.directory / "session.json"));
    EXPECT_FALSE(road.model->mediaCleanupFailed());
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/upload-create").size(), 1u);
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/submit").size(), 1u);
}

TEST(SendEffectRoad, APlatformFailingMidSendKeepsTheRecordingAndTellsTheFlow) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    const Recorded recorded = recordClip(road, std::string(9 * 1024 * 1024, 'm'));
    const std::string participation = road.model->flow().session()->participationId;
    // Both parts go up; completing the upload keeps failing.
    road.server.addFault(
        R"({"path":"/api/app/v1/upload-complete","status":503,"times":-1,
            "body":{"success":false,"code":"storage_unavailable"}})");
    road.send->sendRecordings(*road.model);
    const auto failed = road.waitFor<ev::SendFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(road.count<ev::SendFinished>(), 0u);
    EXPECT_FALSE(road.server.requestsTo("/api/app/v1/upload-complete").empty());
    EXPECT_TRUE(road.server.requestsTo("/api/app/v1/submit").empty());
    EXPECT_TRUE(fs::exists(recorded.clip.recordingURL)) << "an unconfirmed recording stays";
    EXPECT_EQ(road.clips->pendingClips(participation).size(), 1u);

    // The platform answers again: the same recording goes up on the next send.
    road.server.clearFaults();
    road.events.clear();
    road.send->sendRecordings(*road.model);
    const auto finished = road.waitFor<ev::SendFinished>();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_FALSE(fs::exists(recorded.clip.recordingURL));
}

TEST(SendEffectRoad, WithoutASessionTheSendFailsAtOnce) {
    EffectsRoad road;
    road.send->sendRecordings(*road.model);
    ASSERT_EQ(road.events.size(), 1u) << "answered within the effect, before any work runs";
    ASSERT_TRUE(std::holds_alternative<ev::SendFailed>(road.events[0]));
    EXPECT_EQ(std::get<ev::SendFailed>(road.events[0]).error, PlatformError::unavailable());
    EXPECT_TRUE(road.server.requests().empty() ||
                road.server.requestsTo("/api/app/v1/upload-create").empty());
}

// The game delivery effects against the loopback platform's private build: an install cancelled
// while its archive is being unpacked leaves neither a copy nor a staging folder behind; an
// install, a launch and the release before quitting go the whole way and leave nothing behind.

// The tiny game with `extra` more files of 4 KiB: unpacking them takes long enough for a
// cancel that is sent once the first file is out to land among the rest.
std::pair<std::string, std::int64_t> gameWithFiles(int extra) {
    const test::TestGame game;
    std::vector<test::ZipTestEntry> entries;
    test::ZipTestEntry plist;
    plist.name = game.app + "/Contents/Info.plist";
    plist.data = test::infoPlist(game.identifier, game.executable);
    entries.push_back(plist);
    test::ZipTestEntry program;
    program.name = game.app + "/Contents/MacOS/" + game.executable;
    program.data = game.program;
    program.mode = 0100755;
    entries.push_back(program);
    std::int64_t unpacked = static_cast<std::int64_t>(plist.data.size() + program.data.size());
    for (int i = 0; i < extra; ++i) {
        test::ZipTestEntry file;
        file.name = game.app + "/Contents/Resources/data/" + std::to_string(i) + ".bin";
        file.data = std::string(4096, static_cast<char>('a' + i % 26));
        unpacked += static_cast<std::int64_t>(file.data.size());
        entries.push_back(file);
    }
    return {test::buildZip(entries).bytes, unpacked};
}

// Files unpacked so far into a staging folder of the store.
bool unpacking(const GameStore& store) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store.rootPath(), error)) {
        if (entry.path().extension() != ".part") continue;
        std::error_code inner;
        for (fs::recursive_directory_iterator it(entry.path() / "game", inner), end;
             !inner && it != end; it.increment(inner)) {
            if (it->is_regular_file(inner)) return true;
        }
    }
    return false;
}

std::vector<std::string> storeEntries(const GameStore& store) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store.rootPath(), error))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(GameDeliveryEffectsRoad, CancellingDuringUnpackingLeavesNoCopyAndNoStagingFolder) {
    const auto [archive, unpacked] = gameWithFiles(4000);
    EffectsRoad road(archive, unpacked);
    road.redeem("SESS10");
    const SessionParameters session = *road.model->flow().session();
    ASSERT_TRUE(session.delivery.has_value());
    road.events.clear();

    road.game->installGame(*road.model, session.delivery, session.scope());
    ASSERT_TRUE(road.pumpUntil([&] { return unpacking(*road.gameStore) || !road.events.empty(); }))
        << "unpacking never began";
    ASSERT_TRUE(road.events.empty())
        << "the install ended before it could be cancelled: " << name(road.events.front());
    road.game->cancelInstall(*road.model);

    const auto failed = road.waitFor<ev::InstallFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->failure, GameFailure::of(GameFailure::Kind::cancelled));
    EXPECT_EQ(road.count<ev::InstallSucceeded>(), 0u);
    EXPECT_EQ(test::copiesIn(*road.gameStore), 0u);
    for (const auto& name : storeEntries(*road.gameStore))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_FALSE(road.delivery->hasCopy());
    EXPECT_FALSE(road.delivery->isActive());
}

TEST(GameDeliveryEffectsRoad, InstallLaunchAndTheReleaseBeforeQuittingLeaveNothingBehind) {
    EffectsRoad road;
    road.redeem("SESS10");
    const SessionParameters session = *road.model->flow().session();
    ASSERT_TRUE(session.delivery.has_value());
    road.events.clear();

    road.game->installGame(*road.model, session.delivery, session.scope());
    const auto installed = road.waitFor<ev::InstallSucceeded>();
    ASSERT_TRUE(installed.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(installed->reportError, std::nullopt) << "the platform heard of the install";
    EXPECT_EQ(test::copiesIn(*road.gameStore), 1u);

    road.game->launchGame(*road.model, "Tiny Game", session.scope());
    const auto launched = road.waitFor<ev::GameLaunched>();
    ASSERT_TRUE(launched.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_GT(launched->game.processID, 0);
    EXPECT_EQ(launched->game.bundleId, EffectsRoad::bundleId);
    EXPECT_EQ(launched->game.name, "Tiny Game");
    EXPECT_TRUE(launched->game.identity.has_value());

    std::vector<bool> answers;
    road.game->releaseGameForQuit(*road.model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    road.game->releaseGameForQuit(*road.model, [&](bool mayQuit) { answers.push_back(mayQuit); });
    ASSERT_TRUE(road.pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(test::copiesIn(*road.gameStore), 0u);
    EXPECT_FALSE(road.model->gameCleanupFailed());
    EXPECT_TRUE(road.pumpUntil([&] { return ::kill(launched->game.processID, 0) != 0; }))
        << "the game was quit";
}

}  // namespace
}  // namespace tolvane::shell_test
