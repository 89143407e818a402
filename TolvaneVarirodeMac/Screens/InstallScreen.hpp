#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <optional>
#include <string>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneMacCore/Flow/FlowNotice.hpp"
#include "TolvaneMacCore/Flow/FlowStepKinds.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"
#include "TolvaneMacCore/Game/GameInstallStatus.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

class RecorderFlow;

// The shared notice text of every flow notice (the access-code screen's mapping); the install
// and ready screens fall back to it for the notices they do not word themselves.
using SharedNoticeText = std::function<ScreenText(const FlowNotice&)>;

// What the install screen shows: the private build or the Steam install, its step, progress,
// notice and buttons.
struct InstallScreen {
    struct Input {
        std::optional<SessionParameters> session;
        std::optional<InstallStep> installStep;  // absent counts as ready
        std::optional<FlowNotice> banner;
        bool isRefreshing = false;
        GameInstallStatus installStatus;

        static Input from(const RecorderFlow& flow, const GameInstallStatus& status);
    };

    enum class Section {
        steamInstructions,  // instructions, links and the Steam hint
        downloadHint,       // the private build's hint and download size
        nothing,
        checking,  // an indeterminate indicator with "code.checking"
        progress,  // a bar with the percentage and the progress line
        installed,
        opening,  // a small indicator with "install.opening"
    };

    ScreenText title;
    std::optional<ScreenText> gameLine;
    Section section = Section::nothing;
    std::string instructions;  // joined by line feeds, shown as sent
    std::optional<URL> redeemLink;
    std::optional<URL> storeLink;
    std::optional<ScreenText> sizeLine;
    std::int64_t percent = 0;
    ScreenText progressLine;
    std::optional<ScreenText> notice;
    bool revealButton = false;  // the game copy could not be removed: open its folder

    bool backButton = false;
    bool refreshIndicator = false;
    std::optional<ScreenText> mainButton;  // sends installPressed; default action
    bool mainEnabled = false;
    bool cancelButton = false;  // sends cancelInstallPressed
    bool openButton = false;    // sends openGamePressed; default action

    static InstallScreen make(const Input& input, const SharedNoticeText& shared,
                              const std::locale& locale);

    // The text of a game failure (also the shared notice text of the `game` notice).
    static ScreenText text(const GameFailure& failure);
    // The install screen's own notice text.
    static ScreenText text(const FlowNotice& notice, const SharedNoticeText& shared);
    // The progress line under the bar.
    static ScreenText statusLine(const GameInstallStatus& status, const std::locale& locale);
};

}  // namespace tolvane
