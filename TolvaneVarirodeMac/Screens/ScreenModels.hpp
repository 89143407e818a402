#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Guide/GuideScreen.hpp"
#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Flow/BoldMarkup.hpp"
#include "TolvaneMacCore/Flow/ConsentTicks.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Flow/UpdateActivity.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneMacCore/Recording/PermissionSnapshot.hpp"
#include "TolvaneMacCore/Update/RecorderUpdateFlow.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"

// The screens as pure values: the state they are given in, the texts (keys with their
// arguments), enabled states and actions out. The Qt widgets only apply these.
namespace tolvane::screens {

// The text of a flow notice on the access-code, consent and holding screens.
ScreenText noticeText(const FlowNotice& notice);
// The wording of a game failure inside a notice; the install screen replaces it with its own.
std::function<ScreenText(const GameFailure&)>& gameFailureText();

// Opens a link the server named only when the endpoint's link policy accepts it; true when
// it was handed to `open`.
bool openServerLink(const MacEndpoint& endpoint, const std::string& link,
                    const std::function<void(const std::string&)>& open);

// True when the last delivery error means the participant must enter the code again.
bool needsReauthentication(const std::optional<PlatformError>& deliveryError);

// ---- root view ----

enum class ScreenKind {
    permissions,
    accessCode,
    unavailable,
    consent,
    guide,
    briefing,
    install,
    chooseGame,
    ready,
    holding,
    recording,
    summary,
    sending,
    notes,
    questionnaire,
    done,
};

ScreenKind screenFor(FlowStage stage, bool unavailable);

struct RootInput {
    FlowStage stage = FlowStage::permissions;
    std::optional<UnavailableKind> unavailable;
    UpdateActivity activity;
    bool updateHarness = false;
    bool updateBlocksAccess = false;
    RecorderUpdateFlow::State updateState = RecorderUpdateFlow::Idle{};
};

struct RootModel {
    // The update screen covers the whole window; no stage screen is built.
    bool updateGate = false;
    // The update screen shows as a banner above the stage screen.
    bool updateBanner = false;
    std::optional<ScreenKind> screen;

    static RootModel make(const RootInput& input);
    friend bool operator==(const RootModel&, const RootModel&) = default;
};

// ---- update screen ----

struct UpdateScreenModel {
    enum class Action { none, install, retry };

    bool title = false;
    std::optional<ScreenText> text;
    Action action = Action::none;
    bool progress = false;

    // `wholeWindow`: the harness is in force or the update blocks access.
    static UpdateScreenModel make(const RecorderUpdateFlow& flow, bool wholeWindow);
    friend bool operator==(const UpdateScreenModel&, const UpdateScreenModel&) = default;
};

// ---- access code and unavailable ----

struct AccessCodeInput {
    std::optional<FlowNotice> banner;
    bool isRedeeming = false;
    MacEndpoint endpoint{MacEndpoint::None{}};
    bool isDev = false;
};

struct AccessCodeModel {
    std::optional<ScreenText> notice;
    bool continueEnabled = true;
    bool checking = false;
    std::optional<ScreenText> devLabel;

    static AccessCodeModel make(const AccessCodeInput& input);
    friend bool operator==(const AccessCodeModel&, const AccessCodeModel&) = default;
};

struct UnavailableModel {
    std::string titleKey;
    ScreenText message;

    static UnavailableModel make(const UnavailableKind& kind);
    friend bool operator==(const UnavailableModel&, const UnavailableModel&) = default;
};

// ---- permissions ----

// This host has no per-application grant: screen capture needs an X display that offers
// window capture, the microphone a sound server with a default input. The screen says what is
// needed and what to check; "try again" probes once more.
struct PermissionRowModel {
    bool granted = false;
    std::string stateKey;
    // What the recorder needs for it on this desktop; always shown.
    std::string needKey;
    // What to check while it is missing; empty while it is there.
    std::string hintKey;
    friend bool operator==(const PermissionRowModel&, const PermissionRowModel&) = default;
};

struct PermissionsModel {
    PermissionRowModel screen;
    PermissionRowModel microphone;
    bool recordingSaved = false;

    static PermissionsModel make(const PermissionSnapshot& snapshot, bool holdsSummary);
    friend bool operator==(const PermissionsModel&, const PermissionsModel&) = default;
};

// ---- holding ----

struct HoldingInput {
    std::optional<SessionParameters> session;
    std::optional<HoldingReason> reason;
    std::optional<FlowNotice> banner;
    bool isRefreshing = false;
    std::optional<DeliveryFacts> facts;
    std::optional<PlatformError> deliveryError;
};

struct DeliveryStatusLine {
    ScreenText text;
    bool red = false;
    friend bool operator==(const DeliveryStatusLine&, const DeliveryStatusLine&) = default;
};

std::optional<DeliveryStatusLine> deliveryStatus(const std::optional<DeliveryFacts>& facts,
                                                 const std::optional<PlatformError>& error);

struct HoldingModel {
    enum class FirstButton { none, refresh, send };

    bool pendingDelivery = false;
    // Pending-delivery page.
    std::optional<DeliveryStatusLine> status;
    FirstButton first = FirstButton::none;
    // Holding page.
    std::string titleKey;
    std::optional<ScreenText> accepted;
    std::string bodyKey;
    std::optional<ScreenText> notice;
    bool checking = false;
    // Both pages: the refresh button (where shown) is enabled.
    bool refreshEnabled = true;

    static HoldingModel make(const HoldingInput& input);
    friend bool operator==(const HoldingModel&, const HoldingModel&) = default;
};

// ---- briefing ----

struct BriefingModel {
    std::optional<ScreenText> game;
    std::optional<ScreenText> length;
    std::optional<ScreenText> pause;
    bool showTerms = true;

    static ScreenText lengthText(std::int64_t requiredMs);
    static BriefingModel make(const std::optional<SessionParameters>& session);
    friend bool operator==(const BriefingModel&, const BriefingModel&) = default;
};

// ---- consent ----

struct ConsentInput {
    std::optional<SessionParameters> session;
    ConsentTicks ticks;
    bool isConfirming = false;
    bool isRefreshing = false;
    std::optional<FlowNotice> banner;
};

struct ConsentModel {
    struct Document {
        ScreenText label;
        std::string url;
        friend bool operator==(const Document&, const Document&) = default;
    };
    struct Box {
        std::string id;
        std::vector<BoldMarkup::Piece> pieces;
        std::string accessibleText;
        bool ticked = false;
        friend bool operator==(const Box&, const Box&) = default;
    };

    std::optional<ScreenText> game;
    std::optional<ScreenText> duration;
    bool hasRequest = false;
    std::vector<Document> documents;
    std::vector<Box> boxes;
    bool boxesEnabled = true;
    bool backEnabled = true;
    bool busy = false;
    bool confirmEnabled = false;
    std::optional<ScreenText> notice;

    static ConsentModel make(const ConsentInput& input);
    friend bool operator==(const ConsentModel&, const ConsentModel&) = default;
};

// ---- guide ----

struct GuideInput {
    GuideScreen screen;
    std::optional<double> progress;
    // The session's contact address, when the endpoint's link policy accepts it.
    std::optional<std::string> contactURL;
};

struct GuideModel {
    enum class Page { intro, downloading, downloadFailed, playbackFailed, player, check, empty };
    struct Check {
        GuideTick tick;
        std::string key;
        bool ticked = false;
        friend bool operator==(const Check&, const Check&) = default;
    };

    Page page = Page::intro;
    bool restarted = false;
    std::optional<double> progress;
    std::optional<std::string> contactURL;
    std::vector<Check> checks;
    bool canContinue = false;
    std::optional<GuideAttempt> attempt;

    static GuideModel make(const GuideInput& input);
    // Whole seconds below the value, negatives as 0, "M:SS" with minutes not capped.
    static std::string clock(double seconds);
    static ScreenText clockLine(double elapsed, double total);
    static std::string toggleKey(bool isPlaying) {
        return isPlaying ? "guide.pause" : "guide.resume";
    }
    friend bool operator==(const GuideModel&, const GuideModel&) = default;
};

}  // namespace tolvane::screens
