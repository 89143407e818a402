/*
 * Drives the live flow model through one whole session against a platform and records what it saw
 * in a report. `execute` checks the conditions for running, then `drive` polls the flow's stage
 * and calls one handler for each stage visit it picks up; the handlers send the events a
 * participant would cause and wait for the flow to answer. Stage changes arrive through an
 * observer that ends in `entered`, and the length of `report_.stages` is the visit counter that
 * `drive` compares with `handledVisit_`. `fail` ends the loop, while a sentence added straight to
 * `report_.errors` lets the run go on. `finish` follows in either case, waits for the game to be
 * gone and seals the verdict.
 */
#include "TolvaneVarirodeMac/Rehearsal/PlatformFlowRun.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"
#include "TolvaneCore/Feedback/SessionNotes.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowArtifacts.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowDiagnostic.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowVerdict.hpp"
#include "TolvaneMacCore/SelfTest/ReportFile.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticAnswers.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace {

using namespace std::chrono_literals;
namespace ev = flow_event;
using GuideKind = GuideScreen::Stage::Kind;

std::string stageName(FlowStage stage) { return std::string(flow_stage::rawValue(stage)); }

std::string guideStageText(const GuideScreen::Stage& stage) {
    switch (stage.kind) {
        case GuideKind::failed:
            return stage.failure == GuideScreen::Failure::download ? "failed(download)"
                                                                   : "failed(playback)";
        case GuideKind::intro:
            return "intro";
        case GuideKind::downloading:
            return "downloading";
        case GuideKind::playing:
            return "playing";
        case GuideKind::check:
            return "check";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can still warn about a new kind that has no case.
    return "intro";
}

std::string loadCode(const FeedbackModel::QuestionnaireLoad& load) {
    using L = FeedbackModel::QuestionnaireLoad;
    if (load.is<L::Idle>()) return "idle";
    if (load.is<L::Loading>()) return "loading";
    if (load.is<L::Ready>()) return "ready";
    // Whatever is not idle, loading or ready is reported as failed, so a new load state would read
    // as "failed" until it gets its own line.
    return "failed";
}

std::string noticeCodeOf(const std::optional<FeedbackModel::QuestionnaireNotice>& notice) {
    if (!notice) return "none";
    using N = FeedbackModel::Notice;
    switch (notice->kind) {
        case N::upgradeRequired:
            return "upgradeRequired";
        case N::outdated:
            return "outdated";
        case N::rejected:
            return "rejected";
        case N::pendingRetry:
            return "pendingRetry";
        case N::sessionEnded:
            return "sessionEnded";
        case N::closed:
            return "closed";
    }
    return "none";
}

// Rethrows the stored exception to get its type back. Handlers are tried in order, so a
// `PlatformError` gets its own code before the general handler is considered. The pointer must not
// be null; the caller passes `std::current_exception()` from inside a catch block.
std::string errorCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return PlatformFlowDiagnostic::code(e);
    } catch (const std::exception& e) {
        return PlatformFlowDiagnostic::code(std::optional<std::string_view>(e.what()));
    } catch (...) {
        return "unknown";
    }
}

// A decimal number written as text, taken only when the whole text reads as one.
double decimal(const std::optional<std::string>& value) {
    // A missing value and an unreadable one both become 0, so a duration of 0 in the report can
    // also mean that the probe gave none.
    if (!value) return 0;
    return CLocaleNumber::read(*value).value_or(0);
}

// The folder path with links resolved, or as given when it cannot be resolved.
std::string resolved(const std::string& path) {
    std::error_code error;
    // The overload with an error code reports a missing path here instead of throwing.
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

}  // namespace

// The limit counts from the entry into the current visit, so coming back to a stage starts it
// afresh. `drive` compares it only in its idle polls, after the stage's handler has returned; it
// does not interrupt a handler.
double PlatformFlowRun::stuckLimitSeconds(FlowStage stage) {
    switch (stage) {
        case FlowStage::install:
        case FlowStage::sending:
            return 180;
        case FlowStage::starting:
        case FlowStage::recording:
        case FlowStage::stopping:
            return 240;
        default:
            return 60;
    }
}

// `started_` reads the clock through `seams_`, and `screens_` reads `options_`, because the
// parameters have been moved from by then. Members are initialised in the order the class declares
// them, so `seams_` and `options_` must be declared before the two that use them. The host must
// not be null.
PlatformFlowRun::PlatformFlowRun(PlatformFlowSelfTestOptions options, FlowModel& model, Seams seams)
    : options_(std::move(options)),
      model_(model),
      seams_(std::move(seams)),
      started_(seams_.host->now()),
      screens_(options_.outputDirPath),
      alive_(std::make_shared<bool>(true)) {}

PlatformFlowRun::~PlatformFlowRun() {
    // The observers hold the run through `alive_`; once it is gone they do nothing.
    *alive_ = false;
}

double PlatformFlowRun::elapsed() { return seams_.host->now() - started_; }

// Marks the run as failed, which `drive` notices before its next pass. It does not leave the
// calling handler: that one has to return by itself.
void PlatformFlowRun::fail(std::string sentence) {
    report_.errors.push_back(std::move(sentence));
    failed_ = true;
}

// Tests the condition before the clock, so a condition that already holds wins even with no time
// left, and it is tested at least once. False means that the time ran out or that the application
// was asked to quit.
bool PlatformFlowRun::waitFor(double seconds, const std::function<bool()>& done,
                              std::chrono::milliseconds poll) {
    const double deadline = seams_.host->now() + seconds;
    while (true) {
        if (done()) return true;
        if (seams_.host->now() > deadline || seams_.host->stopRequested()) return false;
        seams_.host->pause(poll);
    }
}

void PlatformFlowRun::sleepSeconds(double seconds) {
    if (seconds <= 0 || seams_.host->stopRequested()) return;
    // The added half rounds to the nearest millisecond: 0.02 s gives 20.5, cut to 20. Without it,
    // a product a hair below 20 would be cut to 19.
    seams_.host->pause(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5)));
}

std::string PlatformFlowRun::noticeCode() const {
    return PlatformFlowDiagnostic::code(model_.flow().banner());
}

PlatformFlowReport PlatformFlowRun::execute() {
    report_.scenario = std::string(platform_flow_scenario::rawValue(options_.scenario));
    report_.language = options_.language;
    report_.effectiveLanguage = seams_.host->preferredLocalisation();
    report_.screenshotDirectory = options_.outputDirPath;
    std::error_code ignored;
    std::filesystem::create_directories(screens_, ignored);

    // The observers capture the run as a bare pointer, so they carry this weak token too and look
    // at it before they touch the run.
    std::weak_ptr<bool> alive = alive_;
    model_.stageObserver = [this, alive](FlowStage stage) {
        const auto live = alive.lock();
        if (live && *live) entered(stage);
    };
    model_.guideIgnoredObserver = [this, alive](const std::string& reason) {
        const auto live = alive.lock();
        if (live && *live) report_.guideIgnoredReason = reason;
    };
    // The flow is already in a stage when the observer is set, and setting it calls nothing.
    // Entering that stage by hand gives the first visit its entry time and a place in the visit
    // count.
    entered(model_.flow().stage());

    Host& host = *seams_.host;
    const auto audio = host.audioOutput();
    // An output whose state cannot be read counts as not silent. The checks form one chain, so
    // only the first unmet condition is reported.
    if (!audio || !SelfTestPolicy::audioIsSilent(audio->volume, audio->muted)) {
        fail(
            "refusing to run: mute the output or set its volume to 0 first (the self-test never "
            "changes the volume)");
    } else if (!host.consoleUnlocked()) {
        fail(
            "refusing to run: this Mac's console session is locked, not the active one, or its "
            "state cannot be read");
    } else if (!SelfTestPolicy::isEnabled(host.bundleId())) {
        fail("only the DEV build runs this");
    } else if (!seams_.platform) {
        fail("no real platform (--local-platform is missing)");
    } else {
        drive();
    }
    // Runs after a refusal as well, so a run that never started still returns a sealed report.
    finish();
    return report_;
}

// Closes the visit before and opens a new one. With entries at 3.0 s and 7.5 s the first visit
// gets 4.5 seconds; the last visit has no successor and is closed by `finish`.
void PlatformFlowRun::entered(FlowStage stage) {
    if (const auto& session = model_.flow().session(); session && session->guideIgnoredReason) {
        report_.guideIgnoredReason = session->guideIgnoredReason;
    }
    const double t = elapsed();
    if (!report_.stages.empty()) {
        report_.stages.back().seconds = t - report_.stages.back().enteredAtSeconds;
    }
    report_.stages.push_back({stageName(stage), t, 0, {}});
    // The recording is read when the send begins, since its file may be gone later; `finish`
    // records whether it was deleted. The "none" check keeps a second sending visit from probing
    // again, except after a visit without a summary, which leaves the value as it was.
    if (stage == FlowStage::sending && report_.recordingProbe == "none") probeRecording();
}

void PlatformFlowRun::drive() {
    const double deadline = seams_.host->now() + overallLimitSeconds;
    while (!failed_) {
        if (seams_.host->now() >= deadline) {
            fail("the run did not finish within 15 minutes");
            return;
        }
        if (seams_.host->stopRequested()) {
            fail("the application was asked to quit during the run");
            return;
        }
        const FlowStage stage = model_.flow().stage();
        // The number of visits, not the stage's name, tells whether there is something to do. With
        // three stages entered and 2 handled, the current stage's handler runs; with 3 handled,
        // the loop only waits. A return to an earlier stage is therefore handled again, and a
        // stage that came and went during another handler is passed over.
        if (static_cast<std::int64_t>(report_.stages.size()) == handledVisit_) {
            const double lasted =
                elapsed() - (report_.stages.empty() ? 0 : report_.stages.back().enteredAtSeconds);
            if (lasted > stuckLimitSeconds(stage)) {
                fail("stuck in the " + stageName(stage) + " stage (notice: " + noticeCode() + ")");
                return;
            }
            seams_.host->pause(50ms);
            continue;
        }
        // Noted before the handler runs. A stage entered while the handler is busy then raises the
        // count above this value and is picked up on the next pass; noted afterwards, it would be
        // taken for handled.
        handledVisit_ = static_cast<std::int64_t>(report_.stages.size());
        switch (stage) {
            case FlowStage::accessCode:
                accessCode();
                break;
            case FlowStage::consent:
                consent();
                break;
            case FlowStage::guide:
                guide();
                break;
            case FlowStage::briefing:
                shot(stage, std::nullopt, 0.25);
                model_.send(ev::BriefingAccepted{});
                break;
            case FlowStage::install:
                install();
                break;
            case FlowStage::ready:
                ready();
                break;
            case FlowStage::countdown:
                shot(stage, std::nullopt, 0.25);
                break;
            case FlowStage::starting:
            case FlowStage::stopping:
                // The flow leaves these two by itself; the stuck limit ends the run if it does
                // not.
                break;
            case FlowStage::recording:
                recording();
                break;
            case FlowStage::sending:
                shot(stage, std::nullopt, 0.1);
                break;
            case FlowStage::notes:
                notes();
                break;
            case FlowStage::questionnaire:
                questionnaire();
                break;
            case FlowStage::done:
                done();
                return;
            case FlowStage::permissions:
            case FlowStage::chooseGame:
            case FlowStage::holding:
            case FlowStage::summary:
                unexpected(stage);
                return;
        }
    }
}

void PlatformFlowRun::unexpected(FlowStage stage) {
    shot(stage, std::nullopt, 0.25);
    fail("reached the " + stageName(stage) +
         " screen, which a clean run does not (notice: " + noticeCode() +
         ", delivery error: " + PlatformFlowDiagnostic::code(model_.flow().deliveryError()) + ")");
}

void PlatformFlowRun::done() {
    report_.finalStage = "done";
    shot(FlowStage::done, std::nullopt, 0.3);
    Platform* platform = seams_.platform.get();
    if (platform == nullptr) {
        model_.send(ev::DoneDismissed{});
        return;
    }
    bool read = false;
    try {
        platform->refresh();
        // Set only when the refresh returned. Without it the view is not read, so old server data
        // cannot pass for the final state.
        read = true;
    } catch (...) {
        // Added without `fail`: the facts below are still read, and the done screen is still
        // dismissed.
        report_.errors.push_back("the final read of the enrollment failed (" +
                                 errorCode(std::current_exception()) + ")");
    }
    if (read) {
        report_.finalReadSucceeded = true;
        if (const auto view = platform->view()) {
            report_.serverNotesAnswered = view->notes && view->notes->answered == true;
            report_.serverQuestionnaireAnswered =
                view->questionnaire && view->questionnaire->answered == true;
            report_.receiptId.reset();
            if (view->receipt && !view->receipt->receiptId.empty()) {
                report_.receiptId = view->receipt->receiptId;
            }
            // The server's upload list is matched by the clip's wire identifier, or by the folder
            // name when it has none, in lower case. `clipName_` is filled only by a probe that
            // found a manifest.
            std::string key = RecordingStore::wireID(clipName_).value_or(clipName_);
            // The parameter is an unsigned char because `std::tolower` is undefined for negative
            // values, which a plain char can hold.
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // An empty key confirms nothing, so a run without a known clip cannot match an upload
            // that has an empty identifier.
            report_.clipConfirmed =
                !key.empty() &&
                std::any_of(view->uploads.begin(), view->uploads.end(), [&](const auto& upload) {
                    return upload.clientSessionId == key && upload.state == "uploaded";
                });
            report_.uploadStates.clear();
            for (const auto& upload : view->uploads) {
                report_.uploadStates.push_back(upload.kind.value_or("?") + ":" + upload.state);
            }
            // The receipt's figure takes precedence over the view's own total once there is a
            // receipt. Both are in milliseconds: 90500 becomes 90.5 seconds.
            const std::int64_t accepted =
                view->receipt ? view->receipt->acceptedActiveMs : view->acceptedActiveMs;
            report_.acceptedActiveSeconds = static_cast<double>(accepted) / 1000.0;
            report_.minimumActiveSeconds = static_cast<double>(view->minimumActiveSeconds);
        }
    }
    if (const auto facts = platform->facts()) {
        // An onboarding run leaves this field untouched, and only the questionnaire scenario fills
        // the one after it. Accepted means neither still owed nor waiting to be sent.
        if (options_.scenario != PlatformFlowScenario::onboarding) {
            report_.notesAccepted = !facts->needsNotes && !facts->notesPending;
        }
        if (options_.scenario == PlatformFlowScenario::questionnaire) {
            report_.questionnaireAccepted =
                !facts->needsQuestionnaire && !facts->questionnairePending;
        }
        // Unsent recordings are not listed as an error when the clean-up failed, whatever their
        // number.
        if (!facts->cleanupFailed && facts->unsentRecordings >= 1) {
            report_.errors.push_back(std::to_string(facts->unsentRecordings) +
                                     " recording(s) still unsent");
        }
    }
    model_.send(ev::DoneDismissed{});
}

void PlatformFlowRun::finish() {
    // Cleared first, so that a stage change during the waits below adds no visit to a report that
    // is being closed.
    model_.stageObserver = nullptr;
    model_.guideIgnoredObserver = nullptr;
    std::error_code error;
    if (!report_.recordingPath.empty()) {
        report_.mediaDeleted = !std::filesystem::exists(report_.recordingPath, error);
    }
    if (clipDirectory_) {
        report_.manifestKept =
            std::filesystem::exists(*clipDirectory_ / RecordingStore::manifestName, error);
    }
    // The copy counts as present while either the games seam still knows one or the launched
    // bundle still exists on disk. Both have to be gone, so forgetting a copy without deleting it
    // does not pass.
    const auto copyPresent = [&] {
        if (seams_.games && seams_.games->hasCopy()) return true;
        std::error_code ignored;
        return !launchedBundlePath_.empty() &&
               std::filesystem::exists(launchedBundlePath_, ignored);
    };
    // Removal may lag behind the last screen, so it gets up to 10 s. After a quit request the
    // state is looked at once and taken as it is.
    report_.gameCopyGone = waitFor(10, [&] { return !copyPresent(); });
    if (game_) {
        const std::int32_t pid = game_->pid;
        report_.gameProcessGone =
            waitFor(10, [&] { return !seams_.host->application(pid).has_value(); });
    } else {
        // A run that never got as far as a launched game has no process to wait for, which counts
        // as gone.
        report_.gameProcessGone = true;
    }
    // Taken after the waits, so the total and the last visit's seconds include the time spent
    // waiting for the copy and the process to go.
    report_.wallSeconds = elapsed();
    if (!report_.stages.empty()) {
        report_.stages.back().seconds =
            report_.wallSeconds - report_.stages.back().enteredAtSeconds;
    }
    // The verdict comes last because it works on the finished report; a field filled after it
    // would not be taken into account.
    PlatformFlowVerdict::seal(report_, options_.scenario);
}

void PlatformFlowRun::write(const PlatformFlowReport& report, const std::filesystem::path& path,
                            const std::string& secret) {
    try {
        report.write(path, secret);
    } catch (const std::exception&) {
        // The caller goes on to terminate; the report file is the only record lost.
    }
}

// --- screenshots ---------------------------------------------------------------------------

void PlatformFlowRun::shot(FlowStage stage, std::optional<std::string> suffix, double settle,
                           bool optional, bool tall, const std::function<bool()>& still) {
    // The label depends on the install step, which can change while the screen settles. It is
    // therefore built twice: the early one names a shot that was skipped, the later one names the
    // picture really taken.
    const auto labelNow = [&] {
        return PlatformFlowArtifacts::label(stage, model_.flow().installStep(), suffix);
    };
    const std::string early = labelNow();
    sleepSeconds(settle);
    // After the settling time the screen must still be the one asked for, or the picture would be
    // filed under the wrong stage. An `optional` shot is dropped without a trace, for screens that
    // may pass too quickly to be caught.
    if (model_.flow().stage() != stage || (still && !still())) {
        if (!optional) report_.skippedScreenshots.push_back(early);
        return;
    }
    const std::string label = labelNow();
    Host& host = *seams_.host;
    std::optional<ContentSize> restore;
    if (tall) {
        if (const auto size = host.contentSize()) {
            restore = size;
            // Only the height changes, so a long form shows more of itself at its usual width. The
            // old size is kept only when it could be read; otherwise the window is neither resized
            // nor restored.
            host.setContentSize({size->width, 1500});
            sleepSeconds(0.5);
        }
    }
    std::optional<std::string> png = host.windowPng();
    // One attempt has been made already; up to 30 more follow, 0.1 s apart, so a window that gives
    // no picture costs about 3 s.
    for (int attempt = 0; !png && attempt < 30; ++attempt) {
        sleepSeconds(0.1);
        png = host.windowPng();
    }
    if (!png) {
        report_.skippedScreenshots.push_back(label + " (no picture)");
    } else {
        ++shotIndex_;
        const std::string name = PlatformFlowArtifacts::fileName(shotIndex_, label);
        try {
            AtomicFile::write(screens_ / name, *png);
            if (!report_.stages.empty()) report_.stages.back().screenshots.push_back(name);
        } catch (const std::exception&) {
            // Gives the number back, so the files on disk stay numbered without a gap. The name
            // joins the visit's list only after the write has succeeded.
            --shotIndex_;
            report_.skippedScreenshots.push_back(label + " (not written)");
        }
    }
    // Reached after a missing picture or a failed write too, so an enlarged window does not stay
    // that way.
    if (restore) host.setContentSize(*restore);
}

// --- access code, consent, guide -------------------------------------------------------------

void PlatformFlowRun::accessCode() {
    // The code is submitted once per run. Trying it again on a second visit could go round in
    // circles until the overall limit.
    if (codeSubmitted_) {
        fail("the flow came back to the access code (notice: " + noticeCode() + ")");
        return;
    }
    shot(FlowStage::accessCode);
    // The report keeps the code out, and so does the picture of the typed field: it shows as
    // many asterisks as the code has characters.
    model_.setCodeText(std::string(options_.code.size(), '*'));
    shot(FlowStage::accessCode, "typed");
    // The real code goes into the field only after the picture has been taken; the other way round
    // it would be in the screenshot.
    model_.setCodeText(options_.code);
    codeSubmitted_ = true;
    model_.submitCode(model_.codeText());
    // A banner counts as an answer as well as a stage change. The stage then tells the two apart:
    // still on the access code means refused.
    const bool answered = waitFor(20, [&] {
        return model_.flow().stage() != FlowStage::accessCode || model_.flow().banner();
    });
    if (!answered) {
        fail("the code was not answered within 20 s");
        return;
    }
    if (model_.flow().stage() == FlowStage::accessCode) {
        shot(FlowStage::accessCode, "refused");
        fail("the code was refused (notice: " + noticeCode() + ")");
        return;
    }
    report_.readinessAfterCode = stageName(model_.flow().stage());
    if (const auto& session = model_.flow().session()) {
        report_.isOnboarding = session->isOnboarding;
        report_.requiredSeconds = static_cast<double>(session->requiredMs) / 1000.0;
        report_.gameName = session->gameName;
        if (session->consent) {
            report_.consentBoxes.clear();
            for (const auto& box : session->consent->boxes) report_.consentBoxes.push_back(box.id);
            report_.consentDocuments.clear();
            for (const auto& document : session->consent->documents) {
                report_.consentDocuments.push_back(document.kind);
            }
        }
    }
}

void PlatformFlowRun::consent() {
    const auto& session = model_.flow().session();
    if (!session || !session->consent) {
        fail("the confirmation screen has no request");
        return;
    }
    // A copy, because the events sent below run through the flow that owns the session; the loop
    // and the later check must not depend on a reference into it.
    const ConsentRequest request = *session->consent;
    shot(FlowStage::consent);
    for (const auto& box : request.boxes) model_.send(ev::ConsentToggled{box.id, true});
    shot(FlowStage::consent, "ticked");
    // Checked in the flow's own state rather than assumed from the events sent, so a box that
    // ignored its tick is reported here and not as a refused confirmation.
    if (!model_.flow().consentTicks().allTicked(request)) {
        fail("not every box could be ticked");
        return;
    }
    model_.send(ev::ConsentSubmitted{});
    if (!waitFor(30, [&] { return model_.flow().stage() != FlowStage::consent; })) {
        shot(FlowStage::consent, "refused");
        fail("the confirmation was not accepted (notice: " + noticeCode() + ")");
    }
}

void PlatformFlowRun::guide() {
    shot(FlowStage::guide);
    model_.send(ev::GuideWatchPressed{});
    // The end of the video is reported for a particular attempt, so its value is taken as soon as
    // the button has been pressed.
    const auto attempt = model_.flow().guideScreen().attempt();
    if (!attempt) {
        fail("the Watch button started no attempt");
        return;
    }
    if (!waitFor(60,
                 [&] { return model_.flow().guideScreen().stage().kind == GuideKind::playing; })) {
        fail("the orientation video was not downloaded and verified within 60 s");
        return;
    }
    // Both branches arrive at the check screen: one follows the real playback, the other sends the
    // end event itself once the video is ready to play. The report says which of them was used.
    if (options_.realGuide) {
        if (!playGuideForReal()) return;
    } else {
        report_.guideEndSimulated = true;
        model_.send(ev::GuideEnded{*attempt});
        if (!waitFor(
                5, [&] { return model_.flow().guideScreen().stage().kind == GuideKind::check; })) {
            fail("the check screen did not follow the end of the video");
            return;
        }
    }
    for (const GuideTick tick : guide_tick::allCases) model_.send(ev::GuideTicked{tick, true});
    shot(FlowStage::guide, "check");
    model_.send(ev::GuideContinuePressed{});
}

bool PlatformFlowRun::playGuideForReal() {
    report_.guideEndSimulated = false;
    const double start = seams_.host->now();
    const auto& session = model_.flow().session();
    // Half of the stated length, so 90 seconds gives a pause at 45; without a guide in the session
    // the pause comes at 40.
    const double pausePoint = session && session->guide
                                  ? static_cast<double>(session->guide->durationSeconds) * 0.5
                                  : 40.0;
    bool paused = false;
    while (true) {
        const auto& hooks = model_.guideHooks;
        if (seams_.host->now() - start >= 150) {
            // The same time limit gets two sentences: a player that is still running was too slow,
            // while one that has stopped, or has no hooks, is put down to the window not being
            // visible.
            const std::string note = hooks && hooks->isPlaying && hooks->isPlaying()
                                         ? "guide did not reach its end within 150 s"
                                         : "guide paused: window not visible";
            report_.guideNote = note;
            fail(note);
            return false;
        }
        const GuideScreen& screen = model_.flow().guideScreen();
        // Kept once seen: the notice may be gone by the time the report is written, and the intro
        // case below chooses its sentence by it.
        if (screen.restarted()) report_.guideRestartedShown = true;
        switch (screen.stage().kind) {
            case GuideKind::downloading:
            case GuideKind::playing:
                // One pause of 2 s in the middle of the video, made with the player's own toggle.
                // `paused` stays set afterwards, so it happens once.
                if (!paused && hooks && hooks->isPlaying() && hooks->elapsed() >= pausePoint) {
                    shot(FlowStage::guide, "playing");
                    // The hooks are looked up again before each toggle because the player may have
                    // gone away during the screenshot or the sleep.
                    if (const auto& live = model_.guideHooks) live->toggle();
                    sleepSeconds(2);
                    if (const auto& live = model_.guideHooks) live->toggle();
                    paused = true;
                }
                sleepSeconds(0.1);
                break;
            case GuideKind::intro:
                fail(report_.guideRestartedShown
                         ? "the player was sent back to the intro with the restarted notice"
                         : "the guide went back to the intro");
                return false;
            case GuideKind::check:
                // Wall time since playback was first seen, with the 2 s pause and the screenshot
                // included, so it is longer than the video's played time.
                report_.guidePlaybackSeconds = seams_.host->now() - start;
                if (const auto& stats = model_.guideFinalStats) {
                    report_.guideFrontierSeconds = stats->frontier;
                    report_.guideBudgetLeftSeconds = stats->budget;
                }
                return true;
            case GuideKind::failed:
                fail("the orientation video failed to play: " + guideStageText(screen.stage()));
                return false;
        }
    }
}

// --- install, ready, recording ---------------------------------------------------------------

void PlatformFlowRun::install() {
    const auto step = [&] { return model_.flow().installStep(); };
    if (step() != InstallStep::ready) {
        fail("the install screen did not start on Install");
        return;
    }
    if (const auto& session = model_.flow().session(); session && session->delivery) {
        report_.installBytes = session->delivery->bytes;
        report_.installedUnpackedBytes = session->delivery->unpackedBytes;
    } else {
        report_.installBytes = 0;
        report_.installedUnpackedBytes = 0;
    }
    shot(FlowStage::install);
    model_.send(ev::InstallPressed{});
    // Installing can be over quickly. The wait ends as soon as the step leaves Install, and a miss
    // within 2 s is no failure: only the picture is lost, and the wait below decides about the
    // install.
    if (waitFor(2, [&] { return step() != InstallStep::ready; })) {
        const auto seen = step();
        shot(FlowStage::install, std::nullopt, 0.02, true, false,
             [&] { return step() == InstallStep::installing; });
        bool captured = false;
        // The optional shot says nothing when it is skipped, so the list of written files is
        // searched for the step's name to learn whether the picture exists.
        if (seen == InstallStep::installing && !report_.stages.empty()) {
            for (const auto& name : report_.stages.back().screenshots) {
                if (name.find("installing") != std::string::npos) captured = true;
            }
        }
        report_.installingScreenCaptured = captured;
    }
    const auto onInstall = [&] { return model_.flow().stage() == FlowStage::install; };
    // There are three ways out: installed, thrown back to the Install button, or off the screen
    // altogether. Only the first, still on this screen, counts as success below.
    if (!waitFor(120, [&] {
            return step() == InstallStep::installed || step() == InstallStep::ready || !onInstall();
        })) {
        fail("the install did not finish within 120 s");
        return;
    }
    if (onInstall() && step() == InstallStep::installed) {
        shot(FlowStage::install);
    } else {
        shot(FlowStage::install, "failed");
        fail("the install failed (notice: " + noticeCode() + ")");
        return;
    }
    if (!seams_.games || !seams_.games->hasCopy()) {
        fail("the install ended without a copy of the game");
        return;
    }
    model_.send(ev::OpenGamePressed{});
    shot(FlowStage::install, std::nullopt, 0.02, true, false,
         [&] { return step() == InstallStep::launching; });
    if (!waitFor(30, [&] { return !onInstall(); })) {
        shot(FlowStage::install, "failed");
        fail("the game did not open (notice: " + noticeCode() + ")");
    }
}

void PlatformFlowRun::ready() {
    // Back on the ready screen with a notice (a start the platform did not confirm): pressing
    // Start again would only go round the same circle until the overall limit.
    const auto readyVisits = std::count_if(report_.stages.begin(), report_.stages.end(),
                                           [](const auto& s) { return s.name == "ready"; });
    // `entered` has already added the present visit, so a count of 1 is the first arrival. A
    // return without a notice is allowed and presses Start again.
    if (readyVisits > 1 && model_.flow().banner()) {
        fail("the flow came back to the ready screen (notice: " + noticeCode() + ")");
        return;
    }
    // Two steps: the games seam names the copy it launched, and the host confirms that its process
    // is there. Without both there is nothing to put in front or to wait for at the end.
    const auto copy = seams_.games ? seams_.games->runningCopy() : std::nullopt;
    const auto app = copy ? seams_.host->application(copy->pid) : std::nullopt;
    if (!app) {
        fail("the ready screen came without a game the recorder launched");
        return;
    }
    game_ = app;
    report_.launchedBundleId = copy->bundleId;
    // Links are resolved so that the comparison with the games folder below works on the real
    // path, and so that `finish` can look for the bundle on disk.
    launchedBundlePath_ = app->bundlePath.empty() ? std::string() : resolved(app->bundlePath);
    const std::string games = seams_.host->gamesFolder();
    // A starts-with test. The slash matters: with the folder "/a/games", the bundle
    // "/a/games2/x.app" would pass without it.
    report_.launchedInsideGamesFolder = !launchedBundlePath_.empty() && !games.empty() &&
                                        launchedBundlePath_.rfind(games + "/", 0) == 0;
    const auto& chosen = model_.flow().game();
    report_.captureTargetIsLaunchedGame =
        chosen && chosen->processID == copy->pid && chosen->bundleId == copy->bundleId;
    shot(FlowStage::ready);
    model_.send(ev::StartPressed{});
}

void PlatformFlowRun::keepGameInFront() {
    // A second task on the main queue: one look every 200 ms while the flow has a recording,
    // until the recording step cancels it.
    auto cancelled = std::make_shared<bool>(false);
    struct Keeper {
        static void turn(PlatformFlowRun* run, std::shared_ptr<bool> cancelled,
                         std::weak_ptr<bool> alive) {
            const auto live = alive.lock();
            // Looked at before `run` is used at all, since the pointer may outlive the run. The
            // chain also ends here once the recording step has cancelled it.
            if (!live || !*live || *cancelled) return;
            if (!run->model_.flow().hasRecording() || !run->game_) return;
            const auto front = run->seams_.host->frontmostPid();
            // No known front application is treated like a foreign one. Each pass that has to
            // activate the game counts as one restore, so a focus loss that lasts over several
            // passes counts several times.
            if (!front || *front != run->game_->pid) {
                ++run->report_.focusRestores;
                run->seams_.host->activate(*run->game_);
            }
            // The next pass is queued only when this one is finished, so passes never pile up.
            run->model_.queue().postAfter(200ms,
                                          [run, cancelled, alive] { turn(run, cancelled, alive); });
        }
    };
    keeperCancel_ = cancelled;
    Keeper::turn(this, cancelled, alive_);
}

void PlatformFlowRun::recording() {
    if (!game_) {
        fail("recording without a game");
        return;
    }
    keepGameInFront();
    // The flag is shared with the queued pass, which sees it and does not queue another. Each way
    // out of this method below must call this, or the game would be pulled to the front while the
    // flow still has a recording.
    const auto stopKeeper = [&] {
        if (keeperCancel_) *keeperCancel_ = true;
        keeperCancel_.reset();
    };
    const auto& session = model_.flow().session();
    const std::int64_t requiredMs = session ? session->requiredMs : 0;
    bool firstTaken = false;
    bool lateTaken = false;
    while (true) {
        const FlowStage stage = model_.flow().stage();
        // Starting is tolerated along with recording. Any other stage means that the flow ended
        // the recording itself; that is no failure here, and `drive` goes on with the new stage.
        if (stage != FlowStage::recording && stage != FlowStage::starting) {
            stopKeeper();
            return;
        }
        const auto& timeline = model_.flow().timeline();
        const std::int64_t recorded =
            timeline ? timeline->recordedMs(model_.clock().elapsedMs()) : 0;
        if (!firstTaken && recorded >= 3000) {
            shot(FlowStage::recording);
            firstTaken = true;
        }
        // Taken 8 s before the required length: with 60000 ms required, from 52000 on. Recordings
        // of 15 s or less skip it, as it would fall close to the first picture.
        if (!lateTaken && requiredMs > 15'000 && recorded >= requiredMs - 8000) {
            shot(FlowStage::recording, "late");
            lateTaken = true;
        }
        // Read again because the screenshots above take time, during which the recording may have
        // ended.
        const auto& now = model_.flow().timeline();
        if (model_.flow().stage() == FlowStage::recording && now &&
            now->canFinish(model_.clock().elapsedMs())) {
            model_.setConfirmingStop(true);
            break;
        }
        if (seams_.host->stopRequested()) {
            stopKeeper();
            return;
        }
        seams_.host->pause(50ms);
    }
    if (!waitFor(2, [&] { return model_.confirmingStop(); })) {
        stopKeeper();
        fail("the Finish button did not ask for the confirmation");
        return;
    }
    shot(FlowStage::recording, "finish");
    // The recording may have reached its own end while the picture was taken; a stop is then no
    // longer sent.
    if (model_.flow().stage() == FlowStage::recording) {
        model_.setConfirmingStop(false);
        model_.send(ev::StopConfirmed{});
    }
    stopKeeper();
}

// --- recording probe ---------------------------------------------------------------------------

void PlatformFlowRun::probeRecording() {
    const auto& summary = model_.flow().summary();
    if (!summary) {
        report_.errors.push_back("the send began without a summary");
        return;
    }
    report_.recordingPath = summary->filePath;
    report_.recordingBytes = summary->fileBytes;
    report_.summaryDurationSeconds = static_cast<double>(summary->durationMs) / 1000.0;
    report_.summaryPausedSeconds = static_cast<double>(summary->pausedMs) / 1000.0;
    report_.stopReason = std::string(stop_reason::rawValue(summary->stopReason));

    const std::filesystem::path folder = std::filesystem::path(summary->filePath).parent_path();
    const std::string name = folder.filename().string();
    std::optional<SessionManifest> manifest;
    // The folder name has to read as a wire identifier before the store is asked for its manifest.
    // Only when both are there are the clip's folder and name kept for the later checks in `done`
    // and `finish`.
    if (RecordingStore::wireID(name) && model_.store()) manifest = model_.store()->manifest(folder);
    if (manifest) {
        clipDirectory_ = folder;
        clipName_ = name;
        report_.manifestStatus = manifest->status;
    } else {
        report_.errors.push_back("the summary's recording is not in a clip folder with a manifest");
    }
    if (!options_.ffprobePath) {
        report_.recordingProbe = "not_requested";
        return;
    }
    // Asks for JSON with just the stream types and durations and the container's duration, and
    // keeps everything but errors out of the tool's messages.
    const auto output = seams_.host->runTool(
        *options_.ffprobePath,
        {"-v", "error", "-show_entries", "stream=index,codec_type,duration:format=duration", "-of",
         "json", summary->filePath});
    const ProbeReading reading = readProbe(output);
    report_.recordingProbe = reading.outcome;
    // The tracks stay as they were unless the whole output could be used; the outcome alone then
    // tells what happened.
    if (reading.outcome != "ffprobe") return;
    report_.tracks = reading.tracks;
    report_.formatSeconds = reading.formatSeconds;
}

// Turns the tool's output into tracks and a duration without touching the run. No output, broken
// JSON or a missing stream list returns the untouched reading; the outcome becomes "ffprobe" only
// at the very end, so it vouches for the rest.
PlatformFlowRun::ProbeReading PlatformFlowRun::readProbe(const std::optional<std::string>& output) {
    ProbeReading reading;
    std::optional<JSONValue> parsed;
    if (output) {
        try {
            parsed = JSONValue::parse(*output);
        } catch (const std::exception&) {
            parsed.reset();
        }
    }
    const JSONValue::Object* top = parsed ? parsed->objectPtr() : nullptr;
    const JSONValue::Array* streams = nullptr;
    if (top != nullptr && !top->empty()) {
        if (const auto it = top->find("streams"); it != top->end()) streams = it->second.arrayPtr();
    }
    // One stream that is not an object makes the whole output unusable. An empty list passes and
    // gives a reading without tracks.
    const bool usable = streams != nullptr &&
                        std::all_of(streams->begin(), streams->end(), [](const JSONValue& stream) {
                            return stream.objectPtr() != nullptr;
                        });
    if (!usable) return reading;
    // The tool writes durations as text in its JSON, so members are read as strings and turned
    // into numbers by `decimal`.
    const auto text = [](const JSONValue& object, const char* key) -> std::optional<std::string> {
        const auto member = object[key];
        return member ? member->stringValue() : std::nullopt;
    };
    for (const JSONValue& stream : *streams) {
        reading.tracks.push_back(
            {text(stream, "codec_type").value_or("?"), decimal(text(stream, "duration"))});
    }
    if (const auto it = top->find("format"); it != top->end() && it->second.objectPtr()) {
        reading.formatSeconds = decimal(text(it->second, "duration"));
    }
    reading.outcome = "ffprobe";
    return reading;
}

// --- notes and questionnaire -----------------------------------------------------------------

void PlatformFlowRun::notes() {
    FeedbackModel& feedback = model_.feedback();
    const auto& facts = model_.flow().deliveryFacts();
    report_.notesOwed = facts && facts->needsNotes;
    shot(FlowStage::notes, std::nullopt, 0.25, false, true);
    for (const auto& item : SessionNotes::questions()) {
        // Three quarters of the way up each scale: from 1 to 5 this is 1 + (4 * 3) / 4 = 4.
        // Multiplying before dividing keeps the precision that whole numbers would lose, and the
        // result stays within the bounds.
        feedback.notes.answers[item.id] = item.lowest + ((item.highest - item.lowest) * 3) / 4;
    }
    feedback.notes.comment = syntheticComment;
    report_.notesAnswerCount = static_cast<std::int64_t>(feedback.notes.answers.size());
    report_.notesCommentCharacters = feedback.notes.commentScalars();
    shot(FlowStage::notes, "filled", 0.25, false, true);
    feedback.submitNotes();
    if (!waitFor(30, [&] { return model_.flow().stage() != FlowStage::notes; })) {
        shot(FlowStage::notes, "refused");
        fail("the notes were not accepted (failure: " +
             PlatformFlowDiagnostic::code(model_.feedback().failure) + ")");
    }
}

void PlatformFlowRun::questionnaire() {
    using L = FeedbackModel::QuestionnaireLoad;
    FeedbackModel& feedback = model_.feedback();
    const auto onStage = [&] { return model_.flow().stage() == FlowStage::questionnaire; };
    // The result is left unused on purpose: whether the wait ended by loading, by leaving the
    // screen or by time, the state is judged below.
    waitFor(30, [&] {
        return !(feedback.load.is<L::Idle>() || feedback.load.is<L::Loading>()) || !onStage();
    });
    if (feedback.load.is<L::Ready>() && feedback.form) {
        report_.questionnaireOwed = true;
        report_.questionnaireQuestions = static_cast<std::int64_t>(feedback.form->questions.size());
        shot(FlowStage::questionnaire, std::nullopt, 0.25, false, true);
        feedback.setRaw(SyntheticAnswers::answers(*feedback.form));
        // The form's own checks run before anything is sent, so answers that do not fit are
        // reported as such and not as a refusal by the platform.
        if (const auto issues = feedback.issues(); !issues.empty()) {
            fail("the synthetic answers have " + std::to_string(issues.size()) + " issue(s)");
            return;
        }
        shot(FlowStage::questionnaire, "filled", 0.25, false, true);
        feedback.submitQuestionnaire();
        if (!waitFor(30, [&] { return !onStage(); })) {
            shot(FlowStage::questionnaire, "refused");
            fail("the questionnaire was not accepted (notice: " + noticeCodeOf(feedback.notice) +
                 ", failure: " + PlatformFlowDiagnostic::code(feedback.failure) + ")");
        }
        return;
    }
    // The flow went on to the end without waiting for an answer. That is no failure here, and the
    // questionnaire is not marked as owed.
    if (model_.flow().stage() == FlowStage::done) return;
    shot(FlowStage::questionnaire, "failed");
    fail("the questionnaire did not load (state: " + loadCode(feedback.load) + ")");
}

}  // namespace tolvane
