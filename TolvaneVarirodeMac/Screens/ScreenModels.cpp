/*
 * Translates flow stages, notices, platform errors and per-screen inputs into the values a screen
 * draws: text keys with their arguments, flags for what is enabled or busy, and which screen or
 * button comes first. The make functions mostly start from a default model and fill in what the
 * input calls for, so an early return leaves the later fields at their defaults. Notices from the
 * access code, holding and consent inputs go through noticeText, which shares its closure and
 * unsupported wording with the unavailable screen. The one piece of shared state is the
 * replaceable wording for game failures, which has to be set before the first notice that needs it
 * is built.
 */
#include "TolvaneVarirodeMac/Screens/ScreenModels.hpp"

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneMacCore/Flow/RecordLength.hpp"

namespace tolvane::screens {
namespace {

// Merges several lambdas into one callable for std::visit by inheriting from them and lifting
// their call operators into a single overload set; without the using line the call would be
// ambiguous between the bases. A lambda for an exact type beats a generic `const auto&` one beside
// it, because overload resolution prefers a non-template on an equal match.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base types from the lambdas in the braces. C++17 needs this guide for an aggregate;
// C++20 can do without it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Only an absent server text selects the key: a present but empty string is still shown as it is.
ScreenText serverOr(const std::optional<std::string>& server, std::string key) {
    if (server) return ScreenText::plain(*server);
    return ScreenText::of(std::move(key));
}

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when CodeClosure grows.
std::string closureKey(CodeClosure closure) {
    switch (closure) {
        case CodeClosure::participationClosed:
            return "code.err.closed";
        case CodeClosure::sessionRecordingDone:
            return "code.err.recordingDone";
        case CodeClosure::onboardingDone:
            return "code.err.onboardingDone";
        case CodeClosure::onboardingInReview:
            return "code.err.onboardingReview";
        case CodeClosure::playWindowEnded:
            return "code.err.windowEnded";
    }
    // Reached only by a value that matches no case; it reads like a closed participation.
    return "code.err.closed";
}

// Serves both noticeText and UnavailableModel::make, so one reason has the same wording as a
// notice and as a whole screen.
std::string unsupportedKey(UnsupportedReason reason) {
    switch (reason) {
        case UnsupportedReason::notForThisPlatform:
            return "code.err.notForMac";
        case UnsupportedReason::guidedByQa:
            return "code.err.guided";
        case UnsupportedReason::missingDuration:
            return "code.err.duration";
        case UnsupportedReason::timeCapped:
            return "code.err.capped";
    }
    return "code.err.notForMac";
}

}  // namespace

// Hands out a reference to one process-wide function: assigning through it changes what noticeText
// says for a Game notice from then on. Being a local static, it is built on first use, so it can
// be set even during static initialisation. Setting it is not synchronised with calls, so do it
// before other threads build notices, and never assign an empty function, since calling one throws
// std::bad_function_call.
std::function<ScreenText(const GameFailure&)>& gameFailureText() {
    static std::function<ScreenText(const GameFailure&)> wording = [](const GameFailure&) {
        return ScreenText::of("code.err.failed");
    };
    return wording;
}

ScreenText noticeText(const FlowNotice& notice) {
    namespace n = flow_notice;
    // The generic lambda at the end takes whichever alternatives have none of their own. A new
    // notice type therefore compiles without a word and reads "code.err.unavailable" until it gets
    // a lambda here.
    return std::visit(
        Overloaded{
            [](const n::RateLimited& v) {
                auto text = ScreenText::of("code.err.rateLimit");
                // The wait is appended after the translated text rather than passed as an
                // argument: 5 minutes gives the suffix " (5 min)", and without a number the
                // sentence stands alone.
                if (v.minutes) text.suffix = " (" + std::to_string(*v.minutes) + " min)";
                return text;
            },
            [](const n::WrongPlatform& v) {
                return serverOr(v.serverText, "code.err.wrongPlatform");
            },
            [](const n::CodeReplaced& v) { return serverOr(v.serverText, "code.err.replaced"); },
            [](const n::AgreementNotSigned& v) {
                return serverOr(v.serverText, "code.err.notSigned");
            },
            [](const n::Game& v) { return gameFailureText()(v.failure); },
            [](const n::CodeClosed& v) { return ScreenText::of(closureKey(v.closure)); },
            [](const n::SessionUnsupported& v) { return ScreenText::of(unsupportedKey(v.reason)); },
            [](const n::CodeMalformed&) { return ScreenText::of("code.err.malformed"); },
            [](const n::CodeRejected&) { return ScreenText::of("code.err.rejected"); },
            [](const n::Offline&) { return ScreenText::of("code.err.offline"); },
            [](const n::SessionChanged&) { return ScreenText::of("code.err.sessionChanged"); },
            [](const n::ConsentOutdated&) { return ScreenText::of("code.err.consentOutdated"); },
            [](const n::ConsentIncomplete&) {
                return ScreenText::of("code.err.consentIncomplete");
            },
            [](const n::ServerNotReady&) { return ScreenText::of("code.err.serverNotReady"); },
            [](const n::RequestFailed&) { return ScreenText::of("code.err.failed"); },
            [](const n::SessionEnded&) { return ScreenText::of("code.err.sessionEnded"); },
            // bonus, platformUnavailable, gameGone, notEnoughSpace, startFailed,
            // resumeFocusTimedOut, warningBeforeRequired
            [](const auto&) { return ScreenText::of("code.err.unavailable"); },
        },
        notice);
}

bool openServerLink(const MacEndpoint& endpoint, const std::string& link,
                    const std::function<void(const std::string&)>& open) {
    // The endpoint's check comes before the callback, so a link it does not allow never reaches
    // `open`. False tells the caller that nothing was opened.
    if (!open || !endpoint.allowsPageLink(link)) return false;
    open(link);
    return true;
}

// Decides the wording of deliveryStatus and, in HoldingModel::make, whether a first button is
// offered at all. No error means no.
bool needsReauthentication(const std::optional<PlatformError>& error) {
    if (!error) return false;
    using E = PlatformError;
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The answer depends on the error's type alone, not on its contents. An alternative
            // missing from this list counts as an ordinary failure, so a new error type has to be
            // added here if trying again cannot cure it.
            return std::is_same_v<T, E::UpgradeRequired> || std::is_same_v<T, E::WrongPlatform> ||
                   std::is_same_v<T, E::CodeReplaced> || std::is_same_v<T, E::CodeClosed> ||
                   std::is_same_v<T, E::SessionUnsupported> || std::is_same_v<T, E::CodeRejected> ||
                   std::is_same_v<T, E::ServerNotReady> || std::is_same_v<T, E::SessionEnded>;
        },
        error->value());
}

// ---- root view ----

ScreenKind screenFor(FlowStage stage, bool unavailable) {
    // `unavailable` matters at the access code stage only; elsewhere it is ignored.
    switch (stage) {
        case FlowStage::permissions:
            return ScreenKind::permissions;
        case FlowStage::accessCode:
            return unavailable ? ScreenKind::unavailable : ScreenKind::accessCode;
        case FlowStage::consent:
            return ScreenKind::consent;
        case FlowStage::guide:
            return ScreenKind::guide;
        case FlowStage::briefing:
            return ScreenKind::briefing;
        case FlowStage::install:
            return ScreenKind::install;
        case FlowStage::chooseGame:
            return ScreenKind::chooseGame;
        // Three stages share one screen kind, so going from ready through the countdown to
        // starting does not change screens. Recording and stopping are paired the same way below.
        case FlowStage::ready:
        case FlowStage::countdown:
        case FlowStage::starting:
            return ScreenKind::ready;
        case FlowStage::holding:
            return ScreenKind::holding;
        case FlowStage::recording:
        case FlowStage::stopping:
            return ScreenKind::recording;
        case FlowStage::summary:
            return ScreenKind::summary;
        case FlowStage::sending:
            return ScreenKind::sending;
        case FlowStage::notes:
            return ScreenKind::notes;
        case FlowStage::questionnaire:
            return ScreenKind::questionnaire;
        case FlowStage::done:
            return ScreenKind::done;
    }
    // A value outside the enumerators falls back to entering a code.
    return ScreenKind::accessCode;
}

RootModel RootModel::make(const RootInput& input) {
    RootModel model;
    // The gate comes first and leaves at once: banner and screen keep their defaults, so a caller
    // has to look at updateGate before reading either.
    if (input.updateHarness || input.updateBlocksAccess) {
        model.updateGate = true;
        return model;
    }
    // Just these two states give the banner something to offer, an install or a retry. A check or
    // an installation in progress raises none.
    const bool offered = std::holds_alternative<RecorderUpdateFlow::Available>(input.updateState) ||
                         std::holds_alternative<RecorderUpdateFlow::Failed>(input.updateState);
    // An offer alone is not enough: the current activity must also permit an update.
    model.updateBanner = input.activity.canUpdate() && offered;
    model.screen = screenFor(input.stage,
                             input.stage == FlowStage::accessCode && input.unavailable.has_value());
    return model;
}

// ---- update screen ----

UpdateScreenModel UpdateScreenModel::make(const RecorderUpdateFlow& flow, bool wholeWindow) {
    UpdateScreenModel model;
    model.title = wholeWindow;
    // A requirement changes the wording for an available or idle update; the other states read the
    // same with or without one.
    const bool required = flow.requirement().has_value();
    // The lambdas write into `model` by reference. There is no generic one, so a new update state
    // fails to compile here until it is given its own.
    std::visit(Overloaded{
                   [&](const RecorderUpdateFlow::Available& v) {
                       model.text =
                           ScreenText::of(required ? "update.requiredVersion" : "update.available",
                                          {v.release.version});
                       model.action = Action::install;
                   },
                   [&](const RecorderUpdateFlow::Failed& v) {
                       switch (v.failure) {
                           case RecorderUpdateFlow::Failure::unavailable:
                               model.text = ScreenText::of("update.unavailable");
                               break;
                           case RecorderUpdateFlow::Failure::install:
                               model.text = ScreenText::of("update.failed");
                               break;
                           case RecorderUpdateFlow::Failure::moveToApplications:
                               model.text = ScreenText::of("update.move");
                               break;
                       }
                       // The three failures differ in text only; they share the retry action.
                       model.action = Action::retry;
                   },
                   [&](const RecorderUpdateFlow::Idle&) {
                       // Idle without a requirement leaves text, action and progress at their
                       // defaults.
                       if (required) model.text = ScreenText::of("update.required");
                   },
                   [&](const RecorderUpdateFlow::Checking&) {
                       // A check shown outside the whole window fills in nothing, so it neither
                       // shows a text nor starts a progress indicator there.
                       if (!wholeWindow) return;
                       model.text = ScreenText::of("update.checking");
                       model.progress = true;
                   },
                   [&](const RecorderUpdateFlow::Installing&) {
                       model.text = ScreenText::of("update.updating");
                       model.progress = true;
                   },
                   [&](const RecorderUpdateFlow::Restarting&) {
                       model.text = ScreenText::of("update.restarting");
                       model.progress = true;
                   },
               },
               flow.state());
    return model;
}

// ---- access code and unavailable ----

AccessCodeModel AccessCodeModel::make(const AccessCodeInput& input) {
    AccessCodeModel model;
    if (input.banner) model.notice = noticeText(*input.banner);
    // The button and the checking indicator are opposites, both taken from isRedeeming, so a
    // second redeem cannot be started from an enabled button while one is running.
    model.continueEnabled = !input.isRedeeming;
    model.checking = input.isRedeeming;
    // A local endpoint wins over isDev because its label says more: port 8080 is passed on as
    // "8080". The plain label is for a development setup whose endpoint is not local.
    if (const auto* local = std::get_if<MacEndpoint::Local>(&input.endpoint.kind)) {
        model.devLabel = ScreenText::of("code.dev.local", {std::to_string(local->port)});
    } else if (input.isDev) {
        model.devLabel = ScreenText::of("code.dev");
    }
    return model;
}

UnavailableModel UnavailableModel::make(const UnavailableKind& kind) {
    namespace u = unavailable_kind;
    // Closed and replaced codes share a title and differ in the text below it. With no generic
    // lambda, a new kind must be given its wording here before this compiles.
    return std::visit(
        Overloaded{
            [](const u::Unsupported& v) {
                return UnavailableModel{"un.title", ScreenText::of(unsupportedKey(v.reason))};
            },
            [](const u::Closed& v) {
                return UnavailableModel{"un.closedTitle", ScreenText::of(closureKey(v.closure))};
            },
            [](const u::Replaced& v) {
                return UnavailableModel{"un.closedTitle",
                                        serverOr(v.serverText, "code.err.replaced")};
            },
        },
        kind);
}

// ---- permissions ----

PermissionsModel PermissionsModel::make(const PermissionSnapshot& snapshot, bool holdsSummary) {
    PermissionsModel model;
    model.screen.granted = snapshot.screenRecording;
    model.screen.stateKey =
        snapshot.screenRecording ? "permissions.state.ready" : "permissions.state.missing";
    model.screen.needKey = "permissions.screen.need";
    // A hint is given only while the permission is missing; the microphone below follows the same
    // rule.
    if (!snapshot.screenRecording) model.screen.hintKey = "permissions.screen.missing";

    auto& mic = model.microphone;
    mic.granted = snapshot.microphone == MicrophoneState::authorized;
    mic.needKey = "permissions.mic.need";
    // The reason matters here, unlike for the screen: a refusal and a missing input get different
    // state and hint texts, though neither counts as granted.
    switch (snapshot.microphone) {
        case MicrophoneState::authorized:
            mic.stateKey = "permissions.state.ready";
            break;
        case MicrophoneState::denied:
            // The sound server turned the connection away.
            mic.stateKey = "permissions.state.refused";
            mic.hintKey = "permissions.mic.refused";
            break;
        case MicrophoneState::notDetermined:
        case MicrophoneState::restricted:
            // No server, or a server without a default input.
            mic.stateKey = "permissions.state.missing";
            mic.hintKey = "permissions.mic.missing";
            break;
    }
    model.recordingSaved = holdsSummary;
    return model;
}

// ---- holding ----

std::optional<DeliveryStatusLine> deliveryStatus(const std::optional<DeliveryFacts>& facts,
                                                 const std::optional<PlatformError>& error) {
    // An error outranks the facts, even facts that say delivered. The flag in the result is true
    // for the two error lines and false for the waiting ones below.
    if (error) {
        return DeliveryStatusLine{
            ScreenText::of(needsReauthentication(error) ? "delivery.reauth" : "delivery.failed"),
            true};
    }
    // Nothing known and nothing left to deliver both mean no status line.
    if (!facts || facts->delivered()) return std::nullopt;
    if (facts->minimumReached)
        return DeliveryStatusLine{ScreenText::of("delivery.waitReceipt"), false};
    // Accepted time above the minimum while the platform still says "not reached" reads 0:00.
    const std::int64_t left = facts->acceptedActiveMs < facts->minimumActiveMs
                                  ? facts->minimumActiveMs - facts->acceptedActiveMs
                                  : 0;
    // With a minimum of 600000 ms and 450000 ms accepted, 150000 ms goes to the formatter; with
    // 700000 ms accepted, 0 does.
    return DeliveryStatusLine{
        ScreenText::of("delivery.remaining",
                       {RecordingPolicy::formatDuration(left < 1 ? 0 : left)}),
        false};
}

HoldingModel HoldingModel::make(const HoldingInput& input) {
    HoldingModel model;
    model.refreshEnabled = !input.isRefreshing;
    // A pending delivery takes over the screen and returns early, so title, body, notice and
    // checking stay at their defaults.
    if (input.session && input.session->deliveryPending) {
        model.pendingDelivery = true;
        model.status = deliveryStatus(input.facts, input.deliveryError);
        // The order matters. An error that needs a new sign-in offers no first button; facts short
        // of the minimum offer a refresh, as sending would not help yet; everything else offers
        // sending, including when no facts are known.
        if (needsReauthentication(input.deliveryError)) {
            model.first = FirstButton::none;
        } else if (input.facts && !input.facts->minimumReached) {
            model.first = FirstButton::refresh;
        } else {
            model.first = FirstButton::send;
        }
        return model;
    }
    // Any reason other than noBuild gets the wording about steps.
    const bool noBuild = input.reason == HoldingReason::noBuild;
    model.titleKey = noBuild ? "code.hold.noBuild.title" : "code.hold.steps.title";
    model.bodyKey = noBuild ? "code.hold.noBuild.body" : "code.hold.steps.body";
    if (input.session && !input.session->codeName.empty()) {
        model.accepted = ScreenText::of("code.hold.accepted", {input.session->codeName});
    }
    if (input.banner) model.notice = noticeText(*input.banner);
    model.first = FirstButton::refresh;
    model.checking = input.isRefreshing;
    return model;
}

// ---- briefing ----

ScreenText BriefingModel::lengthText(std::int64_t requiredMs) {
    // The singular has keys of its own and takes no number; other counts are passed as the
    // argument. A unit other than minutes is worded in seconds.
    const RecordLength length = RecordLength::from(requiredMs);
    if (length.unit == RecordLength::Unit::minutes) {
        if (length.isSingular()) return ScreenText::of("brief.record.minute");
        return ScreenText::of("brief.record.minutes", {length.count});
    }
    if (length.isSingular()) return ScreenText::of("brief.record.second");
    return ScreenText::of("brief.record.seconds", {length.count});
}

BriefingModel BriefingModel::make(const std::optional<SessionParameters>& session) {
    BriefingModel model;
    if (session) {
        model.game = ScreenText::of("brief.game", {session->gameName});
        model.length = lengthText(session->requiredMs);
        model.pause = ScreenText::of("brief.pause",
                                     {RecordingPolicy::formatDuration(session->pauseLimitMs())});
    }
    // False only for a session that has an install step; without a session the terms are shown.
    model.showTerms = !session || !session->hasInstallStep();
    return model;
}

// ---- consent ----

ConsentModel ConsentModel::make(const ConsentInput& input) {
    ConsentModel model;
    model.backEnabled = !input.isConfirming;
    model.busy = input.isConfirming;
    // A refresh locks the boxes and confirming, but not the way back; only a confirmation under
    // way locks that too.
    model.boxesEnabled = !input.isConfirming && !input.isRefreshing;
    if (input.banner) model.notice = noticeText(*input.banner);
    // The flags and the notice are set before the two early returns, so they hold without a
    // session. A session without a consent request adds at most the game's name, and hasRequest
    // then tells the screen that no boxes follow.
    if (!input.session) return model;
    const auto& session = *input.session;
    if (ConsentRequest::shouldShowGame(session.gameName)) {
        model.game = ScreenText::of("confirm.game", {session.gameName});
    }
    if (!session.consent) return model;
    const auto& request = *session.consent;
    model.hasRequest = true;
    // Zero or a negative duration gives no line.
    if (request.durationMinutes > 0) {
        model.duration = ScreenText::of("confirm.duration", {request.durationMinutes});
    }
    for (const auto& document : request.documents) {
        // A document without an address has nothing to open, so it is left out of the list.
        if (!document.url) continue;
        model.documents.push_back(
            {ScreenText::of("confirm.read", {document.title}), document.url->absoluteString()});
    }
    // Ticks of another consent context never count.
    const bool sameContext = input.ticks.contextKey == request.contextKey;
    // The box text is kept twice, parsed for its bold parts and as plain text, while the tick is
    // looked up by the box's id, not its position.
    for (const auto& box : request.boxes) {
        model.boxes.push_back({box.id, BoldMarkup::parse(box.text), BoldMarkup::plain(box.text),
                               sameContext && input.ticks.ticked.contains(box.id)});
    }
    model.confirmEnabled =
        input.ticks.allTicked(request) && !input.isConfirming && !input.isRefreshing;
    return model;
}

// ---- guide ----

GuideModel GuideModel::make(const GuideInput& input) {
    GuideModel model;
    const auto& screen = input.screen;
    model.restarted = screen.restarted();
    model.attempt = screen.attempt();
    using Kind = GuideScreen::Stage::Kind;
    switch (screen.stage().kind) {
        case Kind::intro:
            model.page = Page::intro;
            break;
        case Kind::downloading:
            model.page = Page::downloading;
            model.progress = input.progress;
            break;
        case Kind::failed:
            // Failures other than a download one share the playback page, the only page that
            // carries the contact address.
            if (screen.stage().failure == GuideScreen::Failure::download) {
                model.page = Page::downloadFailed;
            } else {
                model.page = Page::playbackFailed;
                model.contactURL = input.contactURL;
            }
            break;
        case Kind::playing:
            // Playing without an attempt has nothing to show in a player, so the page stays empty.
            model.page = screen.attempt() ? Page::player : Page::empty;
            break;
        case Kind::check:
            model.page = Page::check;
            // The rows follow the order of allCases, and a new tick needs a case below or its row
            // gets an empty key.
            for (const GuideTick tick : guide_tick::allCases) {
                std::string key;
                switch (tick) {
                    case GuideTick::speakLoudly:
                        key = "guide.check.speak";
                        break;
                    case GuideTick::sayWhatYouThink:
                        key = "guide.check.think";
                        break;
                    case GuideTick::describeWhatYouSee:
                        key = "guide.check.describe";
                        break;
                }
                model.checks.push_back({tick, key, screen.ticks().contains(tick)});
            }
            // Set on the check page only; elsewhere it keeps its default.
            model.canContinue = screen.canContinue();
            break;
    }
    return model;
}

// Formats minutes and seconds, rounding down: 125.9 becomes 125 and reads "2:05". Minutes do not
// roll over into hours, so 3725 reads "62:05".
std::string GuideModel::clock(double seconds) {
    double whole = std::floor(seconds);
    // Written as a negated comparison because NaN compares false with everything; `whole <= 0`
    // would let it through to the integer conversion.
    if (!(whole > 0)) whole = 0;  // negatives and NaN
    // Beyond any real video; keeps the conversion defined.
    if (whole > 1e12) whole = 1e12;
    const auto total = static_cast<std::int64_t>(whole);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
    return buffer;
}

// The elapsed time is the first argument and the total the second; the wording of "guide.clock"
// relies on that order.
ScreenText GuideModel::clockLine(double elapsed, double total) {
    return ScreenText::of("guide.clock", {clock(elapsed), clock(total)});
}

}  // namespace tolvane::screens
