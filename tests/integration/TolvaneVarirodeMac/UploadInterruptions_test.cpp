// Sends interrupted half-way, against the loopback platform with the flow model, the send effect
// and the real platform client. First: the platform goes away while the recording's second part
// is on its way and comes back during the retry's wait; the retry's wait is the test's own
// sleeper, which holds the send until the test has seen the send screen and ended the outage.
// Second: the recorder process is killed with SIGKILL while the second part is on its way and is
// started again on the same folders with the same access code.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <locale>
#include <map>
#include <string>
#include <vector>

#include "EffectsRoad.hpp"
#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"
#include "TolvaneVarirodeMac/Screens/SendScreen.hpp"
#include "tests/support/ChildProcess.hpp"

namespace tolvane::shell_test {
namespace {

namespace ev = flow_event;
namespace fs = std::filesystem;

constexpr std::int64_t mib = 1024 * 1024;

// Bytes that differ from part to part and within each part, so a part stored twice, out of
// place or cut short shows in the comparison.
std::string movieBytes(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xffu);
    }
    return bytes;
}

TEST(UploadInterruptions, APlatformThatGoesAwayMidUploadIsWaitedForAndNoAcceptedPartGoesTwice) {
    EffectsRoad road;
    road.redeem("SESS10");
    road.platform->confirmInstalled();  // the session's game counts as installed
    // 17 MiB: three parts of 8, 8 and 1 MiB.
    const std::string recorded = movieBytes(17 * mib);
    recordClip(road, recorded);

    // The platform goes away while the second part is on its way: its upload is held at the
    // server until the outage has begun, then cut.
    const std::string firstUpload = "up_1";
    const std::int64_t secondPart = road.server.hold("/storage/" + firstUpload + "/2", "PUT");

    // The send's progress reaches the flow on the main queue, as the composition root wires it.
    std::weak_ptr<FlowModel*> model = road.model->lifetime();
    road.platform->setProgressHandler([model, queue = road.queue](const SendProgress& progress) {
        queue->post([model, progress] {
            if (const auto self = model.lock()) (*self)->send(ev::SendProgress{progress});
        });
    });

    // The retry's wait: the send stays in it until the test lets it go on.
    std::atomic<bool> waiting = false;
    std::promise<void> goOn;
    std::shared_future<void> wentOn = goOn.get_future().share();
    road.sendSleeper->onSleep = [&](std::chrono::milliseconds) {
        waiting = true;
        wentOn.wait_for(std::chrono::seconds(60));
    };

    // The participant leaves and enters the code again: the session now lists the waiting
    // recording, so the flow holds it and sends it by itself.
    road.model->send(ev::Back{});
    ASSERT_EQ(road.model->flow().stage(), FlowStage::accessCode);
    road.redeem("SESS10");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(road.pumpUntil([&] { return road.model->flow().stage() == FlowStage::sending; }))
        << "stage " << flow_stage::rawValue(road.model->flow().stage());
    ASSERT_TRUE(road.server.waitUntilHeld(secondPart)) << "the second part never went up";
    road.server.setOutage(true);
    road.server.release(secondPart);

    // The send screen shows the first of three retries and its wait of 10 s (a send that gives
    // up ends the wait at once).
    const auto retrying = [&] {
        const auto& progress = road.model->flow().sendProgress();
        return (waiting && progress && progress->retry.has_value()) ||
               road.count<ev::SendFailed>() > 0;
    };
    const bool shown = road.pumpUntil(retrying);
    road.server.setOutage(false);
    goOn.set_value();
    ASSERT_TRUE(shown && road.count<ev::SendFailed>() == 0)
        << "no retry shown; last event "
        << (road.events.empty() ? "none" : name(road.events.back()));
    const SendScreen screen =
        SendScreen::make(SendScreen::Input::from(road.model->flow()), std::locale::classic());
    EXPECT_EQ(screen.progress, SendScreen::Progress::retrying);
    EXPECT_EQ(screen.progressText, ScreenText::of("send.retrying", 1, 3, 10));
    EXPECT_EQ(road.sendSleeper->sleeps(), std::vector<std::chrono::milliseconds>{10'000ms});

    // Once the platform answers again the send completes with its receipt.
    const auto finished = road.waitFor<ev::SendFinished>();
    ASSERT_TRUE(finished.has_value())
        << (road.events.empty() ? "nothing" : name(road.events.back()));
    EXPECT_EQ(finished->facts.uploaded, 1);
    EXPECT_TRUE(finished->facts.hasReceipt());
    EXPECT_EQ(road.count<ev::SendFailed>(), 0u);

    // Each part was accepted exactly once: every upload of it but the accepted one was cut by
    // the outage; the first part, accepted before it, never went again.
    std::map<std::string, int> sent;
    for (const auto& request : road.server.requests()) {
        if (request.method == "PUT" && request.path.rfind("/storage/", 0) == 0)
            ++sent[request.path];
    }
    std::map<std::string, int> cut;
    for (const auto& path : road.server.cutByOutage()) {
        if (path.rfind("/storage/", 0) == 0) ++cut[path];
    }
    EXPECT_EQ(cut, (std::map<std::string, int>{{"/storage/" + firstUpload + "/2", 1}}));
    EXPECT_EQ(sent, (std::map<std::string, int>{{"/storage/" + firstUpload + "/1", 1},
                                                {"/storage/" + firstUpload + "/2", 2},
                                                {"/storage/" + firstUpload + "/3", 1}}));
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/upload-create").size(), 1u);
    EXPECT_EQ(road.server.requestsTo("/api/app/v1/submit").size(), 1u);

    // The platform holds the recording byte for byte.
    const std::string stored = road.server.storedObject(firstUpload);
    EXPECT_EQ(stored.size(), recorded.size());
    EXPECT_TRUE(stored == recorded) << "the stored object differs from the recording";
}

constexpr std::int64_t recordingBytes = 17 * mib;  // three parts: 8, 8 and 1 MiB

// The recorder process. Arguments: the platform's port, the data folder, the install id, the
// mode and a file for its answers. "record": enters the code, records one recording, enters the
// code again so that the flow sends it, and keeps sending until it is killed. "resume": enters
// the code, waits for the send the flow starts by itself, writes "receipt <id>" when the done
// screen shows the receipt and exits 0.
int sendRecording(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5) return 2;
    // The install id stays the same across starts, as the application keeps its own.
    FlowRoad recorder(std::stoi(arguments[0]), arguments[1], arguments[2]);
    std::ofstream answers(arguments[4], std::ios::app);
    if (!recorder.enterCode("SESS10", 120s)) return 3;
    if (arguments[3] == "record") {
        recorder.platform->confirmInstalled();  // the session's game counts as installed
        recordClip(recorder, movieBytes(recordingBytes));
        recorder.model->send(ev::Back{});
        if (!recorder.enterCode("SESS10", 120s)) return 4;
        answers << "sending" << std::endl;
        // Until the test kills it; a send that ends before is a failure.
        recorder.pumpUntil([] { return false; }, 300s);
        return 5;
    }
    std::optional<ev::SendFinished> finished;
    recorder.pumpUntil(
        [&] {
            for (const auto& event : recorder.events) {
                if (const auto* e = std::get_if<ev::SendFinished>(&event)) finished = *e;
                if (std::holds_alternative<ev::SendFailed>(event)) return true;
            }
            return finished.has_value();
        },
        300s);
    if (!finished) {
        answers << "no receipt; last event "
                << (recorder.events.empty() ? "none" : name(recorder.events.back())) << std::endl;
        return 6;
    }
    const DoneScreen done = DoneScreen::make({finished->facts, std::nullopt, false});
    if (finished->facts.uploaded != 1 || !done.receipt) {
        answers << "uploaded " << finished->facts.uploaded << ", no receipt shown" << std::endl;
        return 7;
    }
    answers << "receipt " << *finished->facts.receiptId << std::endl;
    return 0;
}

const test::ChildEntry sendRecordingEntry("send-recording", sendRecording);

std::string answersOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UploadInterruptions, ARecorderKilledMidUploadResumesItAfterARestartWithTheSameCode) {
    test::Sandbox sandbox;
    test::LocalPlatformProcess server;
    loadSelfTestScenario(server, test::gameArchive(), test::unpackedSize(), RoadGround::bundleId);
    if (HasFailure()) return;

    const fs::path root = sandbox / "data";
    const fs::path answers = sandbox / "answers.txt";
    const std::string installId = UUID::random().string();
    const auto arguments = [&](const std::string& mode) {
        return std::vector<std::string>{std::to_string(server.port()), root.string(), installId,
                                        mode, answers.string()};
    };

    // The first recorder is killed while its second part is held at the server.
    const std::string upload = "up_1";
    const std::int64_t secondPart = server.hold("/storage/" + upload + "/2", "PUT");
    const pid_t first = test::startChild("send-recording", arguments("record"));
    const bool held = server.waitUntilHeld(secondPart, 120s);
    ::kill(first, SIGKILL);
    const auto killed = test::waitOrKill(first, 60s);
    ASSERT_TRUE(held) << "the second part never went up; " << answersOf(answers);
    ASSERT_TRUE(killed && WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
    // The part that was on its way never arrives: its connection is cut, as the dead
    // process's would be.
    server.setOutage(true);
    server.release(secondPart);
    ASSERT_TRUE(test::eventually([&] { return !server.cutByOutage().empty(); }, 60s));
    server.setOutage(false);

    // Started again on the same folders, with the same code: the send resumes and ends with
    // the receipt.
    const pid_t second = test::startChild("send-recording", arguments("resume"));
    const auto ended = test::waitOrKill(second, 300s);
    ASSERT_EQ(test::exitCode(ended), 0) << answersOf(answers);
    EXPECT_NE(answersOf(answers).find("receipt "), std::string::npos) << answersOf(answers);

    // The second start sent only what the platform did not have: the first part went once, the
    // second once more after its cut attempt, the third once; no second upload was opened.
    std::map<std::string, int> sent;
    for (const auto& request : server.requests()) {
        if (request.method == "PUT" && request.path.rfind("/storage/", 0) == 0)
            ++sent[request.path];
    }
    EXPECT_EQ(server.cutByOutage(), std::vector<std::string>{"/storage/" + upload + "/2"});
    EXPECT_EQ(sent, (std::map<std::string, int>{{"/storage/" + upload + "/1", 1},
                                                {"/storage/" + upload + "/2", 2},
                                                {"/storage/" + upload + "/3", 1}}));
    EXPECT_EQ(server.requestsTo("/api/app/v1/upload-create").size(), 1u);
    EXPECT_EQ(server.requestsTo("/api/app/v1/submit").size(), 1u);

    const std::string stored = server.storedObject(upload);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(recordingBytes));
    EXPECT_TRUE(stored == movieBytes(recordingBytes)) << "the stored object differs";
}

}  // namespace
}  // namespace tolvane::shell_test
