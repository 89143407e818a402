/*
 * Builds a plain value that says everything the install screen has to draw, so the choices can be
 * made and checked without a widget. `from` takes a snapshot of the flow and the install status,
 * and `make` picks the section and the buttons from the step and from whether the session has a
 * Steam part. The banner is handled after the step: `text` words it, while `statusLine` words the
 * running download. Nothing is kept between calls, so a caller builds a fresh value for each
 * change.
 */
#include "TolvaneVarirodeMac/Screens/InstallScreen.hpp"

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace tolvane {

// The braces fill `Input` by position, so these values must stay in the order in which the struct
// declares its fields.
InstallScreen::Input InstallScreen::Input::from(const RecorderFlow& flow,
                                                const GameInstallStatus& status) {
    return Input{flow.session(), flow.installStep(), flow.banner(), flow.isRefreshing(), status};
}

InstallScreen InstallScreen::make(const Input& in, const SharedNoticeText& shared,
                                  const std::locale& locale) {
    InstallScreen screen;
    // Empty both without a session and for a session without a Steam part, so the checks of
    // `steam` below need no second look at the session.
    const std::optional<SteamInstall> steam = in.session ? in.session->steam : std::nullopt;
    const InstallStep step = in.installStep.value_or(InstallStep::ready);

    screen.title = ScreenText::of("install.title");
    if (in.session) screen.gameLine = ScreenText::of("brief.game", in.session->gameName);

    switch (step) {
        case InstallStep::ready:
            // The Steam part wins if a session also has a delivery. With neither, the section
            // stays `nothing`, yet the main button below is still offered.
            if (steam) {
                screen.section = Section::steamInstructions;
                for (std::size_t i = 0; i < steam->instructions().size(); ++i) {
                    // The line feed goes in front of each entry but the first, so two instructions
                    // "A" and "B" become "A\nB" with no line feed at the end.
                    if (i) screen.instructions += '\n';
                    screen.instructions += steam->instructions()[i];
                }
                screen.redeemLink = steam->redemptionURL();
                screen.storeLink = steam->storeURL();
            } else if (in.session && in.session->delivery) {
                screen.section = Section::downloadHint;
                screen.sizeLine = ScreenText::of(
                    "install.size",
                    ScreenNumbers::oneDecimal(
                        GameInstallStatus::mebibytes(in.session->delivery->bytes), locale));
            }
            screen.backButton = true;
            screen.refreshIndicator = in.isRefreshing;
            screen.mainButton = ScreenText::of(steam ? "install.steam.confirm" : "install.button");
            // During a refresh the button stays in place but is disabled, next to the indicator,
            // so no install can be started from a session that is just being fetched again.
            screen.mainEnabled = !in.isRefreshing;
            break;
        case InstallStep::installing:
            if (steam) {
                // The Steam path has no byte counts to show, so it gets the indeterminate section
                // and no cancel button; percentage, progress line and cancel belong to the
                // download alone.
                screen.section = Section::checking;
            } else {
                screen.section = Section::progress;
                screen.percent = in.installStatus.percent();
                screen.progressLine = statusLine(in.installStatus, locale);
                screen.cancelButton = true;
            }
            break;
        case InstallStep::installed:
            screen.section = Section::installed;
            screen.backButton = true;
            screen.openButton = true;
            break;
        // While the game is being opened no button is offered, not even back.
        case InstallStep::launching:
            screen.section = Section::opening;
            break;
    }

    // Independent of the step, so a notice can stand beside any section. The reveal button
    // compares the whole notice, which means that only a `Game` notice with the cleanup failure
    // brings it up.
    if (in.banner) {
        screen.notice = text(*in.banner, shared);
        screen.revealButton =
            *in.banner ==
            FlowNotice{flow_notice::Game{GameFailure::of(GameFailure::Kind::cleanupFailed)}};
    }
    return screen;
}

// Maps each failure kind to its string key; the kinds without wording of their own share the
// general failure text. The switch has no default, so a compiler can warn about a kind that was
// not added here, and the return after it catches values outside the enumeration.
ScreenText InstallScreen::text(const GameFailure& failure) {
    using Kind = GameFailure::Kind;
    switch (failure.kind) {
        case Kind::cancelled:
            return ScreenText::of("install.err.cancelled");
        case Kind::downloadFailed:
            return ScreenText::of("install.err.download");
        case Kind::linkExpired:
            return ScreenText::of("install.err.linkExpired");
        case Kind::checksumFailed:
            return ScreenText::of("install.err.checksum");
        case Kind::diskSpace:
            return ScreenText::of("install.err.disk");
        case Kind::archiveInvalid:
            return ScreenText::of("install.err.archive");
        case Kind::launchBlocked:
            return ScreenText::of("install.err.blocked");
        case Kind::archUnsupported:
            return ScreenText::of("install.err.arch");
        case Kind::alreadyRunning:
            return ScreenText::of("install.err.running");
        case Kind::changedAfterVerification:
            return ScreenText::of("install.err.changed");
        case Kind::launchFailed:
            return ScreenText::of("install.err.launch");
        case Kind::cleanupFailed:
            return ScreenText::of("install.err.cleanup");
        case Kind::scopeChanged:
        case Kind::platform:
            return ScreenText::of("code.err.failed");
    }
    return ScreenText::of("code.err.failed");
}

// Words the notices that belong to installing and hands the others to `shared`. An empty `shared`
// gives an empty text, because calling an empty std::function would throw.
ScreenText InstallScreen::text(const FlowNotice& notice, const SharedNoticeText& shared) {
    using namespace flow_notice;
    if (const auto* game = std::get_if<Game>(&notice)) return text(game->failure);
    if (std::holds_alternative<GameGone>(notice)) return ScreenText::of("install.err.gone");
    if (std::holds_alternative<NotEnoughSpace>(notice)) {
        return ScreenText::of("notice.notEnoughSpace");
    }
    if (std::holds_alternative<StartFailed>(notice)) return ScreenText::of("notice.startFailed");
    return shared ? shared(notice) : ScreenText::plain("");
}

// The order of the checks is the priority: a pending retry hides everything else, and an unknown
// total (0) comes before verifying, so the line with numbers is reached only with a total to
// compare against.
ScreenText InstallScreen::statusLine(const GameInstallStatus& status, const std::locale& locale) {
    if (status.retry) {
        return ScreenText::of(
            status.retry->linkExpired ? "install.retryingLink" : "install.retrying",
            status.retry->attempt, status.retry->total, status.retry->waitSeconds);
    }
    if (status.totalBytes == 0) return ScreenText::of("install.downloading");
    if (status.verifying) return ScreenText::of("install.verifying");
    const auto remaining = status.remainingSeconds();
    // Dividing by a floating-point 1'048'576.0 keeps the fraction: 2,621,440 bytes per second
    // become 2.5. Without an estimate of the remaining time a dash takes its place, so the string
    // still gets all its arguments.
    return ScreenText::of("install.progress", ScreenNumbers::grouped(status.receivedBytes, locale),
                          ScreenNumbers::grouped(status.totalBytes, locale), status.percent(),
                          ScreenNumbers::oneDecimal(status.bytesPerSecond / 1'048'576.0, locale),
                          remaining ? std::to_string(*remaining) : std::string("\u2014"));
}

}  // namespace tolvane
