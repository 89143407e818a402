/*
 * Compares a finished report with what its scenario demands and collects one sentence for each
 * shortfall. The rules run independently and do not stop at the first failure, so one cause can
 * appear under several of them. They go from errors, language and code type through stages and
 * pictures to the tracks, the platform's confirmation, the clean-up and the answers. Sealing
 * stores that list and derives the pass flag from it, so a new rule takes effect just by adding a
 * sentence.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowVerdict.hpp"

#include <cmath>
#include <cstdio>

#include "HostKit/Json/JSONWriter.hpp"

namespace tolvane {

namespace {

std::string oneDecimal(double value) {
    char buffer[64];
    // Rounds for display only, while the limits are tested on the full value: a session track of
    // 64.04 s fails, yet is shown as 64.0. snprintf cuts text that does not fit, so a huge value
    // cannot overrun the buffer.
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

bool anyStageNamed(const PlatformFlowReport& report, std::string_view name) {
    for (const auto& stage : report.stages) {
        if (stage.name == name) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> PlatformFlowVerdict::problems(const PlatformFlowReport& report,
                                                       PlatformFlowScenario scenario) {
    using namespace platform_flow_scenario;
    std::vector<std::string> out;
    const std::string name(rawValue(scenario));
    const bool onboarding = scenario == PlatformFlowScenario::onboarding;
    const double expected = static_cast<double>(expectedRequiredSeconds(scenario).count());
    const std::vector<FlowStage> required = requiredStages(scenario);

    // Any error recorded during the run fails it, even if every later rule holds.
    for (const auto& error : report.errors) out.push_back("error: " + error);
    if (report.effectiveLanguage != report.language) {
        out.push_back("language " + report.effectiveLanguage + ", asked " + report.language);
    }
    if (report.isOnboarding != onboarding) {
        out.push_back(std::string(report.isOnboarding ? "the code is an onboarding"
                                                      : "the code is a session") +
                      ", expected " + name);
    }
    // Half a second of difference is still accepted: for an onboarding 30.5 passes and 30.6 does
    // not.
    if (std::abs(report.requiredSeconds - expected) > 0.5) {
        out.push_back("required " + JSONWriter::numberText(report.requiredSeconds) +
                      " s, test mode asks " + JSONWriter::numberText(expected) + " s");
    }

    // The required stages in order; anything between them, and repeats, do
    // not matter. Only the first one missing is named.
    std::size_t from = 0;
    for (const FlowStage stage : required) {
        const std::string_view wanted = flow_stage::rawValue(stage);
        // Searches onward from the last match. With accessCode, consent, briefing the extra
        // consent is skipped, but with briefing, accessCode the search for briefing starts after
        // accessCode and fails.
        std::size_t at = from;
        while (at < report.stages.size() && report.stages[at].name != wanted) ++at;
        if (at == report.stages.size()) {
            out.push_back("stage " + std::string(wanted) + " was not reached in order");
            // Without this stop, from would stay where it was and the stages after the gap could
            // be reported as well.
            break;
        }
        // Steps past the match so that one entry cannot serve two required stages.
        from = at + 1;
    }

    // Only the first visit counts; the sending screen passes too quickly to
    // need a picture.
    for (const FlowStage stage : required) {
        if (stage == FlowStage::sending) continue;
        const std::string_view wanted = flow_stage::rawValue(stage);
        const PlatformFlowReport::Stage* first = nullptr;
        for (const auto& entry : report.stages) {
            if (entry.name == wanted) {
                first = &entry;
                break;
            }
        }
        // A stage that was never visited also lands here, so unlike the order check this loop
        // names every required stage without a picture. A picture saved on a later visit does not
        // make up for a first visit without one.
        if (first == nullptr || first->screenshots.empty()) {
            out.push_back("no picture of the " + std::string(wanted) + " screen was saved");
        }
    }

    if (report.finalStage != "done") {
        out.push_back("final stage " + report.finalStage + ", expected done");
    }
    if (onboarding && anyStageNamed(report, "notes"))
        out.push_back("an onboarding showed the notes");
    // Consent is not among the required stages, so this is the rule that notices when boxes were
    // received but the screen was not shown.
    if (!report.consentBoxes.empty() && !anyStageNamed(report, "consent")) {
        out.push_back("the platform sent a confirmation that was not shown");
    }
    if (report.installBytes < 1) out.push_back("the platform declared no build size");
    if (!report.launchedInsideGamesFolder) {
        out.push_back("the game did not run from the recorder's private folder");
    }
    if (!report.captureTargetIsLaunchedGame) {
        out.push_back("the capture did not target the game the recorder launched");
    }

    // Video, then the microphone, then the game's sound.
    const std::vector<std::string> wantedKinds = {"video", "audio", "audio"};
    std::vector<std::string> kinds;
    for (const auto& track : report.tracks) kinds.push_back(track.kind);
    // Compares count and order as well as kind, so a lost audio track gives ["video", "audio"] and
    // fails. The kinds cannot tell the microphone from the game's sound, as both are "audio".
    if (kinds != wantedKinds) {
        std::string list = "[";
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i > 0) list += ", ";
            list += "\"" + kinds[i] + "\"";
        }
        list += "]";
        out.push_back("tracks " + list + ", expected video, microphone, game");
    }
    // A track may end 1.5 s short of the requirement or run up to 4 s over it.
    const double low = expected - 1.5;
    // Four seconds above the requirement of 30 or 60. These are fixed numbers, so a change in
    // expectedRequiredSeconds must be carried over here by hand.
    const double high = onboarding ? 34.0 : 64.0;
    // Runs even when the kinds were wrong, and adds nothing for an empty list, which the
    // comparison above has already reported.
    for (const auto& track : report.tracks) {
        if (track.durationSeconds < low || track.durationSeconds > high) {
            // The limits are truncated in the text only: 28.5 to 34 is printed as 28-34, so an
            // onboarding track of 28.2 s fails although it seems to lie inside the printed range.
            out.push_back(track.kind + " track " + oneDecimal(track.durationSeconds) +
                          " s, expected " +
                          std::to_string(static_cast<long long>(std::trunc(low))) + "-" +
                          std::to_string(static_cast<long long>(std::trunc(high))) + " s");
        }
    }

    if (report.recordingProbe != "ffprobe") {
        out.push_back("the recording was not probed with ffprobe (" + report.recordingProbe + ")");
    }
    if (report.manifestStatus != "completed") {
        out.push_back("manifest " + report.manifestStatus + ", expected completed");
    }
    // An empty receipt id counts as none.
    if (!report.receiptId || report.receiptId->empty()) {
        out.push_back("the canonical view has no receipt");
    }
    if (!report.finalReadSucceeded) {
        out.push_back(
            "the final read of the enrollment failed: nothing was confirmed by the platform");
    }
    if (!report.clipConfirmed) {
        out.push_back("the canonical view does not list THIS recording as uploaded");
    }
    if (!report.mediaDeleted) out.push_back("the recording is still on this Mac");
    if (!report.manifestKept) out.push_back("the clip manifest is gone");
    if (!report.gameCopyGone) out.push_back("the game copy is still on this Mac");
    if (!report.gameProcessGone) out.push_back("the test game is still running");

    if (onboarding) {
        // For an onboarding only the owed flag is judged; the accepted flags and the answer count
        // are not looked at.
        if (report.notesOwed) out.push_back("an onboarding owed notes");
    } else {
        if (!report.notesOwed) out.push_back("the platform did not ask for notes");
        if (!report.notesAccepted) out.push_back("the notes were not accepted");
        if (!report.serverNotesAnswered) {
            out.push_back("the platform does not say the notes were answered");
        }
        // Must be exactly seven, so both six and eight answers are reported.
        if (report.notesAnswerCount != 7) {
            out.push_back(std::to_string(report.notesAnswerCount) + " answers given, expected 7");
        }
    }
    // Comes on top of the notes rules, which a questionnaire run has to meet too.
    if (givesQuestionnaire(scenario)) {
        if (!report.questionnaireOwed) {
            out.push_back("the platform did not ask for the questionnaire");
        }
        if (!report.questionnaireAccepted) out.push_back("the questionnaire was not accepted");
        if (!report.serverQuestionnaireAnswered) {
            out.push_back("the platform does not say the questionnaire was answered");
        }
    }
    return out;
}

void PlatformFlowVerdict::seal(PlatformFlowReport& report, PlatformFlowScenario scenario) {
    // Must precede the pass flag, which reads the new list. problems() reads neither of the two
    // fields set here, so sealing again after a change to the report gives a fresh verdict.
    report.problems = problems(report, scenario);
    report.passed = report.problems.empty();
}

}  // namespace tolvane
