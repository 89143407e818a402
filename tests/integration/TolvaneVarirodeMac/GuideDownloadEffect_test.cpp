// The guide download effect against the loopback platform's onboarding: the video arrives,
// is promoted and answers the viewing; a transfer that stalls fails the viewing within the
// stall limit; an address the storage refuses is refreshed through the flow once.

#include "TolvaneVarirodeMac/GuideDownloadEffect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "EffectsRoad.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

// `downloads` is pasted into the body as raw JSON, so it must already be a valid array:
// `["stall"]` gives `{"guide":{"downloads":["stall"]}}`. The status check stops a test from
// running on against a script the platform did not accept.
void scriptGuide(const EffectsRoad& road, const std::string& downloads) {
    HttpRequest request;
    request.method = "POST";
    request.url = road.server.baseURL() + "/_control/games/script";
    request.body = R"({"guide":{"downloads":)" + downloads + "}}";
    ASSERT_EQ(HttpSession::make()->perform(request).status, 200);
}

// The error code overload turns a folder that cannot be opened into an empty range, so a missing
// folder and an empty one both give an empty list. The order of the names is unspecified; callers
// look only at how many there are.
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
    // A fatal ASSERT cannot be used in a function that returns a value, so a missing attempt is
    // recorded here and `value_or` below keeps the return from reading an empty optional.
    EXPECT_TRUE(attempt.has_value());
    EXPECT_EQ(road.model->flow().guideScreen().stage(), GuideScreen::Stage::downloading());
    return attempt.value_or(GuideAttempt{});
}

TEST(GuideDownloadEffectRoad, TheVideoIsPromotedAndPublishedBeforeTheViewingIsAnswered) {
    EffectsRoad road;
    std::optional<std::filesystem::path> fileWhenAnswered;
    // The observer samples the model at the moment the event passes, which a check after the wait
    // could not do: a file published late would leave `fileWhenAnswered` empty. It also appends to
    // `road.events` itself, so the record of events stays complete.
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
    // `file_size` returns an unsigned type; the cast keeps the comparison with the signed `bytes`
    // free of mixed signs.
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
    // The wait is longer than the 1 s stall limit but shorter than the storage's 30 s silence, so
    // a failure seen here cannot come from the storage ending its pause.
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
    // One entry per download, in order: the first address is refused and the one fetched after the
    // refresh is served.
    scriptGuide(road, R"(["forbidden", "ok"])");
    const GuideAttempt attempt = watch(road);
    const auto done = road.waitFor<ev::GuideDownloaded>();
    ASSERT_TRUE(done.has_value());
    // The refresh stays inside the same viewing: the answer carries the attempt that was started
    // before the refusal.
    EXPECT_EQ(done->attempt, attempt);
    // The refresh went through the flow: it asked, refreshed the session, then took its guide.
    std::vector<std::string> order;
    // Only three kinds of event are kept, so others in between do not matter, while a second
    // refresh would add entries and break the exact comparison.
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
    // `watch` does not fit here, because it presses watch at once. The guide's hash is needed
    // first to name the path to hold, and the hold must be in place before the download is
    // requested.
    const OnboardingGuide descriptor = [&] {
        road.redeem("0NB0RD");
        return *road.model->flow().session()->guide;
    }();
    const std::int64_t hold =
        road.server.hold("/storage/guides/" + descriptor.sha256 + ".mp4", "GET");
    road.model->send(ev::GuideWatchPressed{});
    // Waiting until the request is held proves that the download is under way when Back is sent;
    // otherwise the test could leave before anything had started.
    ASSERT_TRUE(road.server.waitUntilHeld(hold));
    ASSERT_EQ(filesIn(road.guideDirectory).size(), 1u) << "the staging file waits for the video";
    road.model->send(ev::Back{});
    ASSERT_NE(road.model->flow().guideScreen().stage(), GuideScreen::Stage::downloading());
    road.server.release(hold);
    // The verified file is deleted once its result reaches the main thread.
    EXPECT_TRUE(road.pumpUntil([&] { return filesIn(road.guideDirectory).empty(); }));
    // Both counts are unsigned, so a sum of zero means that neither event occurred.
    EXPECT_EQ(road.count<ev::GuideDownloaded>() + road.count<ev::GuideDownloadFailed>(), 0u);
    EXPECT_EQ(road.model->guideFile(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::shell_test
