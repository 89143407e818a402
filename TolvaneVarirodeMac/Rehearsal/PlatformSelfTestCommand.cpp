/*
 * Answers the command line of the headless self-test: the arguments are parsed, and the outcome is
 * nothing, a refusal line or a run whose report becomes output and exit status. The run builds its
 * parts in order of need, with the synthetic upload first because the configuration and the clip
 * store draw on it, then the platform client, then the game delivery. Given a signal source, the
 * run moves to a worker thread while the caller waits for a signal or the end; otherwise it stays
 * on the caller's thread.
 */
#include "TolvaneVarirodeMac/Rehearsal/PlatformSelfTestCommand.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Paths/SystemVersion.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTest.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticUpload.hpp"

namespace tolvane {

namespace {

// Stands in for a real report when no client could be built: one failed "redeem" step, so the
// caller still prints a report and exits with 1.
PlatformSelfTestReport noPlatform() {
    return PlatformSelfTestReport{false, {{"redeem", false, 0, "no_platform", {}}}};
}

// Swallows the failure so that a cleanup problem cannot replace the report of the run. A null
// upload means there is nothing to remove.
void removeQuietly(const std::unique_ptr<SyntheticUpload>& synthetic) {
    if (!synthetic) return;
    try {
        synthetic->cleanUp();
    } catch (const std::exception&) {
        // A folder that is already gone, or cannot be removed, ends nothing.
    }
}

}  // namespace

std::string PlatformSelfTestCommand::refusalLine(const PlatformSelfTestOptions::Refusal& refusal) {
    // The raw values are snake_case ASCII: nothing in them needs escaping.
    return "{\"error\":\"" + std::string(refusal.rawValue()) + "\",\"ok\":false}";
}

void PlatformSelfTestCommand::emit(const std::string& json,
                                   const std::optional<std::string>& output, std::ostream& out) {
    if (!output) {
        out << json << '\n';
        out.flush();
        return;
    }
    try {
        // The path is made absolute against the working directory at the time of writing, after
        // the run. The line feed matches what the stream would get.
        AtomicFile::write(std::filesystem::absolute(*output), json + "\n");
    } catch (const std::exception&) {
        // Ignored: the exit status still follows the report.
    }
}

PlatformSelfTestReport PlatformSelfTestCommand::run(const PlatformSelfTestOptions& options,
                                                    std::string_view bundleId,
                                                    std::stop_token stop) {
    // Stays null unless an upload was asked for. The feedback directory, the clip store, the
    // self-test's last argument and the cleanup all depend on that.
    std::unique_ptr<SyntheticUpload> synthetic;
    if (options.uploadSynthetic) {
        synthetic =
            std::make_unique<SyntheticUpload>(std::filesystem::absolute(*options.uploadSynthetic),
                                              options.delivery.testMode, bundleId);
    }
    // A fresh install identifier for this run only, stored nowhere.
    const std::string installId = UUID::random().string();
    const MacPlatformConfiguration configuration(
        options.endpoint(), installId, std::string(BuildMetadata::version),
        SystemVersion::majorVersion(), options.language, options.delivery.storagePort,
        options.delivery.testMode,
        synthetic ? std::optional<std::filesystem::path>(synthetic->feedbackDirectory())
                  : std::nullopt);
    // The client gets a store in both cases; without an upload it is the NoClips one rather than a
    // null pointer.
    std::shared_ptr<RecorderClipStore> clips;
    if (synthetic) {
        clips = synthetic->clips();
    } else {
        clips = std::make_shared<MacVarirodePlatform::NoClips>();
    }

    std::shared_ptr<MacVarirodePlatform> platform;
    try {
        platform =
            MacVarirodePlatform::make(configuration, clips, std::string(bundleId), nullptr, true);
    } catch (const std::exception&) {
        platform = nullptr;
    }
    // A null result and an exception from make() end the same way. The upload's folder already
    // exists by now, so it is removed on this path too.
    if (!platform) {
        removeQuietly(synthetic);
        return noPlatform();
    }

    // The report is declared outside the block because it must outlive the delivery. The block
    // drops the delivery and the local holds on the installer and store before the upload's folder
    // is removed.
    PlatformSelfTestReport report;
    {
        auto store = std::make_shared<GameStore>(std::nullopt, std::string(bundleId));
        auto installer = std::make_shared<MacGameInstaller>(
            std::string(bundleId), store, std::make_shared<LaunchServicesLauncher>());
        GameDelivery delivery(installer, platform);
        PlatformSelfTest::Options run;
        run.code = options.code;
        run.launch = options.launch;
        run.skipInstall = options.skipInstall;
        run.answerNotes = options.notes;
        run.answerQuestionnaire = options.questionnaire;
        // A default token can never be stopped, so a run without a signal source goes through to
        // its end.
        run.stop = stop;
        report = PlatformSelfTest::run(run, *platform, delivery, synthetic.get());
    }
    removeQuietly(synthetic);
    return report;
}

std::optional<int> PlatformSelfTestCommand::execute(
    const std::vector<std::string>& argv, std::string_view bundleId,
    const PlatformSelfTestOptions::ReadCode& readCode, std::ostream& out,
    hostkit::TerminationSignals* signals) {
    // The result has three forms: empty, a refusal or options. The options are used by reference
    // below, so `parsed` has to live until the worker has been joined.
    const auto parsed = PlatformSelfTestOptions::parse(argv, std::string(bundleId), readCode);
    if (!parsed) return std::nullopt;
    if (const auto* refusal = std::get_if<PlatformSelfTestOptions::Refusal>(&*parsed)) {
        out << refusalLine(*refusal) << '\n';
        out.flush();
        return 2;
    }
    const auto& options = std::get<PlatformSelfTestOptions>(*parsed);
    PlatformSelfTestReport report;
    if (signals == nullptr) {
        report = run(options, bundleId);
    } else {
        // The run goes on a worker; this thread reads the signals meanwhile, so a SIGTERM
        // cancels the call in progress instead of waiting behind it.
        hostkit::Wakeup finished;
        std::stop_source stop;
        // The worker is declared after `finished` and `stop`, so it is destroyed, and thereby
        // joined, before the objects it refers to, even when the wait below throws.
        std::jthread worker([&] {
            report = run(options, bundleId, stop.get_token());
            finished.set();
        });
        // The wait ends on a signal or when the worker sets `finished`; a true result is taken as
        // a signal. The request only asks the run to stop, so the worker still completes its
        // report and cleanup.
        if (signals->wait(finished)) stop.request_stop();
        // `report` is written by the worker without a lock. The join orders that write before the
        // reads below.
        worker.join();
    }
    emit(report.json(), options.output, out);
    return report.ok ? 0 : 1;
}

// Ties execute() to the process's standard input and output; execute() itself takes both as
// arguments, so it can be driven with others.
std::optional<int> PlatformSelfTestCommand::runIfRequested(const std::vector<std::string>& argv,
                                                           std::string_view bundleId,
                                                           hostkit::TerminationSignals* signals) {
    const auto status = execute(argv, bundleId, PlatformSelfTestOptions::readLineFromStandardInput,
                                std::cout, signals);
    std::cout.flush();
    return status;
}

}  // namespace tolvane
