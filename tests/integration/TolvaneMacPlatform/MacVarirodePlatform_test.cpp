// The desktop platform client against the loopback platform over real
// sockets: the participant's whole road from access code to questionnaire,
// with recordings on real folders and their media removed after the receipt.

#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Recording/RecordingStore.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

const std::string devBundle(BuildMetadata::devBundleId);
const std::string installId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// One open participation that owes 60 s of recording.
const char* scenario = R"({
  "codes": {"K7M2QX": "p-road"},
  "participations": {
    "p-road": {"view": {"codeName": "Road", "recordingContextId": "ctx-road-1", "minimumActiveSeconds": 60,
                       "maxRecordingSeconds": null, "sessionPlan": null}}
  }
})";

// Fixture with one platform process for the suite and a client, a clip store and a sandbox for
// each test. The tests play both sides: record puts finished recordings on disk without a
// recorder, and patchView changes the participation at the platform without telling the client, so
// that the next call which reads the view meets the change.
class PlatformRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scenarioFolder_ = std::make_unique<test::Sandbox>();
        // The scenario file lives in a folder that belongs to the suite, because the process is
        // pointed at its path; TearDownTestSuite therefore drops the process first and the folder
        // after it.
        const fs::path file = scenarioFolder_->write("scenario.json", scenario);
        // The variable has to be set before the process object is made, and it is removed again
        // right after, so that it stands in this program's environment only during that
        // construction.
        setenv("TOLVANE_LOCAL_PLATFORM_SCENARIO", file.c_str(), 1);
        server_ = std::make_unique<test::LocalPlatformProcess>();
        unsetenv("TOLVANE_LOCAL_PLATFORM_SCENARIO");
    }
    static void TearDownTestSuite() {
        server_.reset();
        scenarioFolder_.reset();
    }

    // Brings the shared platform back to the one open participation and gives the test a new
    // client. Tests with rows call this by hand once per row: the clip store object and the client
    // are then replaced, while the sandbox, the folders in it and the collected progress values
    // stay.
    void SetUp() override {
        HttpRequest request;
        request.method = "POST";
        request.url = server_->baseURL() + "/_control/scenario";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = scenario;
        ASSERT_EQ(HttpSession::make()->perform(request).status, 200);
        // The request log is shared by the suite, and tests compare exact counts such as one
        // submit, so each setup starts it from zero.
        server_->clearRequests();

        clips =
            std::make_shared<MacClipStore>(store, std::make_shared<SystemTimeSource>(), devBundle);
        const MacPlatformConfiguration configuration(
            MacEndpoint{MacEndpoint::Local{server_->port()}}, installId, "1.2.1", 12, "en",
            server_->port(), false, sandbox / "Feedback");
        // Retry waits return at once: no test waits real seconds.
        platform = MacVarirodePlatform::make(configuration, clips, devBundle, nullptr, std::nullopt,
                                             std::nullopt, std::make_shared<FakeSleeper>());
        ASSERT_NE(platform, nullptr);
        // Values can arrive while a delivery works on another thread, so the handler and the
        // reader in the journey test take the same lock.
        platform->setProgressHandler([this](const SendProgress& value) {
            std::lock_guard guard(progressLock);
            progress.push_back(value);
        });
    }

    // The view text is spliced in as it stands, so it has to be one complete JSON object. Fields
    // it does not name keep their values: a patch of install alone leaves the recording context at
    // ctx-road-1, which the private game test relies on.
    static void patchView(const std::string& viewJSON) {
        HttpRequest request;
        request.method = "POST";
        request.url = server_->baseURL() + "/_control/session/participation";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"participationId":"p-road","view":)" + viewJSON + "}";
        ASSERT_EQ(HttpSession::make()->perform(request).status, 200);
    }

    // Takes the participation to the point where captures can be bound. The context key comes from
    // the view that redeem returned, so the participation must still ask for consent; rows that
    // need this again call SetUp first.
    SessionParameters consented() {
        const SessionParameters p = platform->redeem("K7M2QX");
        return platform->confirmConsent(p.consent->contextKey,
                                        {"record_screen", "record_microphone"});
    }

    // A finished, finalized recording of the binding, as the flow model
    // writes it: folder, manifest, delivery record, video, closed manifest.
    RecordingStore::NewClip record(const RecordingBinding& binding, std::int64_t bytes,
                                   std::int64_t activeMs) {
        const auto clip = store.newClip(UUID::random());
        SessionManifest manifest(clip.sessionId, binding.participationId,
                                 SystemTimeSource().unixMs(), "recording", std::nullopt, 0, 0,
                                 std::string(RecordingStore::recordingName), 0, "1.2.1");
        manifest.recordingContextId = binding.recordingContextId;
        store.writeManifest(manifest, clip.directory);
        clips->begin(clip, binding, false);
        // The session knows a recording by the wire form of its identifier, and recordingStarted
        // and recordingStopped must get the same one to form a pair. The dereference relies on the
        // store's new identifier having such a form.
        const std::string id = *RecordingStore::wireID(clip.sessionId);
        platform->session().recordingStarted(id, binding);
        // Sandbox::write takes a path relative to the sandbox root, hence the fs::relative. The
        // video is just the letter m repeated, so a test chooses the upload size by bytes, and the
        // report below names the same size.
        sandbox.write(fs::relative(clip.recordingURL, sandbox.path()).string(),
                      std::string(static_cast<std::size_t>(bytes), 'm'));
        RecordingReport report;
        report.outputPath = clip.recordingURL.string();
        report.fileBytes = bytes;
        report.videoFramesAppended = 300;
        report.audioTrackCount = 2;
        report.captureWidth = 1280;
        report.captureHeight = 720;
        report.captureScope = "window";
        // activeMs enters the recording only here: 40'000 becomes 40.0 s. That is why a test can
        // claim 70 s of play without waiting for them, although the start and end times come from
        // the real clock.
        report.timelineSeconds = static_cast<double>(activeMs) / 1000.0;
        manifest.finish(report, StopReason::userStop, 0, 0, SystemTimeSource().unixMs(), true);
        store.writeManifest(manifest, clip.directory);
        platform->session().recordingStopped(true, id);
        return clip;
    }

    test::Sandbox sandbox;
    RecordingStore store{sandbox / "App" / "Sessions"};
    std::shared_ptr<MacClipStore> clips;
    std::shared_ptr<MacVarirodePlatform> platform;
    std::mutex progressLock;
    std::vector<SendProgress> progress;

    static std::unique_ptr<test::Sandbox> scenarioFolder_;
    static std::unique_ptr<test::LocalPlatformProcess> server_;
};

std::unique_ptr<test::Sandbox> PlatformRoad::scenarioFolder_;
std::unique_ptr<test::LocalPlatformProcess> PlatformRoad::server_;

TEST_F(PlatformRoad, FromAccessCodeToQuestionnaire) {
    // Typed in lower case and with a hyphen, the code must still find K7M2QX of the scenario.
    SessionParameters p = platform->redeem("k7m-2qx");
    EXPECT_EQ(p.participationId, "p-road");
    EXPECT_EQ(p.readiness, SessionReadiness::needsConsent);
    ASSERT_TRUE(p.consent.has_value());
    p = platform->refresh();
    p = platform->confirmConsent(p.consent->contextKey, {"record_screen", "record_microphone"});
    EXPECT_FALSE(p.deliveryPending);
    p = platform->confirmInstalled();
    EXPECT_TRUE(p.isInstalled);
    EXPECT_EQ(p.recordingContextId, std::optional<std::string>("ctx-road-1"));

    const GameScope scope = p.scope();
    const RecordingBinding binding = platform->bindCapture(scope);
    EXPECT_EQ(binding.participationId, "p-road");
    // Two parts for the first recording, one for the second; 40 s each
    // passes the 60 s minimum only together.
    const auto first = record(binding, 9 * 1024 * 1024, 40'000);
    const auto second = record(platform->bindCapture(scope), 300'000, 40'000);
    ASSERT_EQ(clips->pendingClips("p-road").size(), 2u);
    // Recordings waiting to be sent make a refresh land on delivery.
    EXPECT_TRUE(platform->refresh().deliveryPending);

    // One call uploads both recordings, submits and removes their media. The active time adds up
    // to 40'000 + 40'000 = 80'000 ms against a minimum of 60'000 ms, so the submit can go through.
    const DeliveryFacts facts = platform->deliver(scope, false);
    EXPECT_EQ(facts.uploaded, 2);
    EXPECT_TRUE(facts.submitted);
    EXPECT_TRUE(facts.hasReceipt());
    EXPECT_TRUE(facts.minimumReached);
    EXPECT_EQ(facts.unsentRecordings, 0);
    EXPECT_EQ(facts.deletedRecordings, 2);
    EXPECT_FALSE(facts.cleanupFailed);
    EXPECT_TRUE(facts.needsNotes);

    // Creates and completes count recordings, not parts: the 9 MiB file goes up in two parts yet
    // adds one of each. The single submit covers both recordings.
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-create").size(), 2u);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/upload-complete").size(), 2u);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 1u);
    // Only the video leaves the disk. The manifest and the delivery record stay in the folder, and
    // the record keeps that the upload happened and that the removal was requested.
    for (const auto& clip : {first, second}) {
        EXPECT_FALSE(fs::exists(clip.recordingURL)) << clip.sessionId;
        EXPECT_TRUE(fs::exists(clip.directory / "session.json"));
        const auto record =
            MacDeliveryRecord::decode(test::Sandbox::read(clip.directory / "delivery.json"));
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->uploaded);
        EXPECT_TRUE(record->cleanupRequested);
    }
    {
        std::lock_guard guard(progressLock);
        ASSERT_FALSE(progress.empty());
        // Compares neighbours only, from the second value on: 10, 20, 10 would pass and 10, 10
        // would fail. The check for an empty list above keeps the loops from passing without
        // having looked at anything.
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_NE(progress[i], progress[i - 1]) << "value " << i << " repeats";
        }
        for (const SendProgress& value : progress) {
            EXPECT_GE(value.percent, 0);
            EXPECT_LE(value.percent, 100);
        }
    }

    NotesDraft notes;
    for (const auto& item : NotesDraft::questions()) notes.answers[item.id] = item.lowest;
    notes.comment = "Smooth";
    const DeliveryFacts afterNotes = platform->saveNotes(notes);
    EXPECT_FALSE(afterNotes.needsNotes);
    EXPECT_FALSE(afterNotes.notesPending);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/ratings").size(), 1u);

    const auto editor = platform->questionnaireEditor();
    ASSERT_TRUE(editor.has_value());
    const QuestionnaireOutcome outcome =
        platform->submitQuestionnaire({{"overall", "4"}, {"platform", "pc"}});
    ASSERT_TRUE(std::holds_alternative<QuestionnaireOutcome::Delivered>(outcome.value));
    EXPECT_FALSE(std::get<QuestionnaireOutcome::Delivered>(outcome.value).facts.needsQuestionnaire);
    EXPECT_EQ(server_->requestsTo("/api/app/v1/questionnaire-answers").size(), 1u);
}

TEST_F(PlatformRoad, ACaptureBindsOnlyToItsOwnScope) {
    SessionParameters p = platform->redeem("K7M2QX");
    p = platform->confirmConsent(p.consent->contextKey, {"record_screen", "record_microphone"});
    // Participation and context must both match. The row without a context shows that a scope
    // lacking one does not fit a session that has one; the others get one half wrong each.
    for (const GameScope& scope :
         {GameScope{"p-road", std::nullopt}, GameScope{"p-road", "ctx-other"},
          GameScope{"p-other", "ctx-road-1"}}) {
        try {
            platform->bindCapture(scope);
            ADD_FAILURE() << "bound to another scope";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error, PlatformError::sessionEnded());
        }
    }
    EXPECT_EQ(platform->bindCapture(p.scope()).recordingContextId,
              std::optional<std::string>("ctx-road-1"));
}

TEST_F(PlatformRoad, ViewsThatOnlyWaitForDeliveryMapToDeliveryPending) {
    struct Row {
        std::string patch;
        bool pending;
    };
    // 600 s are 600'000 ms: exactly that much accepted time counts as done, and 599'999 is one
    // millisecond short. With a minimum of 0, accepted time does not lead there, as the 5000 ms
    // row shows, while a submitted state does so by itself.
    const std::vector<Row> rows{
        {R"({"minimumActiveSeconds":600,"acceptedActiveMs":600000})", true},
        {R"({"minimumActiveSeconds":600,"acceptedActiveMs":599999})", false},
        {R"({"minimumActiveSeconds":0,"acceptedActiveMs":5000})", false},
        {R"({"state":"submitted"})", true},
    };
    for (const Row& row : rows) {
        SetUp();
        consented();
        patchView(row.patch);
        const SessionParameters p = platform->refresh();
        EXPECT_EQ(p.deliveryPending, row.pending) << row.patch;
        if (row.pending) {
            EXPECT_EQ(p.readiness, SessionReadiness::stepsPending) << row.patch;
            EXPECT_EQ(p.capMs, 0);
            EXPECT_FALSE(p.consent.has_value());
        }
    }
    // Without consent nothing is waiting for delivery.
    SetUp();
    platform->redeem("K7M2QX");
    // Same patch as the first row, so the lack of consent is the one difference that turns the
    // answer to false.
    patchView(R"({"minimumActiveSeconds":600,"acceptedActiveMs":600000})");
    EXPECT_FALSE(platform->refresh().deliveryPending);
}

TEST_F(PlatformRoad, ConfirmingTheInstallAlwaysMapsTheView) {
    consented();
    // One second is far below the 60 s minimum, so the view by itself does not wait for delivery;
    // it is the local unsent clip that makes refresh say so. confirmInstalled answers from the
    // view and leaves the clip out of account.
    const auto clip = record(platform->bindCapture({"p-road", "ctx-road-1"}), 1000, 1000);
    EXPECT_TRUE(platform->refresh().deliveryPending);
    EXPECT_FALSE(platform->confirmInstalled().deliveryPending);
    EXPECT_TRUE(fs::exists(clip.recordingURL));
}

TEST_F(PlatformRoad, RedeemingAgainLiftsAnEarlierSendStop) {
    consented();
    // The stop is stored for the pair of participation and context. It is set once before the
    // capture and once more after it, so the assertion below starts from a stop that is in place,
    // whatever binding and recording did to the first one.
    clips->setSendStop("p-road", "ctx-road-1", "code_replaced");
    record(platform->bindCapture({"p-road", "ctx-road-1"}), 1000, 1000);
    clips->setSendStop("p-road", "ctx-road-1", "code_replaced");
    ASSERT_EQ(clips->sendStopCode("p-road", "ctx-road-1"),
              std::optional<std::string>("code_replaced"));
    platform->redeem("K7M2QX");
    EXPECT_EQ(clips->sendStopCode("p-road", "ctx-road-1"), std::nullopt);
}

TEST_F(PlatformRoad, ReportingTheInstallNeedsAnInstalledView) {
    consented();
    platform->reportInstalled();
    // The client is not refreshed after this patch, so the second reportInstalled can refuse only
    // because it works from the platform's current view. The first call, before the patch, passes
    // by not throwing.
    patchView(R"({"state":"submitted"})");
    try {
        platform->reportInstalled();
        ADD_FAILURE() << "a submitted view counted as installed";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error, PlatformError::failed());
    }
}

TEST_F(PlatformRoad, DevTestModeShortensTheRequiredTime) {
    const MacPlatformConfiguration testMode(MacEndpoint{MacEndpoint::Local{server_->port()}},
                                            installId, "1.2.1", 12, "en", server_->port(), true,
                                            std::nullopt);
    platform = MacVarirodePlatform::make(testMode, clips, devBundle);
    ASSERT_NE(platform, nullptr);
    const SessionParameters p = consented();
    EXPECT_EQ(p.requiredMs, 60'000);
    // The scenario sets maxRecordingSeconds to null, which shows up as a cap of 0. The bonus
    // override is a present zero, not an absent value, so the comparison is with an optional
    // holding 0.
    EXPECT_EQ(p.capMs, 0);
    EXPECT_EQ(p.bonusOverrideMs, std::optional<std::int64_t>(0));
}

// The send's own failure is the refusal: it reaches the flow as it is.
TEST_F(PlatformRoad, AReplacedCodeReachesTheFlowUnchanged) {
    const SessionParameters p = consented();
    const auto clip = record(platform->bindCapture(p.scope()), 1000, 1000);
    server_->addFault(
        R"({"path":"/api/app/v1/upload-create","status":409,)"
        R"("body":{"success":false,"code":"code_replaced","message":"a new code was issued"}})");
    try {
        platform->deliver(p.scope(), false);
        ADD_FAILURE() << "delivered with a replaced code";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.is<PlatformError::CodeReplaced>()) << error;
    }
    // The client keeps the refusal after deliver has thrown, so code that did not catch the
    // exception can still ask for it.
    ASSERT_TRUE(platform->feedbackRefusal().has_value());
    EXPECT_TRUE(platform->feedbackRefusal()->is<PlatformError::CodeReplaced>());
    EXPECT_TRUE(fs::exists(clip.recordingURL));  // nothing was sent, nothing is removed
}

TEST_F(PlatformRoad, FactsSummariseTheHeldView) {
    struct Row {
        std::string patch;
        std::function<void(const DeliveryFacts&)> check;
    };
    // Each row checks the summary made from one patched view. With a minimum of 0, accepted time
    // of 0 does not reach it but 1 ms does, so a zero minimum still asks for some play. That
    // differs from deliveryPending, which stayed false for a minimum of 0.
    const std::vector<Row> rows{
        {R"({"notes":null})", [](const DeliveryFacts& f) { EXPECT_TRUE(f.needsNotes); }},
        {R"({"notes":{"answered":true}})",
         [](const DeliveryFacts& f) { EXPECT_FALSE(f.needsNotes); }},
        {R"({"kind":"onboarding","notes":null,"onboarding":{"required":true,"completed":false,"status":"submitted"}})",
         [](const DeliveryFacts& f) {
             // Onboarding owes no notes even though they are null. Its own status decides instead:
             // submitted and not yet completed means in review, and that already counts as
             // submitted.
             EXPECT_TRUE(f.isOnboarding);
             EXPECT_FALSE(f.needsNotes);
             EXPECT_TRUE(f.onboardingInReview);
             EXPECT_TRUE(f.submitted);
         }},
        {R"({"kind":"onboarding","onboarding":{"required":false,"completed":false,"status":"not_required"}})",
         [](const DeliveryFacts& f) {
             EXPECT_TRUE(f.submitted);
             EXPECT_FALSE(f.onboardingInReview);
         }},
        {R"({"minimumActiveSeconds":0,"acceptedActiveMs":0})",
         [](const DeliveryFacts& f) { EXPECT_FALSE(f.minimumReached); }},
        {R"({"minimumActiveSeconds":0,"acceptedActiveMs":1})",
         [](const DeliveryFacts& f) { EXPECT_TRUE(f.minimumReached); }},
        {R"({"receipt":{"receiptId":"","acceptedActiveMs":4242,"submittedAtUnixMs":1}})",
         [](const DeliveryFacts& f) {
             // A receipt outweighs the other fields: its empty identifier is dropped, but it still
             // means submitted and minimum reached, and its 4242 ms are reported although the
             // scenario asks for 60'000.
             EXPECT_EQ(f.receiptId, std::nullopt);
             EXPECT_TRUE(f.submitted);
             EXPECT_TRUE(f.minimumReached);
             EXPECT_EQ(f.acceptedActiveMs, 4242);
         }},
    };
    for (const Row& row : rows) {
        SetUp();
        consented();
        patchView(row.patch);
        // facts reads the view the session holds, so the patched one has to be fetched first. The
        // last check below shows the other side: with no fetch there is nothing to summarise.
        platform->session().refresh();
        const auto facts = platform->facts(0, std::nullopt);
        ASSERT_TRUE(facts.has_value()) << row.patch;
        SCOPED_TRACE(row.patch);
        row.check(*facts);
    }
    SetUp();
    EXPECT_EQ(platform->facts(0, std::nullopt), std::nullopt);  // no view held yet
}

TEST_F(PlatformRoad, ThePrivateGameOfferIsReadAndCheckedBeforeItIsGranted) {
    HttpRequest publish;
    publish.method = "POST";
    publish.url = server_->baseURL() + "/_control/games?executable=Game.app&unpackedBytes=4096";
    publish.headers = {{"Content-Type", "application/octet-stream"}};
    publish.body = std::string(2048, 'z');
    const HttpResponse published = HttpSession::make()->perform(publish);
    ASSERT_EQ(published.status, 200) << published.body;
    const std::string sha256 = *JSONValue::parse(published.body)["sha256"]->stringValue();
    HttpRequest grant;
    grant.method = "GET";
    grant.url = server_->baseURL() + "/api/app/v1/test/game-grant";
    // The platform describes the published game itself. Encoded back to text, the delivery can be
    // spliced into the patch below unchanged, so its digest must equal the one the publish reply
    // gave.
    const JSONValue reply = JSONValue::parse(HttpSession::make()->perform(grant).body);
    const std::string delivery = (*reply["delivery"]).encoded();

    consented();
    patchView(R"({"install":)" + delivery + "}");
    const auto granted = platform->currentGrant();
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(granted->package.sha256, sha256);
    EXPECT_EQ(granted->participationId, "p-road");
    EXPECT_EQ(granted->recordingContextId, std::optional<std::string>("ctx-road-1"));
    const SessionParameters offered = platform->refresh();
    ASSERT_TRUE(offered.delivery.has_value());
    EXPECT_EQ(offered.delivery->sha256, sha256);
    EXPECT_EQ(offered.delivery->appName, "Game.app");

    // A description that fails the parser: no offer in the mapping, the
    // parser's own error from the grant.
    patchView(R"({"install":{"sha256":"not-a-digest"}})");
    EXPECT_FALSE(platform->refresh().delivery.has_value());
    try {
        platform->currentGrant();
        ADD_FAILURE() << "granted a damaged description";
    } catch (const GameError& error) {
        EXPECT_EQ(error.code, GameErrorCode::invalidPackage);
    }
    // Another kind of install: nothing to grant.
    patchView(R"({"install":{"kind":"testflight"}})");
    EXPECT_EQ(platform->currentGrant(), std::nullopt);
    EXPECT_FALSE(platform->refresh().delivery.has_value());
}

TEST_F(PlatformRoad, AGuideOutsideTheDownloadPolicyIsDropped) {
    // Apart from the address the guide is well formed, so that the address can decide: the digest
    // has the 64 hex digits of a SHA-256, and the expiry lies at the start of the year 2100.
    const std::string guide =
        R"({"kind":"onboarding","maxRecordingSeconds":120,"onboarding":{"required":true,)"
        R"("completed":false,"status":"pending","guide":{"downloadUrl":")" +
        server_->baseURL() + R"(/guide.mp4","sha256":")" + std::string(64, 'a') +
        R"(","bytes":1000,"downloadExpiresAtUnixMs":4102444800000,"durationSeconds":30,)"
        R"("language":"en"}}})";
    consented();
    patchView(guide);
    // The DEV build fetches from the loopback platform's own origin.
    const SessionParameters dev = platform->refresh();
    ASSERT_TRUE(dev.guide.has_value());
    EXPECT_EQ(dev.guideIgnoredReason, std::nullopt);

    // A release build never fetches over plain HTTP: the guide goes, the rest stays.
    const MacPlatformConfiguration local(MacEndpoint{MacEndpoint::Local{server_->port()}},
                                         installId, "1.2.1", 12, "en", server_->port(), false,
                                         std::nullopt);
    platform = MacVarirodePlatform::make(local, clips, std::string(BuildMetadata::releaseBundleId));
    ASSERT_NE(platform, nullptr);
    platform->redeem("K7M2QX");  // the platform keeps the consent given above
    const SessionParameters release = platform->refresh();
    EXPECT_FALSE(release.guide.has_value());
    EXPECT_EQ(release.guideIgnoredReason,
              std::optional<std::string>("the address fails the configured download policy"));
    // The expectation is the DEV result with just the two guide fields changed. Comparing the
    // whole object catches a dropped guide that takes some other parameter with it.
    SessionParameters expected = dev;
    expected.guide.reset();
    expected.guideIgnoredReason = release.guideIgnoredReason;
    EXPECT_EQ(release, expected);
}

TEST_F(PlatformRoad, ASteamInstallIsConfirmedOnlyForTheOfferOnScreen) {
    const auto steamInstall = [](const std::string& appId) {
        return R"({"install":{"kind":"steam","steamAppId":")" + appId +
               R"(","steps":["https://store.steampowered.com/app/)" + appId +
               R"(/","Install and start the game"]}})";
    };
    consented();
    patchView(steamInstall("123456"));
    const SessionParameters offered = platform->refresh();
    ASSERT_TRUE(offered.steam.has_value());
    EXPECT_FALSE(offered.isInstalled);

    // The client gets back the offer the screen showed together with its scope, and checks them
    // against the platform before it reports the install. The request count tells a report that
    // was sent from one that was found unnecessary.
    platform->confirmSteamInstall(*offered.steam, offered.scope());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/installed").size(), 1u);
    EXPECT_TRUE(platform->refresh().isInstalled);
    // Already installed: nothing more to confirm.
    platform->confirmSteamInstall(*offered.steam, offered.scope());
    EXPECT_EQ(server_->requestsTo("/api/app/v1/installed").size(), 1u);

    // The offer changed between the screen and the refresh.
    patchView(steamInstall("654321"));
    try {
        platform->confirmSteamInstall(*offered.steam, offered.scope());
        ADD_FAILURE() << "confirmed an offer that is gone";
    } catch (const GameFailureError& error) {
        EXPECT_EQ(error.failure.kind, GameFailure::Kind::scopeChanged);
    }
    try {
        platform->confirmSteamInstall(*offered.steam, GameScope{"p-road", "ctx-other"});
        ADD_FAILURE() << "confirmed for another context";
    } catch (const GameFailureError& error) {
        EXPECT_EQ(error.failure.kind, GameFailure::Kind::scopeChanged);
    }
}

// The session moved to another recording context while the submit was in
// flight: the receipt is not for the held scope, so no media is removed.
TEST_F(PlatformRoad, AReceiptForAnotherContextRemovesNoMedia) {
    const SessionParameters p = consented();
    // 70'000 ms pass the 60 s minimum with one recording, so the delivery gets as far as the
    // submit.
    const auto clip = record(platform->bindCapture(p.scope()), 1000, 70'000);
    // The hold keeps the submit unanswered, which opens a window to move the session. deliver
    // blocks meanwhile, so it runs on a thread of its own.
    const std::int64_t held = server_->hold("/api/app/v1/submit");
    std::thread sender([&] {
        try {
            platform->deliver(p.scope(), false);
        } catch (const std::exception&) {
            // Whatever the session makes of the moved context, media stays.
        }
    });
    const bool reached = server_->waitUntilHeld(held);
    if (reached) patchView(R"({"recordingContextId":"ctx-road-2"})");
    // Release and join have to come before the ASSERT: leaving the function with a joinable thread
    // would end the program through std::terminate, and the join would wait on a submit that is
    // still held.
    server_->release(held);
    sender.join();
    ASSERT_TRUE(reached) << "the submit never reached the platform";
    EXPECT_EQ(server_->requestsTo("/api/app/v1/submit").size(), 1u);
    EXPECT_TRUE(fs::exists(clip.recordingURL));
    const auto record =
        MacDeliveryRecord::decode(test::Sandbox::read(clip.directory / "delivery.json"));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->uploaded);
    EXPECT_FALSE(record->cleanupRequested);
}

TEST_F(PlatformRoad, ConstructionFollowsTheClipsAndTheBuild) {
    EXPECT_TRUE(platform->recordingPathIsWired());
    EXPECT_TRUE(platform->downloadPolicy().restrictFixtureOrigin);
    EXPECT_TRUE(platform->downloadPolicy().allowsLocalDevStack);
    EXPECT_FALSE(platform->verifiesGameObjectKey());  // only on the production endpoint

    const MacPlatformConfiguration local(MacEndpoint{MacEndpoint::Local{server_->port()}},
                                         installId, "1.2.1", 12, "en", server_->port(), true,
                                         std::nullopt);
    // Without real clips there is no recording path. The other way to the same answer is the false
    // passed as fifth argument below, which switches the path off even with real clips.
    const auto noClips = MacVarirodePlatform::make(
        local, std::make_shared<MacVarirodePlatform::NoClips>(), devBundle);
    ASSERT_NE(noClips, nullptr);
    EXPECT_FALSE(noClips->recordingPathIsWired());
    EXPECT_FALSE(noClips->downloadPolicy().restrictFixtureOrigin);
    EXPECT_EQ(noClips->devTestOptions(), (DevDeliveryOptions{true, server_->port()}));
    EXPECT_FALSE(
        MacVarirodePlatform::make(local, clips, devBundle, nullptr, false)->recordingPathIsWired());

    // The release executable never opens the DEV paths, whatever it is handed.
    const auto release =
        MacVarirodePlatform::make(local, clips, std::string(BuildMetadata::releaseBundleId));
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->devTestOptions(), std::nullopt);
    EXPECT_FALSE(release->downloadPolicy().allowsLocalDevStack);
    EXPECT_EQ(release->downloadPolicy().fixturePort, std::nullopt);

    // make answers nullptr for these two endpoints, so callers have to check the result before
    // use.
    for (const MacEndpoint& endpoint :
         {MacEndpoint{MacEndpoint::StandIn{}}, MacEndpoint{MacEndpoint::None{}}}) {
        const MacPlatformConfiguration none(endpoint, installId, "1.2.1", 12, "en", std::nullopt,
                                            false, std::nullopt);
        EXPECT_EQ(MacVarirodePlatform::make(none, clips, devBundle), nullptr);
    }
    const MacPlatformConfiguration production(MacEndpoint{MacEndpoint::Production{}}, installId,
                                              "1.2.1", 12, "en", std::nullopt, false, std::nullopt);
    const auto productionClient =
        MacVarirodePlatform::make(production, clips, std::string(BuildMetadata::releaseBundleId));
    ASSERT_NE(productionClient, nullptr);
    EXPECT_TRUE(productionClient->verifiesGameObjectKey());
}

}  // namespace
}  // namespace tolvane
