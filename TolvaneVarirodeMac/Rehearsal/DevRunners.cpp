/*
 * Picks at most one DEV runner and carries it from the launch options to the exit code of the
 * process. start() posts the runner to the model's main queue; the runner reports through a
 * completion closure, which writes the report where there is one and then calls the host's exit or
 * quit. Options, runner entries and host are shared by those closures, so a runner may finish long
 * after start() has returned.
 */
#include "TolvaneVarirodeMac/Rehearsal/DevRunners.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <utility>

#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/FlowSelfTest.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SelfTest.hpp"

namespace tolvane {

namespace {

// A report nobody can read is no pass: whoever started the run would see success without proof.
bool wrote(const std::function<void()>& write) {
    try {
        write();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Each test needs both the option and an installed entry, so an option whose entry is empty falls
// through to the next runner instead of blocking it.
std::optional<DevRunners::Kind> DevRunners::choose(const DevLaunch& launch) const {
    if (launch.isDev && launch.uiPreviewDirectory && uiPreview) return Kind::uiPreview;
    if (launch.recordSelfTest && recordSelfTest) return Kind::recordSelfTest;
    if (launch.platformFlow && platformFlow) return Kind::platformFlow;
    if (launch.flowSelfTest && flowSelfTest) return Kind::flowSelfTest;
    return std::nullopt;
}

// Only failures decide the code. Two unsaved captures "a" and "b" without failures print one line
// ending in "a, b" and still return 0.
int DevRunners::finishUIPreview(const UIPreviewResult& result, std::ostream& errors) {
    if (!result.unsavedCaptures.empty()) {
        errors << "ui-preview: optional real-window captures not saved: ";
        for (std::size_t i = 0; i < result.unsavedCaptures.size(); ++i) {
            if (i > 0) errors << ", ";
            errors << result.unsavedCaptures[i];
        }
        errors << '\n';
    }
    for (const auto& failure : result.failures) errors << "ui-preview FAILED: " << failure << '\n';
    errors.flush();
    return result.failures.empty() ? 0 : 1;
}

std::optional<DevRunners::Kind> DevRunners::start(const DevLaunch& launch, Host host) const {
    const auto kind = choose(launch);
    // The returned kind tells the caller that a runner has been queued, not that it has finished.
    // An empty result means nothing was posted and the host's closures will not be called.
    if (!kind || host.model == nullptr) return std::nullopt;
    FlowModel& model = *host.model;
    // The runner starts once the loop runs, as one task on the main queue; the copies keep the
    // entry and its options alive however long the runner takes.
    auto runners = std::make_shared<DevRunners>(*this);
    auto options = std::make_shared<DevLaunch>(launch);
    // The host holds only a pointer to the model, so the model itself must live until the runner
    // has ended; sharing the host does not extend its life.
    auto h = std::make_shared<Host>(std::move(host));
    model.queue().post([kind, runners, options, h] {
        FlowModel& m = *h->model;
        switch (*kind) {
            case Kind::uiPreview:
                runners->uiPreview(*options->uiPreviewDirectory, m, [h](UIPreviewResult result) {
                    h->exit(finishUIPreview(result, h->errors ? *h->errors : std::cerr));
                });
                break;
            case Kind::recordSelfTest:
                runners->recordSelfTest(*options->recordSelfTest, [h, options](RecordingReport r) {
                    h->exit(SelfTest::finish(r, options->recordSelfTest->reportPath));
                });
                break;
            case Kind::platformFlow:
                runners->platformFlow(
                    *options->platformFlow, m, [h, options](PlatformFlowReport report) {
                        const auto& o = *options->platformFlow;
                        // The access code is handed to the writer because the report must be
                        // written without it. A write that throws becomes false here, so a passed
                        // run with an unwritable report ends with 1.
                        const bool written = wrote([&] { report.write(o.reportPath, o.code); });
                        const int status = report.passed && written ? 0 : 1;
                        // The quit releases the game and lets a recording finish; should it
                        // not end the loop in time, the verdict ends it.
                        h->model->queue().postAfter(platformFlowQuitLimit,
                                                    [h, status] { h->exit(status); });
                        // The timer is queued before the quit is asked for, so the limit already
                        // counts if the quit path stalls. Both carry the same status, and it does
                        // not matter which one ends the loop.
                        h->quit(status);
                    });
                break;
            case Kind::flowSelfTest:
                runners->flowSelfTest(
                    *options->flowSelfTest, m, [h, options](FlowSelfTestReport report) {
                        h->exit(FlowSelfTest::finish(report, options->flowSelfTest->reportPath));
                    });
                break;
        }
    });
    return kind;
}

}  // namespace tolvane
