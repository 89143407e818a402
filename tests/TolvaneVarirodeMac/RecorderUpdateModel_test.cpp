/*
 * Drives the update model through its public calls with a scripted catalog, installer, flow view
 * and main queue in place of the real ones. The fixture hands these to the model; a test then
 * calls refresh or require, which may start a check on another thread. The answer reaches the
 * model as a task on the manual main queue, so nothing changes until the test pumps that queue.
 * Results are read from the flow state, the stored requirement, the call counters of the fakes
 * and, for harness runs, a JSON file in the sandbox.
 */
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HostKit/Dispatch/ManualMainQueue.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Flow = RecorderUpdateFlow;

const std::string catalogURL = "http://127.0.0.1:8090/download/macos/latest.json";

// The flag has to match the bundle under test: tests with the release bundle use the production
// address and tests with the DEV bundle the loopback one. Size and digest are fillers, the digest
// having the 64 characters of a SHA-256 in hex.
RecorderRelease releaseFor(const std::string& version, bool production) {
    return {version,
            production ? "https://varirode.tolvane.com/download/macos/bin/r.zip"
                       : "http://127.0.0.1:8090/download/macos/bin/r.zip",
            100, std::string(64, 'a')};
}

// Encodes the same four fields that the model reads back, so a test can compare the offered
// release with the value it started from.
std::string catalogBody(const RecorderRelease& r) {
    return JSONValue(JSONValue::Object{{"version", r.version},
                                       {"url", r.url},
                                       {"bytes", r.bytes},
                                       {"sha256", r.sha256}})
        .encoded();
}

// Answers fetch N with `responses[N]`, or `response` past their end; while
// `held`, fetch N waits until N is at most `releasedThrough`.
struct FakeTransport final : UpdateCatalogTransport {
    // Guards the counter and the release mark, since fetches run on task threads while the test
    // reads and releases. It is mutable because fetchCatalog is const. The tests set the answers
    // and `held` before the first fetch, without the lock.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    UpdateCatalogResponse response{404, ""};
    std::vector<UpdateCatalogResponse> responses;
    bool held = false;
    int releasedThrough = -1;
    mutable int fetches = 0;
    UpdateCatalogResponse fetchCatalog(const UpdateSource&, std::stop_token) const override {
        std::unique_lock lock(mutex);
        // Taking the number under the lock gives concurrent fetches different indexes, so an
        // answer belongs to the order of arrival and not to the order of return.
        const auto index = static_cast<std::size_t>(fetches++);
        changed.notify_all();
        // Waiting gives up the mutex, so releaseThrough and a second fetch can get in meanwhile.
        // With releasedThrough at 0, fetch 0 returns and fetch 1 stays. The stop token is not
        // looked at, so a held fetch can still answer after its check was replaced.
        changed.wait(lock, [&] { return !held || static_cast<int>(index) <= releasedThrough; });
        return index < responses.size() ? responses[index] : response;
    }
    void releaseThrough(int index) {
        {
            std::lock_guard lock(mutex);
            releasedThrough = index;
        }
        changed.notify_all();
    }
    int fetchCount() const {
        std::lock_guard lock(mutex);
        return fetches;
    }
};

// Either throws the configured error or asks for the restart at once, so a run ends in a failure
// or goes straight on to the handoff. The counters are atomic because the model may call from a
// task thread while the test reads them.
struct FakeInstaller final : RecorderUpdateModel::Installer {
    bool acknowledges = false;
    std::optional<UpdateInstallError> fails;
    std::atomic<int> acknowledgements{0};
    std::atomic<int> installs{0};
    void install(const RecorderRelease&, const UpdateSource&,
                 const std::function<void()>& onRestart, std::stop_token) override {
        ++installs;
        if (fails) throw *fails;
        onRestart();
    }
    bool acknowledgeFirstLaunch() override {
        ++acknowledgements;
        return acknowledges;
    }
};

// Stands on the access code stage unless a test moves it, and its clock stays at 0 throughout
// these tests.
struct FakeFlow final : RecorderUpdateModel::FlowView {
    UpdateActivity activity{FlowStage::accessCode, false};
    std::int64_t nowMs = 0;
    UpdateActivity updateActivity() const override { return activity; }
    std::int64_t elapsedMs() const override { return nowMs; }
};

class Model : public ::testing::Test {
protected:
    // Declared first because the defaults below are built from a path inside it; members are
    // destroyed in reverse order, so the directory also outlives them.
    test::Sandbox sandbox;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(sandbox / "defaults");
    std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
    std::vector<std::string> installerArguments;
    std::optional<fs::path> installerRoot;
    int terminations = 0;

    // Builds a model on the fixture's current fakes. The factories read the members when they are
    // called, so a test that wants a fresh transport or installer must replace it before calling
    // this. Version 1.2.0 is the installed one that the requirements in these tests are measured
    // against.
    std::shared_ptr<RecorderUpdateModel> make(std::vector<std::string> arguments,
                                              std::string_view bundle, bool enabled = true,
                                              const std::string& version = "1.2.0") {
        RecorderUpdateModel::Parts parts;
        parts.arguments = std::move(arguments);
        parts.enabled = enabled;
        parts.bundleID = std::string(bundle);
        parts.installedVersion = version;
        parts.defaults = defaults;
        parts.mainQueue = queue;
        parts.makeInstaller = [this](const std::vector<std::string>& args,
                                     const std::optional<fs::path>& root) {
            // Recorded so that a test can compare what the installer was given with the model's
            // own relaunch arguments.
            installerArguments = args;
            installerRoot = root;
            return installer;
        };
        parts.makeTransport = [this] { return transport; };
        parts.terminate = [this] { ++terminations; };
        // A fixed number, so the pid in the harness result can be compared exactly.
        parts.processID = [] { return 4242; };
        return RecorderUpdateModel::make(std::move(parts));
    }

    // The first element is the program name, which the relaunch arguments leave out. With
    // `harness` the two self-test paths are added, both inside the sandbox.
    std::vector<std::string> devArguments(bool harness) const {
        std::vector<std::string> args = {"app", "--dev-update-catalog", catalogURL};
        if (harness) {
            args.insert(args.end(),
                        {"--update-selftest-root", (sandbox / "root").string(),
                         "--update-selftest-result", (sandbox / "result.json").string()});
        }
        return args;
    }

    // Pumps the main queue until `done` holds; the tasks run on their own
    // threads, so this waits for their posts with a generous limit.
    void pumpUntil(const std::function<bool()>& done) {
        // A fatal failure in a helper leaves the helper and not the test, so after a timeout the
        // caller still runs its next checks.
        ASSERT_TRUE(test::pumpUntil(*queue, done, std::chrono::seconds(20))) << "timed out";
    }

    JSONValue harnessResult() const {
        return JSONValue::parse(test::Sandbox::read(sandbox / "result.json"));
    }
};

TEST_F(Model, OptionsAndRelaunchArguments) {
    auto harness = make(devArguments(true), BuildMetadata::devBundleId);
    EXPECT_TRUE(harness->isHarness());
    EXPECT_EQ(
        harness->relaunchArguments(),
        (std::vector<std::string>{"--dev-update-catalog", catalogURL, "--update-selftest-root",
                                  (sandbox / "root").string(), "--update-selftest-result",
                                  (sandbox / "result.json").string()}));
    // The installer gets the same list, so the restarted application comes up with the same
    // catalog and harness paths.
    EXPECT_EQ(installerArguments, harness->relaunchArguments());
    EXPECT_EQ(installerRoot, sandbox / "root");

    // This address gives no source, and the relaunch list keeps the option but drops the refused
    // value.
    auto refused = make({"app", "--dev-update-catalog", "http://localhost:1/x.json"},
                        BuildMetadata::devBundleId);
    EXPECT_FALSE(refused->source());
    EXPECT_EQ(refused->relaunchArguments(), std::vector<std::string>{"--dev-update-catalog"});

    // With updates switched off, even complete harness arguments have no effect: no source, no
    // harness and nothing to pass on.
    auto disabled = make(devArguments(true), BuildMetadata::devBundleId, false);
    EXPECT_FALSE(disabled->source());
    EXPECT_FALSE(disabled->isHarness());
    EXPECT_TRUE(disabled->relaunchArguments().empty());
    EXPECT_FALSE(installerRoot);

    // The release bundle ignores the DEV options and takes the production catalog, so the relaunch
    // list stays empty as well.
    auto release = make(devArguments(true), BuildMetadata::releaseBundleId);
    EXPECT_EQ(release->source(), UpdateSource::production());
    EXPECT_TRUE(release->relaunchArguments().empty());
}

TEST_F(Model, WithoutACatalogNothingIsChecked) {
    defaults->set(RecorderUpdateModel::requirementKey, "not json");
    auto model = make({"app"}, BuildMetadata::devBundleId);
    model->refresh(flow);
    model->refresh(flow);
    EXPECT_EQ(installer->acknowledgements, 0);
    EXPECT_EQ(transport->fetchCount(), 0);
    // A demand closes access even though there is no catalog to check, so the state stays Idle
    // while blocksAccess is true.
    model->require("1.3.0", flow);
    EXPECT_TRUE(model->flow().blocksAccess());
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Idle{}});
    EXPECT_EQ(defaults->data(RecorderUpdateModel::requirementKey), "not json")
        << "a DEV build never touches the stored requirement";
}

TEST_F(Model, StoredRequirementAtStartUp) {
    const std::string key(RecorderUpdateModel::requirementKey);
    struct Row {
        const char* what;
        std::string stored;
        bool blocks;
        bool kept;
    };
    // Measured against the installed 1.2.0: a rejected 1.1.0 is already behind, so the entry is
    // erased; text that does not parse is erased too; a minimum of 1.3.0 is not met, so access is
    // blocked and the entry stays.
    const std::vector<Row> rows = {
        {"satisfied", R"({"rejectedVersion":"1.1.0"})", false, false},
        {"not a requirement", "[1,2", false, false},
        {"unsatisfied", R"({"rejectedVersion":"1.2.0","minimumVersion":"1.3.0"})", true, true},
    };
    for (const auto& row : rows) {
        defaults->set(key, row.stored);
        auto model = make({"app"}, BuildMetadata::releaseBundleId);
        EXPECT_EQ(model->flow().blocksAccess(), row.blocks) << row.what;
        EXPECT_EQ(defaults->data(key).has_value(), row.kept) << row.what;
    }
    // The unsatisfied one starts a check at the first refresh, on the
    // permissions stage too.
    flow->activity = {FlowStage::permissions, false};
    // Starts from what the last row left in the defaults, so the unsatisfied row has to stay last
    // in the table.
    auto model = make({"app"}, BuildMetadata::releaseBundleId);
    model->refresh(flow);
    EXPECT_EQ(installer->acknowledgements, 1);
    // The transport has no scripted answers here and gives its default 404, which ends the check
    // as unavailable.
    pumpUntil([&] { return !std::holds_alternative<Flow::Checking>(model->flow().state()); });
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Failed{Flow::Failure::unavailable}});
}

TEST_F(Model, RequireStoresTheDemandAndChecksAtOnce) {
    transport->response = {200, catalogBody(releaseFor("1.4.0", true))};
    auto model = make({"app"}, BuildMetadata::releaseBundleId);
    model->require("1.3.0", flow);
    // The stored pair is the installed version as the rejected one and the demanded version as the
    // minimum.
    EXPECT_EQ(UpdateRequirement::decode(*defaults->data(RecorderUpdateModel::requirementKey)),
              (UpdateRequirement{"1.2.0", "1.3.0"}));
    // Checking is visible right after require returns, before the queue has run anything.
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Checking{}});
    pumpUntil([&] { return !std::holds_alternative<Flow::Checking>(model->flow().state()); });
    // 1.4.0 is above the demanded 1.3.0, so it is offered.
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Available{releaseFor("1.4.0", true)}});

    // A refused check assigns nothing, so observers are not disturbed.
    const auto published = model->publishCount();
    flow->activity = {FlowStage::consent, false};
    model->refresh(flow);
    EXPECT_EQ(model->publishCount(), published);
}

TEST_F(Model, ALateAnswerAfterANewRequirementIsDropped) {
    // The first check's answer would satisfy the requirement; it must not
    // end the check that the requirement started, whose catalog is gone.
    transport->responses = {{200, catalogBody(releaseFor("1.6.0", true))}, {404, ""}};
    transport->held = true;
    auto model = make({"app"}, BuildMetadata::releaseBundleId);
    model->refresh(flow);
    // The first fetch must have taken index 0 before the requirement starts the second one.
    // Otherwise the second could arrive first and be given the 1.6.0 answer.
    pumpUntil([&] { return transport->fetchCount() == 1; });
    model->require("1.5.0", flow);
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Checking{}});
    pumpUntil([&] { return transport->fetchCount() == 2; });
    // The first answer comes back while the second check still waits.
    transport->releaseThrough(0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The state should stay Checking here, so there is no change to wait for. A task waiting on
    // the queue is the sign that the first answer has arrived; the limit turns a lost answer into
    // a failure instead of a hang.
    while (queue->pendingCount() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Hands the late 1.6.0 answer to the model. It would meet the demanded 1.5.0, so a state other
    // than Checking would mean that it had been accepted.
    queue->runUntilIdle();
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Checking{}}) << "the late answer is dropped";
    transport->releaseThrough(1);
    pumpUntil([&] { return !std::holds_alternative<Flow::Checking>(model->flow().state()); });
    // The second fetch got the 404, and that answer alone decides the outcome.
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Failed{Flow::Failure::unavailable}});
}

TEST_F(Model, HarnessInstallsWithoutAButtonAndReports) {
    transport->response = {200, catalogBody(releaseFor("1.3.0", false))};
    auto model = make(devArguments(true), BuildMetadata::devBundleId);
    model->refresh(flow);
    // One refresh is enough: the harness goes from the check to the install without a further
    // call, and the fake installer asks for the restart at once.
    pumpUntil([&] { return model->handoffComplete(); });
    EXPECT_EQ(installer->installs, 1);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(model->flow().state(), Flow::State{Flow::Restarting{}});
    EXPECT_FALSE(fs::exists(sandbox / "result.json")) << "the new instance reports";

    struct Row {
        const char* what;
        UpdateCatalogResponse response;
        std::optional<UpdateInstallError> failure;
        bool acknowledges;
        const char* status;
    };
    // A 503 ends as noUpdate, and the two installer errors give a status each. In the last row the
    // installer acknowledges a first launch, which reports launched although the catalog offers
    // 1.3.0.
    const std::vector<Row> rows = {
        {"unreachable catalog", {503, ""}, std::nullopt, false, "noUpdate"},
        {"install failed",
         {200, catalogBody(releaseFor("1.3.0", false))},
         UpdateInstallError(UpdateInstallError::Code::failed),
         false,
         "failed"},
        {"must move",
         {200, catalogBody(releaseFor("1.3.0", false))},
         UpdateInstallError(UpdateInstallError::Code::moveToApplications),
         false,
         "moveToApplications"},
        {"first launch of an update",
         {200, catalogBody(releaseFor("1.3.0", false))},
         std::nullopt,
         true,
         "launched"},
    };
    for (const auto& row : rows) {
        // Removes the previous row's file, so a run that writes nothing cannot pass on an old
        // result.
        fs::remove(sandbox / "result.json");
        transport = std::make_shared<FakeTransport>();
        transport->response = row.response;
        installer = std::make_shared<FakeInstaller>();
        installer->fails = row.failure;
        installer->acknowledges = row.acknowledges;
        auto run = make(devArguments(true), BuildMetadata::devBundleId);
        run->refresh(flow);
        pumpUntil([&] { return run->harnessFinished(); });
        const JSONValue result = harnessResult();
        EXPECT_EQ(JSONValue::optString(result["status"]), row.status) << row.what;
        // The version reported is the installed 1.2.0, not the 1.3.0 on offer.
        EXPECT_EQ(JSONValue::optString(result["version"]), "1.2.0") << row.what;
        EXPECT_EQ(result["pid"]->optInt64(), 4242) << row.what;
        EXPECT_FALSE(run->handoffComplete()) << row.what;
        // A finished harness must not start again. The count stays at the one fetch of the run, or
        // at 0 where the first launch was acknowledged and no catalog was read.
        run->refresh(flow);
        EXPECT_EQ(transport->fetchCount(), row.acknowledges ? 0 : 1)
            << row.what << ": no further checks";
    }
}

}  // namespace
}  // namespace tolvane
