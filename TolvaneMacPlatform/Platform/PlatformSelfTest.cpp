/*
 * Drives a client session from redeeming a code to releasing the installed copy and reports each
 * stage as a named step with facts or an error token. After redemption and, if asked, consent
 * comes the installation; with a synthetic uploader, a clip is then sent and feedback answered,
 * and the launch follows if requested. A step hands back a value only on success, and the stages
 * that build on that value are skipped without it. One failed step fails the whole report, but an
 * active delivery is still released at the end.
 */
#include "TolvaneMacPlatform/Platform/PlatformSelfTest.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "TolvaneCore/Base/SystemTimeSource.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/NotesDraft.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticAnswers.hpp"

namespace tolvane {

namespace {

using Facts = std::map<std::string, std::string>;

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(std::int64_t value) { return std::to_string(value); }

// Puts the separator only between parts: "a" and "b" with "," give "a,b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Shared with the download's callbacks, which may run on other threads.
struct ProgressCounter {
    std::mutex lock;
    std::int64_t ticks = 0;
    std::int64_t retries = 0;
};

// State of a single run. Options, platform, delivery and the uploader are borrowed and must
// outlive it. Steps accumulate in order and are moved out at the end, so an instance serves one
// call.
class Run final {
public:
    Run(const PlatformSelfTest::Options& options, MacVarirodePlatform& platform,
        GameDelivery& delivery, SyntheticUpload* synthetic, MacGameInstaller::Delay delay,
        std::shared_ptr<const TimeSource> clock)
        : options_(options),
          platform_(platform),
          delivery_(delivery),
          synthetic_(synthetic),
          delay_(delay ? std::move(delay)
                       : MacGameInstaller::Delay([stop = options.stop](double seconds) {
                             // Binding the stop token here lets a stop request cut short the waits
                             // between installation attempts.
                             PlatformSelfTest::defaultDelay(seconds, stop);
                         })),
          clock_(clock ? std::move(clock) : std::make_shared<SystemTimeSource>()) {}

    PlatformSelfTestReport operator()();

private:
    // Times the body and records it; the value on success, nothing on failure.
    template <class Body>
    auto step(const std::string& name, Body&& body) -> std::optional<decltype(body().first)> {
        const std::int64_t start = clock_->unixMs();
        // Once stopped, only the release still runs: nothing may stay behind.
        if (options_.stop.stop_requested() && name != "release") {
            // The body is not run. The empty result also keeps dependent stages from starting,
            // just as a failure would.
            ok_ = false;
            steps_.push_back({name, false, 0, std::string("interrupted"), {}});
            return std::nullopt;
        }
        try {
            // The body returns a pair: the value for the caller and the facts for the report. If
            // it throws, the step is recorded with a token and no facts.
            auto [value, facts] = body();
            steps_.push_back(
                {name, true, clock_->unixMs() - start, std::nullopt, std::move(facts)});
            return std::optional<decltype(body().first)>(std::move(value));
        } catch (...) {
            ok_ = false;
            steps_.push_back({name,
                              false,
                              clock_->unixMs() - start,
                              PlatformSelfTest::token(std::current_exception()),
                              {}});
            return std::nullopt;
        }
    }
    // For a step with no body to run, such as an installation that is skipped or impossible; its
    // duration is therefore 0.
    void record(const std::string& name, bool ok, std::optional<std::string> error, Facts facts) {
        if (!ok) ok_ = false;
        steps_.push_back({name, ok, 0, std::move(error), std::move(facts)});
    }

    void deliver(const GameScope& scope, bool isOnboarding);
    void feedback();
    std::optional<DeliveryFacts> currentFacts();

    const PlatformSelfTest::Options& options_;
    MacVarirodePlatform& platform_;
    GameDelivery& delivery_;
    SyntheticUpload* synthetic_;
    MacGameInstaller::Delay delay_;
    std::shared_ptr<const TimeSource> clock_;

    std::vector<PlatformSelfTestReport::Step> steps_;
    // Goes only from true to false, so a later success cannot hide an earlier failure.
    bool ok_ = true;
    // Set by the send step and read by the canonical step, which judges the upload count.
    std::int64_t uploaded_ = 0;
};

PlatformSelfTestReport Run::operator()() {
    std::optional<SessionParameters> parameters = step("redeem", [&] {
        SessionParameters redeemed = platform_.redeem(options_.code, options_.stop);
        // The facts are read before the result is moved into the pair. Milliseconds are cut to
        // whole seconds, so 90500 is reported as 90.
        Facts facts = {{"readiness", std::string(rawValue(redeemed.readiness))},
                       {"onboarding", text(redeemed.isOnboarding)},
                       {"requiredSeconds", text(redeemed.requiredMs / 1000)}};
        return std::make_pair(std::move(redeemed), std::move(facts));
    });

    if (parameters && parameters->readiness == SessionReadiness::needsConsent &&
        parameters->consent) {
        const ConsentRequest request = *parameters->consent;
        // The result replaces `parameters`, so a failed consent leaves it empty and everything
        // down to the release is skipped.
        parameters = step("consent", [&] {
            std::set<std::string> ticked;
            std::vector<std::string> documents;
            std::vector<std::string> boxes;
            for (const auto& document : request.documents) documents.push_back(document.kind);
            // Ticks each box on offer. The vector keeps the ids in the order of the request for
            // the report, which the set would not.
            for (const auto& box : request.boxes) {
                ticked.insert(box.id);
                boxes.push_back(box.id);
            }
            SessionParameters confirmed =
                platform_.confirmConsent(request.contextKey, ticked, options_.stop);
            Facts facts = {{"documents", joined(documents, ",")},
                           {"checkboxes", joined(boxes, ",")},
                           {"readiness", std::string(rawValue(confirmed.readiness))}};
            return std::make_pair(std::move(confirmed), std::move(facts));
        });
    }

    if (parameters) {
        const GameScope scope = parameters->scope();
        const bool ready = parameters->readiness == SessionReadiness::ready;
        // Skipping needs both an uploader and a ready session; otherwise the option has no effect
        // and the branches below decide.
        if (options_.skipInstall && synthetic_ != nullptr && ready) {
            record("install", true, std::nullopt, {{"skipped", "true"}});
            deliver(scope, parameters->isOnboarding);
            feedback();
        } else if (!ready || !parameters->delivery) {
            record("install", false, "not_ready_" + std::string(rawValue(parameters->readiness)),
                   {});
        } else {
            const GameDeliveryInfo expected = *parameters->delivery;
            const auto outcome = step("install", [&] {
                // Each callback holds its own share of the counter, so one that runs after this
                // body has returned still finds it alive.
                auto counter = std::make_shared<ProgressCounter>();
                GameDelivery::Outcome installed = delivery_.install(
                    expected, scope,
                    [counter](const GameDownloadProgress&) {
                        std::lock_guard lock(counter->lock);
                        ++counter->ticks;
                    },
                    [counter](const GameRetryNotice&) {
                        std::lock_guard lock(counter->lock);
                        ++counter->retries;
                    },
                    delay_, options_.stop);
                std::lock_guard lock(counter->lock);
                Facts facts = {{"bytes", text(expected.bytes)},
                               {"unpackedBytes", text(expected.unpackedBytes)},
                               {"progressReports", text(counter->ticks)},
                               {"retries", text(counter->retries)},
                               {"copyOnDisk", text(delivery_.hasCopy())}};
                return std::make_pair(std::move(installed), std::move(facts));
            });
            if (outcome) {
                // The installation itself has succeeded here; this step checks that the platform
                // knows of it. A report error kept in the outcome is thrown to get its token, and
                // a session without a view counts as "unknown" and fails.
                const auto noted = step("installed", [&] {
                    if (outcome->reportError) throw *outcome->reportError;
                    const auto state = platform_.session().state();
                    const std::string serverState = state.view ? state.view->state : "unknown";
                    if (serverState != "installed") throw PlatformError::failed();
                    return std::make_pair(true, Facts{{"serverState", "installed"}});
                });
                // Sending and launching both need the confirmed installation, but a failed send or
                // failed feedback does not prevent the launch.
                if (noted && synthetic_ != nullptr) {
                    deliver(scope, parameters->isOnboarding);
                    feedback();
                }
                if (noted && options_.launch) {
                    step("launch", [&] {
                        const RunningGame game = delivery_.launch(scope);
                        Facts facts = {{"pidKnown", text(game.pid > 0)},
                                       {"bundleId", game.bundleId}};
                        return std::make_pair(game.pid, std::move(facts));
                    });
                }
            }
        }
    }

    // Stands outside the branches above, so it is reached whichever of them was taken. This works
    // because `step` turns an exception from its body into a report entry instead of letting it
    // end the run.
    if (delivery_.isActive()) {
        step("release", [&] {
            delivery_.release();
            return std::make_pair(true, Facts{{"copyRemoved", text(!delivery_.hasCopy())}});
        });
    }
    // Braced initialisers are evaluated left to right, so the emptiness check sees the steps
    // before they are moved out. A run without steps counts as failed.
    return PlatformSelfTestReport{ok_ && !steps_.empty(), std::move(steps_)};
}

// Registers a synthetic clip, sends it the way a recording is sent and compares the result with
// the view and the disk. It uses `synthetic_` unchecked, so callers must first make sure there is
// an uploader, as both do.
void Run::deliver(const GameScope& scope, bool isOnboarding) {
    const auto registered = step("register", [&] {
        SyntheticUpload::Registered clip = synthetic_->registerClip(platform_, scope);
        Facts facts = {{"audioTracks", text(clip.audioTracks)},
                       {"activeMs", text(clip.activeMs)},
                       {"bytes", text(clip.bytes)},
                       {"manifestStatus", clip.manifestStatus},
                       {"testMode", text(synthetic_->testMode())}};
        return std::make_pair(std::move(clip), std::move(facts));
    });
    if (!registered) return;

    const auto sent = step("send", [&] {
        // The cleanup callback does nothing because the canonical step looks on the disk for media
        // left behind.
        SendOutcome outcome = platform_.send(
            scope, isOnboarding, [] {}, options_.stop);
        uploaded_ = outcome.uploaded;
        // The braces pick the int64_t overload of `text`, since another integer type would be
        // ambiguous between it and the bool one, and they reject a narrowing conversion at compile
        // time.
        Facts facts = {{"uploaded", text(std::int64_t{outcome.uploaded})},
                       {"skipped", text(std::int64_t{outcome.skipped})},
                       {"minimumReached", text(outcome.minimumReached)},
                       {"receipt", text(outcome.receipt.has_value())},
                       {"acceptedActiveMs", text(outcome.acceptedActiveMs)},
                       {"minimumActiveMs", text(outcome.minimumActiveMs)}};
        return std::make_pair(true, std::move(facts));
    });
    if (!sent) return;

    const auto state = platform_.session().state();
    if (!state.view) return;
    const EnrollmentView view = *state.view;
    step("canonical", [&] {
        std::error_code error;
        // symlink_status examines the entry itself without following it, so even a dangling link
        // in place of the recording counts as media still present.
        const bool mediaDeleted = !std::filesystem::exists(
            std::filesystem::symlink_status(registered->recordingPath, error));
        const auto manifest =
            registered->recordingPath.parent_path() / std::string(RecordingStore::manifestName);
        const bool manifestKept =
            std::filesystem::exists(std::filesystem::symlink_status(manifest, error));
        // The same uploads in two shapes: kind and state as text for the report, with "?" for an
        // absent kind, and session id with state for the verdict.
        std::vector<std::string> uploadsText;
        std::vector<std::pair<std::string, std::string>> uploads;
        for (const auto& upload : view.uploads) {
            uploadsText.push_back(upload.kind.value_or("?") + ":" + upload.state);
            uploads.emplace_back(upload.clientSessionId, upload.state);
        }
        // A returned reason means failure and ends up in the report as "synthetic_" plus that
        // reason. The fixed "true" facts below are written only when there is none.
        if (const auto reason =
                SyntheticUpload::verdict(uploaded_, uploads, registered->clipName,
                                         view.receipt.has_value(), mediaDeleted, manifestKept)) {
            throw SyntheticUpload::VerdictFailure(*reason);
        }
        std::int64_t minimumActiveMs = 0;
        // The product saturates instead of overflowing, which would be undefined for signed
        // integers: 60 seconds give 60000, while a product out of range becomes the largest or,
        // for negative seconds, the smallest int64_t.
        if (__builtin_mul_overflow(view.minimumActiveSeconds, std::int64_t{1000},
                                   &minimumActiveMs)) {
            minimumActiveMs = view.minimumActiveSeconds < 0 ? INT64_MIN : INT64_MAX;
        }
        Facts facts = {{"state", view.state},
                       {"kind", view.kind.value_or("unknown")},
                       {"receipt", "true"},
                       {"acceptedActiveMs", text(view.acceptedActiveMs)},
                       {"minimumActiveMs", text(minimumActiveMs)},
                       {"uploads", joined(uploadsText, ",")},
                       {"mediaDeleted", "true"},
                       {"manifestKept", "true"}};
        return std::make_pair(true, std::move(facts));
    });
}

std::optional<DeliveryFacts> Run::currentFacts() {
    // Both arguments absent: the client derives them from the view it holds.
    return platform_.facts(std::nullopt, std::nullopt);
}

// Called after `deliver` whether or not the send succeeded, so the notes step checks for itself
// that delivery is complete. Each kind of feedback runs only if the options ask for it.
void Run::feedback() {
    if (options_.answerNotes) {
        step("notes", [&] {
            const auto before = currentFacts();
            if (!before || !before->delivered()) throw PlatformError::failed();
            // Owing nothing is a success. An onboarding ends here, because `facts` reports needed
            // notes only for another kind of session.
            if (!before->needsNotes) {
                Facts facts = {{"owed", "false"},
                               {"sent", "false"},
                               {"notesPending", text(before->notesPending)},
                               {"isOnboarding", text(before->isOnboarding)}};
                return std::make_pair(true, std::move(facts));
            }
            NotesDraft draft;
            for (const auto& question : NotesDraft::questions())
                draft.answers[question.id] = question.highest;
            const DeliveryFacts after = platform_.saveNotes(draft);
            // `saveNotes` returns normally even when the notes are merely waiting to be sent, so
            // arrival has to be checked here.
            if (after.needsNotes || after.notesPending) throw PlatformError::failed();
            Facts facts = {{"owed", "true"},
                           {"sent", "true"},
                           {"notesPending", text(after.notesPending)},
                           {"isOnboarding", text(before->isOnboarding)}};
            return std::make_pair(true, std::move(facts));
        });
    }
    if (options_.answerQuestionnaire) {
        step("questionnaire", [&] {
            const auto editor = platform_.questionnaireEditor();
            // No editor means that no questionnaire is open, which passes as not owed.
            if (!editor) return std::make_pair(true, Facts{{"owed", "false"}});
            const QuestionnaireOutcome outcome =
                platform_.submitQuestionnaire(SyntheticAnswers::answers(editor->form));
            // Only Delivered passes. SavedForRetry comes back without an exception, so it has to
            // be turned into a failure here, like the remaining outcomes.
            const auto* delivered = std::get_if<QuestionnaireOutcome::Delivered>(&outcome.value);
            if (delivered == nullptr) throw PlatformError::failed();
            Facts facts = {
                {"owed", "true"},
                {"questions", text(static_cast<std::int64_t>(editor->form.questions.size()))},
                {"formVersion", text(editor->form.formVersion)},
                {"needsQuestionnaire", text(delivered->facts.needsQuestionnaire)},
                {"questionnairePending", text(delivered->facts.questionnairePending)}};
            return std::make_pair(true, std::move(facts));
        });
    }
    // Fetches the facts anew, so it tests what the client holds after both steps and not what they
    // returned. Each half of the condition applies only to feedback that was requested.
    if (options_.answerNotes || options_.answerQuestionnaire) {
        step("receipt", [&] {
            const auto facts = currentFacts();
            if (!facts) throw PlatformError::failed();
            if ((options_.answerNotes && (facts->needsNotes || facts->notesPending)) ||
                (options_.answerQuestionnaire &&
                 (facts->needsQuestionnaire || facts->questionnairePending))) {
                throw PlatformError::failed();
            }
            Facts out = {{"receipt", text(facts->receiptId.has_value())},
                         {"delivered", text(facts->delivered())},
                         {"acceptedActiveMs", text(facts->acceptedActiveMs)},
                         {"minimumActiveMs", text(facts->minimumActiveMs)},
                         {"needsNotes", text(facts->needsNotes)},
                         {"needsQuestionnaire", text(facts->needsQuestionnaire)},
                         {"unsentRecordings", text(facts->unsentRecordings)},
                         {"deletedRecordings", text(facts->deletedRecordings)},
                         {"cleanupFailed", text(facts->cleanupFailed)}};
            return std::make_pair(true, std::move(out));
        });
    }
}

}  // namespace

PlatformSelfTestReport PlatformSelfTest::run(const Options& options, MacVarirodePlatform& platform,
                                             GameDelivery& delivery, SyntheticUpload* synthetic,
                                             MacGameInstaller::Delay delay,
                                             std::shared_ptr<const TimeSource> clock) {
    try {
        return Run(options, platform, delivery, synthetic, std::move(delay), std::move(clock))();
    } catch (...) {
        // Every step catches its own errors; this only guards the report itself.
        return PlatformSelfTestReport{false, {{"redeem", false, 0, "unexpected", {}}}};
    }
}

// Cuts the text at the first parenthesis, so "closed(42)" becomes "closed". Without one, `find`
// returns npos and `substr` keeps the whole text.
std::string PlatformSelfTest::caseName(std::string_view description) {
    return std::string(description.substr(0, description.find('(')));
}

// Rethrows the error to learn its type, then builds a prefix and a short case name. Details in
// parentheses and the messages of other exceptions stay out of the report.
std::string PlatformSelfTest::token(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GameFailureError& failure) {
        return "game_" + caseName(failure.failure.description());
    } catch (const PlatformError& platform) {
        return "platform_" + caseName(platform.description());
    } catch (const SyntheticUpload::VerdictFailure& verdict) {
        return "synthetic_" + verdict.reason;
    } catch (...) {
        return "unexpected";
    }
}

void PlatformSelfTest::defaultDelay(double seconds, std::stop_token stop) {
    // The negated comparison also catches NaN, for which `seconds > 0` is false. Infinity must be
    // turned away too, as converting it to an integer below would be undefined.
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    // The predicate stays false, so a spurious wake-up goes back to waiting; only the deadline or
    // a stop request ends the wait. A delay of 0.5 becomes 500000000 nanoseconds.
    wake.wait_for(held, stop,
                  std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000.0)),
                  [] { return false; });
}

}  // namespace tolvane
