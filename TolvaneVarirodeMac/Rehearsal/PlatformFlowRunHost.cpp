/*
 * Connects the rehearsal run to the desktop it drives: the Qt main loop, the flow window, the
 * workspace, the audio output and a child process for the probe tool. The static entry builds one
 * run over the model, and the delegating constructor fills its seams with a host and two thin
 * adapters around the model's own platform client and game delivery. The host's stop flag links
 * its calls: a pause cut short sets it, and from then on further pauses return at once.
 */
#include "TolvaneVarirodeMac/Rehearsal/PlatformFlowRunHost.hpp"

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <system_error>

#include "HostKit/Session/ChildOutput.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/ConsoleSession.hpp"
#include "TolvaneVarirodeMac/Rehearsal/SystemAudio.hpp"
#include "TolvaneVarirodeMac/Rehearsal/WindowSnapshot.hpp"
#include "TolvaneVarirodeMac/Shell/CompositionRoot.hpp"

namespace tolvane {

namespace {

// Gives output only from a tool that finished in time with exit status 0, so partial text from a
// stopped or failed tool does not reach the reader.
std::optional<std::string> toolOutput(const std::string& executable,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit) {
    const auto result = hostkit::ChildOutput::run(executable, arguments, limit);
    if (!result.finished || result.exitStatus != 0) return std::nullopt;
    return result.output;
}

// Shares ownership of the platform client, so the client stays alive as long as the run holds this
// adapter. The methods use the pointer unchecked: platformOf() builds the adapter only around a
// client that exists.
class ModelPlatform final : public PlatformFlowRun::Platform {
public:
    explicit ModelPlatform(std::shared_ptr<MacVarirodePlatform> platform)
        : platform_(std::move(platform)) {}
    // The returned value is dropped because the run reads the outcome through view() afterwards.
    // An exception passes through, which is how the interface reports a failed read.
    void refresh() override { (void)platform_->refresh(); }
    std::optional<EnrollmentView> view() override { return platform_->session().state().view; }
    std::optional<DeliveryFacts> facts() override {
        return platform_->facts(std::int64_t{0}, std::nullopt);
    }

private:
    std::shared_ptr<MacVarirodePlatform> platform_;
};

class ModelGames final : public PlatformFlowRun::Games {
public:
    explicit ModelGames(std::shared_ptr<GameDelivery> delivery) : delivery_(std::move(delivery)) {}
    bool hasCopy() override { return delivery_->hasCopy(); }
    std::optional<PlatformFlowRun::RunningCopy> runningCopy() override {
        // Copies the two fields into the run's own type, so the run does not depend on the
        // delivery's description of a game.
        const auto running = delivery_->runningGame();
        if (!running) return std::nullopt;
        return PlatformFlowRun::RunningCopy{running->pid, running->bundleId};
    }

private:
    std::shared_ptr<GameDelivery> delivery_;
};

}  // namespace

std::shared_ptr<PlatformFlowRun::Platform> PlatformFlowRun::platformOf(FlowModel& model) {
    // A model without a real client gives a null seam instead of an adapter around nothing;
    // gamesOf() does the same for the delivery.
    auto real = model.realPlatform();
    if (!real) return nullptr;
    return std::make_shared<ModelPlatform>(std::move(real));
}

std::shared_ptr<PlatformFlowRun::Games> PlatformFlowRun::gamesOf(FlowModel& model) {
    if (!model.delivery()) return nullptr;
    return std::make_shared<ModelGames>(model.delivery());
}

PlatformFlowRun::PlatformFlowRun(PlatformFlowSelfTestOptions options, FlowModel& model)
    : PlatformFlowRun(std::move(options), model,
                      Seams{std::make_shared<QtPlatformFlowHost>(BuildMetadata::linked().bundleId,
                                                                 model.workspace()),
                            platformOf(model), gamesOf(model)}) {}

// Runs to the end on the calling thread and then calls `done` directly, so the callback comes
// before this method returns.
void PlatformFlowRun::run(const PlatformFlowSelfTestOptions& options, FlowModel& model,
                          const std::function<void(PlatformFlowReport)>& done) {
    PlatformFlowReport report;
    {
        // The inner block destroys the run, and releases its seams, before `done` is called. Only
        // the report outlives it.
        PlatformFlowRun run(options, model);
        report = run.execute();
    }
    done(std::move(report));
}

// The workspace is held as a plain pointer and not owned, so it must stay valid while the host is
// in use.
QtPlatformFlowHost::QtPlatformFlowHost(std::optional<std::string> bundleId, AppWorkspace* workspace)
    : bundleId_(std::move(bundleId)), workspace_(workspace) {}

double QtPlatformFlowHost::now() {
    using namespace std::chrono;
    // Fractions are kept: 1500 ms after the epoch gives 1.5.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void QtPlatformFlowHost::pause(std::chrono::milliseconds duration) {
    // A nested loop: the flow model's queue, its timers and the screens keep running meanwhile.
    // A quit of the application ends every loop of the thread at once, this one before its
    // time: from then on the run waits no more.
    if (stopRequested_) return;
    QEventLoop loop;
    bool elapsed = false;
    // The loop is the timer's context object, so the callback, which refers to local variables,
    // cannot fire once this call has returned.
    QTimer::singleShot(duration, &loop, [&] {
        elapsed = true;
        loop.quit();
    });
    loop.exec();
    // The loop ends either through the timer or from outside, and `elapsed` tells which. A 250 ms
    // pause ended after 100 ms leaves it false, so the stop is recorded; nothing resets the flag
    // later.
    if (!elapsed) stopRequested_ = true;
}

std::string QtPlatformFlowHost::preferredLocalisation() {
    // The bundle's localisations matched against the user's language, else its own (English).
    const auto language = CompositionRoot::preferredLanguage();
    // The comparison is exact, so a language the list does not spell the same way falls through to
    // the first entry. The list must not be empty.
    for (const auto available : BuildMetadata::localizations) {
        if (language && *language == available) return std::string(available);
    }
    return std::string(BuildMetadata::localizations.front());
}

std::optional<PlatformFlowRun::AudioOutput> QtPlatformFlowHost::audioOutput() {
    // An override's answer is final, even when it is none; the system is not asked as well.
    if (readAudio) return readAudio();
    const auto state = SystemAudio::outputState();
    // One readable value is enough: an unknown volume with a known mute state is still passed on,
    // and only two unknowns give none.
    if (!state.volume && !state.muted) return std::nullopt;
    return PlatformFlowRun::AudioOutput{state.volume, state.muted};
}

bool QtPlatformFlowHost::consoleUnlocked() {
    return readConsole ? readConsole() : ConsoleSession::isUnlocked();
}

// The window is looked up again on each call, as it may close or be replaced while the main loop
// runs. Callers must expect null.
QWidget* QtPlatformFlowHost::flowWindow() {
    return window ? window() : WindowSnapshot::flowWindow();
}

std::optional<std::string> QtPlatformFlowHost::windowPng() {
    QWidget* widget = flowWindow();
    if (widget == nullptr) return std::nullopt;
    const auto bytes = WindowSnapshot::png(widget);
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    // The length is given explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    return std::string(bytes->constData(), static_cast<std::size_t>(bytes->size()));
}

std::optional<PlatformFlowRun::ContentSize> QtPlatformFlowHost::contentSize() {
    QWidget* widget = flowWindow();
    if (widget == nullptr) return std::nullopt;
    // Width and height are in Qt's device-independent pixels, the unit resize() takes, so a size
    // read here can be put back through setContentSize().
    return PlatformFlowRun::ContentSize{widget->width(), widget->height()};
}

void QtPlatformFlowHost::setContentSize(PlatformFlowRun::ContentSize size) {
    if (QWidget* widget = flowWindow()) widget->resize(size.width, size.height);
}

std::optional<std::int32_t> QtPlatformFlowHost::frontmostPid() {
    if (workspace_ == nullptr) return std::nullopt;
    const auto front = workspace_->frontmost();
    if (!front) return std::nullopt;
    return front->processID;
}

std::optional<PlatformFlowRun::App> QtPlatformFlowHost::application(std::int32_t pid) {
    const auto app = hostkit::runningApplication(pid);
    if (!app) return std::nullopt;
    // A missing bundle identifier becomes an empty string, while a process that has ended gives
    // none.
    return PlatformFlowRun::App{app->pid, app->bundleIdentifier.value_or(""), app->bundlePath};
}

void QtPlatformFlowHost::activate(const PlatformFlowRun::App& app) {
    if (workspace_ != nullptr) workspace_->activate(app.pid);
}

std::optional<std::string> QtPlatformFlowHost::runTool(const std::string& executable,
                                                       const std::vector<std::string>& arguments) {
    return toolOutput(executable, arguments, toolLimit);
}

std::string QtPlatformFlowHost::gamesFolder() {
    const std::filesystem::path games = MacPaths(bundleId_).games();
    std::error_code error;
    // canonical() resolves links but needs an existing path; on an error the unresolved path is
    // returned. A folder under /var, for example, comes back under /private/var.
    const auto real = std::filesystem::canonical(games, error);
    return (error ? games : real).string();
}

}  // namespace tolvane
