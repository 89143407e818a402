// The DEV options the application reads before it builds anything, which runner takes over,
// and how each runner's result ends the process: report file, standard-error lines, exit code.

#include "TolvaneVarirodeMac/Rehearsal/DevRunners.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ShellFakes.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/SelfTest/FlowSelfTestScenario.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane::shell_test {
namespace {

using namespace std::chrono_literals;
using Kind = DevRunners::Kind;

// Optional because `DevLaunch::parse` takes the bundle id as an optional. The tests hand the same
// arguments to both ids, so a difference in the result comes from the build kind alone.
const std::optional<std::string> dev{std::string(BuildMetadata::devBundleId)};
const std::optional<std::string> release{std::string(BuildMetadata::releaseBundleId)};

// Puts a program name in front, so callers list only the options; the vector is taken by value for
// that insertion. A non-null `codeReads` is raised by one each time the parser asks for the access
// code.
DevLaunch launched(std::vector<std::string> arguments, const std::optional<std::string>& bundle,
                   int* codeReads = nullptr) {
    arguments.insert(arguments.begin(), "app");
    auto parsed = DevLaunch::parse(arguments, bundle, [codeReads] {
        if (codeReads) ++*codeReads;
        return std::optional<std::string>("QZR418");
    });
    // An ASSERT cannot be used here, because it returns void and this function returns a value.
    // After a refusal the `std::get` below throws, so the test still stops instead of going on
    // with a made-up launch.
    EXPECT_TRUE(std::holds_alternative<DevLaunch>(parsed));
    return std::get<DevLaunch>(parsed);
}

TEST(DevLaunch, ARefusedRehearsalIsReportedBeforeAnythingElse) {
    int reads = 0;
    // In a DEV build the rehearsal option on its own is refused. The counting callback would hand
    // out a code, so a read that came too early would show up in `reads`.
    const auto parsed = DevLaunch::parse({"app", "--flow-selftest-platform"}, dev, [&] {
        ++reads;
        return std::optional<std::string>("QZR418");
    });
    ASSERT_TRUE(std::holds_alternative<DevLaunch::Refusal>(parsed));
    const auto& refusal = std::get<DevLaunch::Refusal>(parsed);
    // The expected line is built from the refusal's own raw value. That pins the wording around it
    // and the final newline, not which reason was picked.
    EXPECT_EQ(DevLaunch::refusalLine(refusal),
              "--flow-selftest-platform refused: " + std::string(refusal.rawValue()) + "\n");
    EXPECT_EQ(reads, 0);  // the code is never read for a refused run

    // A release build knows none of it: no refusal, no runner, no overrides.
    const DevLaunch r =
        launched({"--flow-selftest-platform", "--ui-preview", "/tmp/p", "--record-selftest",
                  "--output", "/tmp/m", "--report", "/tmp/r", "--dev-countdown-seconds", "9"},
                 release);
    EXPECT_FALSE(r.isDev);
    EXPECT_FALSE(r.uiPreviewDirectory || r.recordSelfTest || r.platformFlow || r.flowSelfTest);
    // Equal to a default-constructed value, so the countdown of 9 given above was dropped and not
    // merely left unapplied.
    EXPECT_EQ(r.overrides, DevOverrides());
    EXPECT_TRUE(r.updatesEnabled());
}

TEST(DevLaunch, TheFlowSelfTestFillsTheOverridesTheCommandLineLeftOpen) {
    // The expected values come from the scenario's own plan, so changing its numbers does not
    // break this test. The order under test is command line first, then scenario.
    const auto scenario = flow_selftest_scenario::plan(FlowSelfTestScenario::pausebudget).overrides;
    const std::vector<std::string> flow = {"--flow-selftest",     "--scenario", "pausebudget",
                                           "--output-dir",        "/tmp/run",   "--report",
                                           "/tmp/run/report.json"};
    {
        const DevLaunch l = launched(flow, dev);
        ASSERT_TRUE(l.flowSelfTest);
        EXPECT_EQ(l.overrides.requiredMs, scenario.requiredMs);
        EXPECT_EQ(l.overrides.bonusMs, scenario.bonusMs);
        EXPECT_EQ(l.overrides.pauseLimitMs, scenario.pauseLimitMs);
        EXPECT_EQ(l.overrides.countdownSeconds, scenario.countdownSeconds);
        // Derived from the output folder: `/tmp/run` plus `/sessions`.
        EXPECT_EQ(l.overrides.sessionsRoot, "/tmp/run/sessions");
        EXPECT_FALSE(l.updatesEnabled());
    }
    {
        auto given = flow;
        // Three fields are now given by hand. Each must beat the scenario, or the derived folder,
        // without disturbing the fields still open.
        given.insert(given.end(), {"--dev-countdown-seconds", "9", "--sessions-root", "/s",
                                   "--dev-required-seconds", "4"});
        const DevLaunch l = launched(given, dev);
        EXPECT_EQ(l.overrides.countdownSeconds, 9);
        EXPECT_EQ(l.overrides.sessionsRoot, "/s");
        // The option counts in seconds and the field in milliseconds, so 4 becomes 4,000. The
        // countdown above stays in seconds.
        EXPECT_EQ(l.overrides.requiredMs, 4'000);
        // Not given on the command line, so it still comes from the scenario: the filling works
        // field by field, not all or nothing.
        EXPECT_EQ(l.overrides.bonusMs, scenario.bonusMs);
    }
    {
        // Without the flow self-test the command line's overrides stand alone.
        const DevLaunch l = launched({"--dev-countdown-seconds", "2"}, dev);
        EXPECT_EQ(l.overrides.countdownSeconds, 2);
        EXPECT_FALSE(l.overrides.sessionsRoot);
        EXPECT_FALSE(l.overrides.requiredMs);
    }
}

// A runner is chosen only if its option was parsed and its entry is set. Among those that qualify,
// the rows expect the UI preview before the record self-test, and that before the flow self-test.
TEST(DevRunners, TheFirstInstalledRunnerThatAppliesWins) {
    const std::vector<std::string> record = {"--record-selftest", "--output", "/tmp/m.mp4",
                                             "--report", "/tmp/r.json"};
    const std::vector<std::string> flow = {"--flow-selftest", "--scenario", "basic",
                                           "--output-dir",    "/tmp/run",   "--report",
                                           "/tmp/f.json"};
    auto both = record;
    both.insert(both.begin(), {"--ui-preview", "/tmp/preview"});
    auto recordAndFlow = record;
    recordAndFlow.insert(recordAndFlow.end(), flow.begin(), flow.end());

    DevRunners all;
    // The bodies can stay empty and never call `done`, since this test only calls `choose` and
    // never `start`.
    all.uiPreview = [](const std::string&, FlowModel&,
                       DevRunners::Done<DevRunners::UIPreviewResult>) {};
    all.recordSelfTest = [](const SelfTestOptions&, DevRunners::Done<RecordingReport>) {};
    all.platformFlow = [](const PlatformFlowSelfTestOptions&, FlowModel&,
                          DevRunners::Done<PlatformFlowReport>) {};
    all.flowSelfTest = [](const FlowSelfTestOptions&, FlowModel&,
                          DevRunners::Done<FlowSelfTestReport>) {};
    DevRunners noPreview = all;
    const DevRunners none;
    // An empty `std::function` is what "not installed" means. The copy was taken first, so `all`
    // keeps its preview runner.
    noPreview.uiPreview = nullptr;

    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        // Points at one of the three sets above, which outlive the table.
        const DevRunners* runners;
        std::optional<Kind> chosen;
        // Depends on the launch and not on the installed runners: the flow self-test turns updates
        // off even in the row where nothing is installed to run it.
        bool updatesEnabled;
    };
    const std::vector<Row> rows = {
        {"nothing asked", {}, &all, std::nullopt, true},
        {"UI preview alone keeps the updates",
         {"--ui-preview", "/tmp/p"},
         &all,
         Kind::uiPreview,
         true},
        {"UI preview before the record self-test", both, &all, Kind::uiPreview, false},
        {"an entry not installed is skipped", both, &noPreview, Kind::recordSelfTest, false},
        {"record before flow", recordAndFlow, &all, Kind::recordSelfTest, false},
        {"flow alone", flow, &all, Kind::flowSelfTest, false},
        {"none installed", flow, &none, std::nullopt, false},
        {"the preview without its folder", {"--ui-preview"}, &all, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const DevLaunch l = launched(row.arguments, dev);
        EXPECT_EQ(row.runners->choose(l), row.chosen);
        EXPECT_EQ(l.updatesEnabled(), row.updatesEnabled);
        EXPECT_FALSE(launched(row.arguments, release).isDev);
        // The same arguments under the release id choose nothing, whichever runners are installed.
        EXPECT_EQ(row.runners->choose(launched(row.arguments, release)), std::nullopt);
    }
}

// A flow model on a manual queue for the runners to drive, and what ending the process did.
struct Host {
    // Declared first so that it is destroyed last, after the model whose folders lie inside it.
    test::Sandbox sandbox;
    // Shared with the clock and the update parts, so time and posted work move only when a test
    // drives this queue. The constructor needs it set before its body runs.
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::unique_ptr<FlowModel> model;
    // Codes are collected instead of ending the process. Comparing the whole vector also catches a
    // second call, which a single stored value would hide.
    std::vector<int> exits;
    std::vector<int> quits;
    std::ostringstream errors;

    Host() {
        CompositionRoot::Host host;
        host.bundleId = dev;
        host.clock = std::make_shared<QueueClock>(queue);
        host.queue = queue;
        host.tasks = std::make_shared<ManualTaskRunner>();
        host.permissions = std::make_shared<ScriptedPermissions>();
        host.workspace = std::make_shared<FakeWorkspace>();
        host.effects = std::make_shared<UnwiredShellEffects>();
        // Captures its own share of the queue rather than `this`, so the callback does not depend
        // on the fixture's address.
        host.updateParts = [q = queue](const std::vector<std::string>& a, bool on) {
            return offlineUpdateParts(a, on, *dev, q);
        };
        host.applicationSupport = sandbox / "support";
        host.temporaryRoot = sandbox / "tmp";
        std::filesystem::create_directories(sandbox / "tmp");
        model = CompositionRoot::build(LaunchOptions(), DevOverrides(), {"app"}, host);
    }
    // The result holds raw pointers into this fixture and callbacks that capture `this`, so the
    // fixture must outlive the queued work. Unlike a real exit, `exit` returns here and the caller
    // carries on.
    DevRunners::Host runnerHost() {
        DevRunners::Host h;
        h.model = model.get();
        h.exit = [this](int code) { exits.push_back(code); };
        h.quit = [this](int code) { quits.push_back(code); };
        h.errors = &errors;
        return h;
    }
};

TEST(DevRunners, EachResultEndsTheProcessWithItsCode) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed" : "passed");
        {
            // The UI preview: the unsaved captures on one line, each failure on its own.
            Host h;
            DevRunners r;
            std::string folder;
            r.uiPreview = [&](const std::string& directory, FlowModel&,
                              DevRunners::Done<DevRunners::UIPreviewResult> done) {
                folder = directory;
                DevRunners::UIPreviewResult result;
                result.unsavedCaptures = {"window-a", "window-b"};
                // The unsaved captures are set in both passes and the failures only in one. The
                // passing run therefore shows that unsaved captures are reported yet still end
                // with code 0.
                if (failed) result.failures = {"consent: no button", "done: empty"};
                done(result);
            };
            const DevLaunch l = launched({"--ui-preview", (h.sandbox / "p").string()}, dev);
            // `start` names its choice at once, while the runner itself is only queued.
            EXPECT_EQ(r.start(l, h.runnerHost()), Kind::uiPreview);
            EXPECT_TRUE(h.exits.empty());  // it runs once the loop turns
            h.queue->runUntilIdle();
            EXPECT_EQ(folder, (h.sandbox / "p").string());
            EXPECT_EQ(h.exits, std::vector<int>{failed ? 1 : 0});
            // The order matters too: the captures joined by a comma come first, then the failures
            // in the order the runner listed them.
            EXPECT_EQ(h.errors.str(),
                      std::string("ui-preview: optional real-window captures not saved: "
                                  "window-a, window-b\n") +
                          (failed ? "ui-preview FAILED: consent: no button\n"
                                    "ui-preview FAILED: done: empty\n"
                                  : ""));
        }
        {
            // The record self-test writes its report; an unwritable path fails the run.
            for (const bool writable : {true, false}) {
                // A fresh fixture for each combination, so exit codes from one run cannot leak
                // into the next.
                Host h;
                DevRunners r;
                r.recordSelfTest = [&](const SelfTestOptions&,
                                       DevRunners::Done<RecordingReport> d) {
                    RecordingReport report;
                    report.targetApp = "Tolvane Test Game";
                    if (failed) report.errors = {"no frames"};
                    d(report);
                };
                // The folder `no` is never created, so the second path has no parent to write
                // into.
                const auto report = writable ? h.sandbox / "r.json" : h.sandbox / "no/r.json";
                const DevLaunch l =
                    launched({"--record-selftest", "--output", (h.sandbox / "m.mp4").string(),
                              "--report", report.string()},
                             dev);
                r.start(l, h.runnerHost());
                h.queue->runUntilIdle();
                // Reads as `(failed || !writable) ? 1 : 0`. A passing run whose report cannot be
                // written therefore ends with 1, and only a passing run with a written report
                // gives 0.
                EXPECT_EQ(h.exits, std::vector<int>{failed || !writable ? 1 : 0});
                EXPECT_EQ(std::filesystem::exists(report), writable);
                if (writable) {
                    // Decoding the file again proves that it is a complete report and not just
                    // present.
                    const auto back = RecordingReport::decode(
                        JSONValue::parse(test::Sandbox::read(h.sandbox / "r.json")));
                    ASSERT_TRUE(back);
                    EXPECT_EQ(back->targetApp, "Tolvane Test Game");
                }
            }
        }
        {
            Host h;
            DevRunners r;
            r.flowSelfTest = [&](const FlowSelfTestOptions& o, FlowModel&,
                                 DevRunners::Done<FlowSelfTestReport> d) {
                FlowSelfTestReport report;
                // Taken from the parsed options, so finding `hold` in the file shows that the
                // scenario went from the command line through the runner into the report.
                report.scenario = std::string(flow_selftest_scenario::rawValue(o.scenario));
                if (failed) report.errors = {"stage never reached"};
                d(report);
            };
            const DevLaunch l =
                launched({"--flow-selftest", "--scenario", "hold", "--output-dir",
                          h.sandbox.path().string(), "--report", (h.sandbox / "f.json").string()},
                         dev);
            r.start(l, h.runnerHost());
            h.queue->runUntilIdle();
            EXPECT_EQ(h.exits, std::vector<int>{failed ? 1 : 0});
            // The quotes are part of the search, so only a whole JSON string matches and not a
            // longer word containing it.
            EXPECT_NE(test::Sandbox::read(h.sandbox / "f.json").find("\"hold\""),
                      std::string::npos);
        }
    }
}

TEST(DevRunners, TheRehearsalQuitsThroughTheQuitPathWithItsVerdict) {
    for (const bool passed : {true, false}) {
        Host h;
        DevRunners r;
        r.platformFlow = [&](const PlatformFlowSelfTestOptions&, FlowModel&,
                             DevRunners::Done<PlatformFlowReport> d) {
            PlatformFlowReport report;
            report.passed = passed;
            // Set even when the run passes, so the exit code must follow `passed` and not the
            // presence of errors. The text carries the access code on purpose, to show that it is
            // removed before the report is written.
            report.errors = {"the code QZR418 was refused"};
            d(report);
        };
        DevLaunch l = launched({}, dev);
        // Filled in by hand because the bare option is refused in a DEV build, as the first test
        // shows.
        l.platformFlow = PlatformFlowSelfTestOptions{};
        l.platformFlow->code = "QZR418";
        l.platformFlow->reportPath = (h.sandbox / "p.json").string();
        r.start(l, h.runnerHost());
        h.queue->runUntilIdle();
        // The quit path ends the loop with the verdict; the access code stays out of the file.
        EXPECT_EQ(h.quits, std::vector<int>{passed ? 0 : 1});
        // The quit callback only records, so the process counts as still running and the fallback
        // exit is pending.
        EXPECT_TRUE(h.exits.empty());
        const std::string text = test::Sandbox::read(h.sandbox / "p.json");
        EXPECT_EQ(text.find("QZR418"), std::string::npos) << text;
        // A quit that never ends the loop: the verdict does, 30 s later.
        h.queue->advance(29'999ms);
        // One millisecond short of the limit: 29,999 ms must not fire it, and the next step
        // reaches 30,000 ms.
        EXPECT_TRUE(h.exits.empty());
        h.queue->advance(1ms);
        // The fallback uses the same code the quit path was given, so the verdict survives a quit
        // that stalls.
        EXPECT_EQ(h.exits, std::vector<int>{passed ? 0 : 1});
    }
}

}  // namespace
}  // namespace tolvane::shell_test
