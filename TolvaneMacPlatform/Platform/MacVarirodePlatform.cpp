/*
 * Connects the app's flow to a RecorderSession: session calls return an EnrollmentView, which
 * becomes SessionParameters, a game grant or an install check. make() builds the API client,
 * upload worker, outboxes and session, then hands them over in one Parts value. Most session calls
 * run through folded(), so the flow sees a PlatformError, while parameters() decides whether a
 * view is shown as a pending delivery or as a normal session. The Mac clip store is optional, and
 * several rules apply only when it is present.
 */
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

#include <algorithm>
#include <variant>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneCore/Feedback/QuestionnaireRecordFile.hpp"
#include "TolvaneCore/Transfer/URLSessionPartTransport.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Platform/SessionMapping.hpp"
#include "TolvaneMacPlatform/Delivery/UploadStoragePolicy.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"
#include "TolvaneMacPlatform/Platform/ProgressRelay.hpp"

namespace tolvane {

// Carries what make() has decided to the private state of the platform. The flags and policies are
// settled before construction, so the methods read them and do not work them out again.
struct MacVarirodePlatform::Parts {
    std::shared_ptr<const SystemTimeSource> time;
    std::shared_ptr<ProgressRelay> relay;
    std::shared_ptr<RecorderSession> session;
    bool recordingPathIsWired;
    DownloadUrlPolicy downloadPolicy;
    std::shared_ptr<MacClipStore> clipStore;
    bool verifiesGameObjectKey;
    std::optional<DevDeliveryOptions> devTestOptions;
};

namespace {

// Folds whatever a session call or the mapping threw into the flow's error.
template <typename Body>
auto folded(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const PlatformError&) {
        // A PlatformError passes through unchanged, and this handler must stand before the
        // catch-all, which would convert it a second time.
        throw;
    } catch (...) {
        throw PlatformError::from(std::current_exception());
    }
}

// Two absent contexts count as equal; an absent one and an empty string do not.
bool contextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

// Reads installPayload without testing it, so callers must first see isPrivateGame() return true.
// The policy is captured by reference, which is enough only while parse() runs.
std::optional<MacGamePackage> parsePackage(const EnrollmentView& view,
                                           const DownloadUrlPolicy& policy) {
    return MacGamePackage::parse(
        view.installPayload->rawPayload.objectValue(),
        [&policy](std::string_view address) { return policy.validate(address); });
}

bool isPrivateGame(const EnrollmentView& view) {
    return view.installPayload && view.installPayload->kind == "macos_private";
}

}  // namespace

// Returns null when the endpoint yields no usable server configuration, so callers must test the
// result before using it.
std::shared_ptr<MacVarirodePlatform> MacVarirodePlatform::make(
    const MacPlatformConfiguration& configuration, std::shared_ptr<RecorderClipStore> clips,
    const std::optional<std::string>& bundleId, URLSession urlSession,
    std::optional<bool> recordingPathIsWired, std::optional<DownloadUrlPolicy> downloadPolicy,
    std::shared_ptr<Sleeper> sleeper) {
    std::optional<ServerConfig> server;
    try {
        server = configuration.endpoint.serverConfig();
    } catch (...) {
        return nullptr;
    }
    if (server->isInvalid) return nullptr;

    // The storage fixture and test mode are DEV paths: a release executable
    // drops them even when handed a configuration that carries them.
    const bool dev = BuildMetadata::isDev(bundleId);
    // This one value feeds the upload check, the default download policy and the test options, so
    // clearing it here turns the fixture off in all three.
    const std::optional<std::int64_t> fixturePort =
        dev ? configuration.storageFixturePort : std::nullopt;

    Parts parts;
    parts.time = std::make_shared<const SystemTimeSource>();
    parts.relay = std::make_shared<ProgressRelay>();
    ClientInfo client{configuration.appVersion, configuration.osMajorVersion,
                      configuration.language, "macos"};
    auto api = std::make_shared<const APIClient>(*server, client, std::move(urlSession));
    // The part transport always makes its own session, whatever the API uses.
    auto transport = std::make_shared<URLSessionPartTransport>();
    auto worker = std::make_shared<UploadWorker>(
        api, nullptr, transport, configuration.appVersion, configuration.osMajorVersion, parts.time,
        nullptr, "window", RecordingPolicy::uploadTerminalReasons(),
        [fixturePort](const URL& url, const std::map<std::string, std::string>& headers) {
            UploadStoragePolicy::validate(url, headers, fixturePort);
        });
    std::shared_ptr<SessionNotesOutbox> notes;
    std::shared_ptr<QuestionnaireOutbox> questionnaire;
    // Without a feedback folder both outboxes stay null and the session is built without them.
    if (configuration.feedbackDirectory) {
        notes = std::make_shared<SessionNotesOutbox>(*configuration.feedbackDirectory, *parts.time);
        questionnaire = std::make_shared<QuestionnaireOutbox>(
            *configuration.feedbackDirectory, *parts.time, &QuestionnaireRecordFile::removeFile);
    }
    parts.session = std::make_shared<RecorderSession>(RecorderSession::Parts{
        .api = api,
        .worker = worker,
        .policy = configuration.endpoint.urlPolicy(),
        .installId = configuration.installId,
        .language = configuration.language,
        .clips = clips,
        .notes = notes,
        .questionnaire = questionnaire,
        .time = parts.time,
        .sleeper = std::move(sleeper),
    });
    // The cast gives null for another kind of store or for no store. That null later switches off
    // the send-stop, pending-delivery and recording-context steps.
    parts.clipStore = std::dynamic_pointer_cast<MacClipStore>(clips);
    // An explicit argument wins, even false; only an absent one falls back to whether a Mac clip
    // store exists.
    parts.recordingPathIsWired = recordingPathIsWired.value_or(parts.clipStore != nullptr);
    parts.downloadPolicy =
        downloadPolicy.value_or(DownloadUrlPolicy{dev, parts.clipStore != nullptr, fixturePort});
    // The storage key is checked only when both hold: a production endpoint and a Mac clip store.
    parts.verifiesGameObjectKey =
        std::holds_alternative<MacEndpoint::Production>(configuration.endpoint.kind) &&
        parts.clipStore != nullptr;
    if (configuration.devTestMode && dev)
        parts.devTestOptions = DevDeliveryOptions{true, fixturePort};

    auto platform = std::shared_ptr<MacVarirodePlatform>(new MacVarirodePlatform(std::move(parts)));
    // Installed at once rather than from a later task, so no progress of an
    // early send is lost; setting the delegate never waits.
    platform->session_->setDelegate(platform->relay_);
    return platform;
}

MacVarirodePlatform::MacVarirodePlatform(Parts parts)
    : time_(std::move(parts.time)),
      relay_(std::move(parts.relay)),
      session_(std::move(parts.session)),
      recordingPathIsWired_(parts.recordingPathIsWired),
      downloadPolicy_(parts.downloadPolicy),
      clipStore_(std::move(parts.clipStore)),
      verifiesGameObjectKey_(parts.verifiesGameObjectKey),
      devTestOptions_(parts.devTestOptions) {}

void MacVarirodePlatform::setProgressHandler(ProgressHandler handler) {
    relay_->setHandler(std::move(handler));
}

// The call and the mapping run inside the same folded(), so a failure in either reaches the caller
// as a PlatformError.
SessionParameters MacVarirodePlatform::mapped(const std::function<EnrollmentView()>& call,
                                              bool offerDelivery) const {
    return folded([&] { return parameters(call(), offerDelivery); });
}

SessionParameters MacVarirodePlatform::redeem(const std::string& code, std::stop_token stop) {
    // The view is fetched apart from its mapping so that the send stop can be lifted before
    // parameters() asks the store what is pending.
    const EnrollmentView view = folded([&] { return session_->redeem(code, stop); });
    if (view.state != "withdrawn" && !view.serverRecordingComplete() && !view.receipt &&
        clipStore_) {
        // Recordings held back by an earlier refusal may go again.
        clipStore_->setSendStop(view.participationId, view.recordingContextId, std::nullopt);
    }
    return folded([&] { return parameters(view, true); });
}

SessionParameters MacVarirodePlatform::refresh(std::stop_token stop) {
    return mapped([&] { return session_->refresh(stop); }, true);
}

SessionParameters MacVarirodePlatform::confirmConsent(
    const std::string& displayedContext, const std::set<std::string>& tickedCheckboxIds,
    std::stop_token stop) {
    return mapped(
        [&] { return session_->confirmConsent(displayedContext, tickedCheckboxIds, stop); }, true);
}

// Passes false so that a pending delivery cannot replace the normal mapping. That early result has
// isInstalled false, which confirmSteamInstall() would take for a failed confirmation.
SessionParameters MacVarirodePlatform::confirmInstalled(std::stop_token stop) {
    return mapped([&] { return session_->confirmInstalled(false, {}, stop); }, false);
}

// Has two outcomes. When delivery may be offered and recordings or results still wait, it returns
// a short delivery-pending result; otherwise it maps the whole view and then applies the local
// adjustments.
SessionParameters MacVarirodePlatform::parameters(const EnrollmentView& view,
                                                  bool offerDelivery) const {
    if (offerDelivery && clipStore_ && view.state != "withdrawn" &&
        (view.consentConfirmed || view.receipt)) {
        const std::int64_t minimumMs = view.minimumActiveSeconds * 1000;
        // One sign is enough. With a minimum of 600 seconds, minimumMs is 600000, so 600000
        // accepted milliseconds count as waiting. The test for a minimum above 0 matters, since a
        // minimum of 0 would otherwise be met with nothing accepted.
        const bool waiting = clipStore_->hasPending(view) || view.receipt.has_value() ||
                             view.state == "submitted" || view.serverRecordingComplete() ||
                             (minimumMs > 0 && view.acceptedActiveMs >= minimumMs);
        if (waiting) {
            SessionParameters p;
            p.participationId = view.participationId;
            p.codeName = view.codeName;
            p.gameName = view.game ? view.game->name : "";
            p.isOnboarding = view.kind == std::optional<std::string>("onboarding");
            p.requiredMs = minimumMs;
            p.capMs = 0;
            p.readiness = SessionReadiness::stepsPending;
            p.recordingContextId = view.recordingContextId;
            p.isInstalled = false;
            p.deliveryPending = true;
            p.acceptedActiveMs = view.acceptedActiveMs;
            return p;
        }
    }

    bool wired = recordingPathIsWired_;
    // With a Mac clip store, recording also needs a non-empty context id, because clips are tied
    // to a context.
    if (clipStore_) wired = wired && view.recordingContextId && !view.recordingContextId->empty();
    // Local copies let the callback hold its own values and not depend on this object.
    const DownloadUrlPolicy policy = downloadPolicy_;
    const bool verifiesKey = verifiesGameObjectKey_;
    SessionParameters p =
        SessionMapping::parameters(view, wired, [policy, verifiesKey](const EnrollmentView& v) {
            return delivery(v, policy, verifiesKey);
        });
    if (clipStore_) p.acceptedActiveMs = view.acceptedActiveMs;
    // A refused guide address removes only the guide and leaves a reason; the rest of the session
    // stands.
    if (p.guide && !downloadPolicy_.validate(p.guide->downloadURL.absoluteString())) {
        p.guide.reset();
        p.guideIgnoredReason = "the address fails the configured download policy";
    }
    // Runs after the mapping so that the test values replace the mapped ones. The delivery-pending
    // result has already returned and keeps the real minimum.
    if (devTestOptions_) {
        p.requiredMs = DevDeliveryOptions::requiredMs(p.isOnboarding);
        p.capMs = 0;
        p.bonusOverrideMs = 0;
    }
    return p;
}

// Answers with nothing when the game is not private, the package is absent or refused, or the key
// does not match. Exceptions other than GameError go on to the caller's folded().
std::optional<GameDeliveryInfo> MacVarirodePlatform::delivery(const EnrollmentView& view,
                                                              const DownloadUrlPolicy& policy,
                                                              bool verifiesKey) {
    if (!isPrivateGame(view)) return std::nullopt;
    std::optional<MacGamePackage> package;
    try {
        package = parsePackage(view, policy);
    } catch (const GameError&) {
        return std::nullopt;
    }
    if (!package) return std::nullopt;
    if (verifiesKey &&
        !DownloadUrlPolicy::matchesGameObject(package->downloadURL, package->sha256)) {
        return std::nullopt;
    }
    return GameDeliveryInfo{package->executable, package->bytes, package->unpackedBytes,
                            package->sha256};
}

// Checks the offer against a fresh view, confirms the install, then checks the reply again, since
// the participation, context or Steam offer may change between the two calls.
void MacVarirodePlatform::confirmSteamInstall(const SteamInstall& offer, const GameScope& scope,
                                              std::stop_token stop) {
    const auto stands = [&](const SessionParameters& p) {
        return p.participationId == scope.participationId &&
               contextsEqual(p.recordingContextId, scope.recordingContextId) &&
               p.steam == std::optional<SteamInstall>(offer);
    };
    const SessionParameters refreshed = refresh(stop);
    if (!stands(refreshed))
        throw GameFailureError(GameFailure::of(GameFailure::Kind::scopeChanged));
    // An install that is already confirmed ends here, so repeating the call sends no second
    // confirmation.
    if (refreshed.isInstalled) return;
    const SessionParameters confirmed = confirmInstalled(stop);
    if (!stands(confirmed))
        throw GameFailureError(GameFailure::of(GameFailure::Kind::scopeChanged));
    // The scope still matches but the install was not recorded, so this is a plain failure and not
    // a changed scope.
    if (!confirmed.isInstalled) throw PlatformError::failed();
}

RecordingBinding MacVarirodePlatform::bindCapture(const GameScope& scope) {
    const RecordingBinding binding = folded([&] { return session_->bindRecording(std::nullopt); });
    // Both context ids are tested for presence before they are dereferenced, so a missing one on
    // either side ends in sessionEnded. Unlike in confirmSteamInstall(), two absent contexts do
    // not match here.
    if (!binding.recordingContextId || binding.recordingContextId->empty() ||
        binding.participationId != scope.participationId || !scope.recordingContextId ||
        *scope.recordingContextId != *binding.recordingContextId) {
        throw PlatformError::sessionEnded();
    }
    return binding;
}

// Refreshes first so that the grant rests on the current enrollment and not on an earlier view. No
// private game or no package gives nothing, while a bad package throws a GameError, which
// delivery() would turn into no delivery.
std::optional<GameGrant> MacVarirodePlatform::currentGrant() {
    const EnrollmentView view = folded([&] { return session_->refresh({}); });
    if (!isPrivateGame(view)) return std::nullopt;
    const auto package = parsePackage(view, downloadPolicy_);  // its GameError passes unchanged
    if (!package) return std::nullopt;
    if (verifiesGameObjectKey_ &&
        !DownloadUrlPolicy::matchesGameObject(package->downloadURL, package->sha256)) {
        throw GameError(GameErrorCode::invalidPackage, "the game storage key is invalid", 0);
    }
    return GameGrant{*package, view.participationId, view.recordingContextId};
}

void MacVarirodePlatform::reportInstalled() {
    const EnrollmentView view = folded([&] { return session_->confirmInstalled(false, {}, {}); });
    // A reply without an error is not enough: the view must also show confirmed consent and the
    // state "installed".
    if (!view.consentConfirmed || view.state != "installed") throw PlatformError::failed();
}

}  // namespace tolvane
