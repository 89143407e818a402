#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "TolvaneCore/Base/TimeSource.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTestReport.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticUpload.hpp"

namespace tolvane {

class MacVarirodePlatform;

// One participant's journey from end to end against a running platform, with
// no window, no capture and no user: redeem, consent, install (or skip it),
// check the platform noted the install, send a synthetic recording and check
// the platform holds it and the local media are gone, answer the notes and
// the questionnaire, check the receipt, launch the game, and release the copy.
// Every call goes through the same platform client and game delivery as the
// participant's screens.
struct PlatformSelfTest final {
    PlatformSelfTest() = delete;

    struct Options {
        std::string code;  // passed to the platform client unchanged
        bool launch = false;
        bool skipInstall = false;  // honoured only with a synthetic upload
        bool answerNotes = false;
        bool answerQuestionnaire = false;
        // A stop request (SIGTERM) ends the run early: the running call is cancelled, every
        // step not yet run is recorded as failed with "interrupted", and the game copy is still
        // released.
        std::stop_token stop;
    };

    // Never throws and never stops at the first failure: each step is timed
    // and recorded in the order it ran, a failed step with its error token,
    // and only the steps that need its result are left out. The game copy is
    // released at the end whenever one exists or an install still runs.
    // `delay` is the wait between download attempts; `clock` times the steps
    // (both default to the real ones).
    static PlatformSelfTestReport run(const Options& options, MacVarirodePlatform& platform,
                                      GameDelivery& delivery, SyntheticUpload* synthetic,
                                      MacGameInstaller::Delay delay = {},
                                      std::shared_ptr<const TimeSource> clock = nullptr);

    // The report's token for a thrown error: "game_", "platform_" or
    // "synthetic_" and the case, else "unexpected".
    static std::string token(const std::exception_ptr& error);
    // An enumeration case's description up to its first "(".
    static std::string caseName(std::string_view description);

    // Suspends the calling thread for that many seconds, or until `stop` is requested.
    static void defaultDelay(double seconds, std::stop_token stop = {});
};

}  // namespace tolvane
