/*
 * Connects the platform flow run to the flow model and to this desktop. Two small adapters hand
 * the run the model's platform and game delivery, and are left null when the model has none. The
 * host answers the rest through Qt widgets, the workspace and child processes. A missing tool,
 * window or process comes back as an empty result, which keeps "unknown" apart from a real
 * reading.
 */
#include "TolvaneVarirodeMac/PlatformFlowRunHost.hpp"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "HostKit/Session/ChildOutput.hpp"
#include "HostKit/Workspace/Processes.hpp"
#include "TolvaneMacCore/BuildMetadata.hpp"
#include "TolvaneMacCore/MacPaths.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/CompositionRoot.hpp"
#include "TolvaneVarirodeMac/FlowModel.hpp"

namespace tolvane {

namespace {

// Only a child that finished within the limit with status 0 counts; whatever a failed or stopped
// one printed is dropped, so callers do not parse partial output.
std::optional<std::string> toolOutput(const std::string& executable,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit) {
    const auto result = hostkit::ChildOutput::run(executable, arguments, limit);
    if (!result.finished || result.exitStatus != 0) return std::nullopt;
    return result.output;
}

// The first path that exists decides: if that pactl fails, the other is not tried.
std::optional<std::string> pactl(const std::vector<std::string>& arguments) {
    for (const char* path : {"/usr/bin/pactl", "/bin/pactl"}) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) continue;
        return toolOutput(path, arguments, std::chrono::seconds(5));
    }
    return std::nullopt;
}

// Shares ownership of the platform, so the run can go on using it after the model lets go.
class ModelPlatform final : public PlatformFlowRun::Platform {
public:
    explicit ModelPlatform(std::shared_ptr<MacVarirodePlatform> platform)
        : platform_(std::move(platform)) {}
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
        const auto running = delivery_->runningGame();
        if (!running) return std::nullopt;
        return PlatformFlowRun::RunningCopy{running->pid, running->bundleId};
    }

private:
    std::shared_ptr<GameDelivery> delivery_;
};

}  // namespace

std::shared_ptr<PlatformFlowRun::Platform> PlatformFlowRun::platformOf(FlowModel& model) {
    auto real = model.realPlatform();
    if (!real) return nullptr;
    return std::make_shared<ModelPlatform>(std::move(real));
}

// The model's delivery is tested here, before wrapping, because ModelGames uses its pointer
// without a check.
std::shared_ptr<PlatformFlowRun::Games> PlatformFlowRun::gamesOf(FlowModel& model) {
    if (!model.delivery()) return nullptr;
    return std::make_shared<ModelGames>(model.delivery());
}

// Builds the seams from the model and delegates to the constructor that takes them ready-made. The
// host keeps the workspace as a plain pointer, so the workspace must outlive it.
PlatformFlowRun::PlatformFlowRun(PlatformFlowSelfTestOptions options, FlowModel& model)
    : PlatformFlowRun(std::move(options), model,
                      Seams{std::make_shared<QtPlatformFlowHost>(BuildMetadata::linked().bundleId,
                                                                 model.workspace()),
                            platformOf(model), gamesOf(model)}) {}

QtPlatformFlowHost::QtPlatformFlowHost(std::optional<std::string> bundleId, AppWorkspace* workspace)
    : bundleId_(std::move(bundleId)), workspace_(workspace) {}

// Wall-clock seconds since the epoch with a fraction, so a change of the system clock shows in the
// difference of two readings.
double QtPlatformFlowHost::now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void QtPlatformFlowHost::pause(std::chrono::milliseconds duration) {
    // A nested loop: the flow model's queue, its timers and the screens keep running meanwhile.
    QEventLoop loop;
    // exec() returns once this timer fires or the application quits. Other handlers may have
    // changed the model or closed windows by then, so state read before a pause must be read
    // again.
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string QtPlatformFlowHost::preferredLocalisation() {
    // The bundle's localisations matched against the user's language, else its own (English).
    const auto language = CompositionRoot::preferredLanguage();
    // Only an exact match counts; an unknown language or no match falls through to the first
    // entry, so the list must not be empty.
    for (const auto available : BuildMetadata::localizations) {
        if (language && *language == available) return std::string(available);
    }
    return std::string(BuildMetadata::localizations.front());
}

std::optional<PlatformFlowRun::AudioOutput> QtPlatformFlowHost::audioOutput() {
    return readAudio ? readAudio() : pulseOutput();
}

bool QtPlatformFlowHost::consoleUnlocked() {
    return readConsole ? readConsole() : loginSessionUnlocked();
}

// Mute and volume are asked separately, and either alone is enough for an answer; the half that
// failed keeps its default.
std::optional<PlatformFlowRun::AudioOutput> QtPlatformFlowHost::pulseOutput() {
    const auto mute = pactl({"get-sink-mute", "@DEFAULT_SINK@"});
    const auto volume = pactl({"get-sink-volume", "@DEFAULT_SINK@"});
    if (!mute && !volume) return std::nullopt;
    PlatformFlowRun::AudioOutput out;
    if (mute) {
        if (mute->find("Mute: yes") != std::string::npos) out.muted = true;
        if (mute->find("Mute: no") != std::string::npos) out.muted = false;
    }
    if (volume) {
        // "Volume: front-left: 65536 / 100% / 0.00 dB, ...": the lowest channel percentage.
        std::optional<float> lowest;
        std::size_t at = 0;
        // Each percent sign is walked back over the digits before it and the smallest number wins:
        // "65536 / 100%" on the left and "32768 / 50%" on the right give 0.5. Nothing is clamped,
        // so 150% reads as 1.5.
        while ((at = volume->find('%', at)) != std::string::npos) {
            std::size_t begin = at;
            while (begin > 0 && std::isdigit(static_cast<unsigned char>((*volume)[begin - 1])))
                --begin;
            if (begin < at) {
                const float percent =
                    std::strtof(volume->substr(begin, at - begin).c_str(), nullptr);
                lowest = lowest ? std::min(*lowest, percent / 100.0F) : percent / 100.0F;
            }
            // Steps past this sign; without it find() would return the same position for ever.
            ++at;
        }
        // Stays empty when no percentage was found, which is not the same as a volume of 0.
        out.volume = lowest;
    }
    return out;
}

bool QtPlatformFlowHost::loginSessionUnlocked() {
    const char* session = std::getenv("XDG_SESSION_ID");
    if (session != nullptr && *session != '\0') {
        const auto text = toolOutput("/usr/bin/loginctl",
                                     {"show-session", session, "-p", "Active", "-p", "LockedHint"},
                                     std::chrono::seconds(5));
        // Both facts start unknown, and a property that loginctl does not print stays so. A failed
        // call passes false with two unknowns; the policy decides what that means.
        std::optional<bool> onConsole;
        std::optional<bool> locked;
        if (text) {
            if (text->find("Active=yes") != std::string::npos) onConsole = true;
            if (text->find("Active=no") != std::string::npos) onConsole = false;
            if (text->find("LockedHint=yes") != std::string::npos) locked = true;
            if (text->find("LockedHint=no") != std::string::npos) locked = false;
        }
        return ConsoleSessionPolicy::isUnlocked(text.has_value(), onConsole, locked);
    }
    // No login session (a display of its own, as in CI): the display is the console.
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY");
    // The one display fact fills the first two arguments; the lock state stays unknown, as there
    // is no session to ask.
    return ConsoleSessionPolicy::isUnlocked(display, display, std::nullopt);
}

// A window override answers alone, even with null. Otherwise the largest area wins and the first
// one found is kept on a tie: 1280x800 (1,024,000) beats a 400x300 dialog (120,000). The search
// runs anew at each call, so the answer can change when a bigger window opens.
QWidget* QtPlatformFlowHost::flowWindow() {
    if (window) return window();
    QWidget* best = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isWindow() || !widget->isVisible()) continue;
        const auto area = [](const QWidget* w) { return w->width() * w->height(); };
        if (best == nullptr || area(widget) > area(best)) best = widget;
    }
    return best;
}

std::optional<std::string> QtPlatformFlowHost::windowPng() {
    QWidget* widget = flowWindow();
    if (widget == nullptr || widget->width() <= 1 || widget->height() <= 1) return std::nullopt;
    const QPixmap picture = widget->grab();
    if (picture.isNull()) return std::nullopt;
    QByteArray bytes;
    // The buffer writes into bytes, which therefore has to be declared first and outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
    // PNG data holds zero bytes, so the length is passed; building from the pointer alone would
    // stop at the first one.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<PlatformFlowRun::ContentSize> QtPlatformFlowHost::contentSize() {
    QWidget* widget = flowWindow();
    if (widget == nullptr) return std::nullopt;
    return PlatformFlowRun::ContentSize{widget->width(), widget->height()};
}

// Without a window this does nothing. The widget's size limits can leave it at another size, so
// contentSize() tells what was reached.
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
    // A process without a bundle identifier still counts as an application, with an empty
    // identifier.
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
    // canonical() resolves symbolic links but fails when the folder does not exist; the path is
    // then returned unresolved.
    const auto real = std::filesystem::canonical(games, error);
    return (error ? games : real).string();
}

}  // namespace tolvane
