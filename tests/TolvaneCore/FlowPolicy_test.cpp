/*
 * Pins down the rules that choose the API language, the participant's next step and the time still
 * to be recorded, all from plain values. The step table starts from one baseline set of inputs and
 * changes only the fields a row is about, so each row shows which condition wins over which. The
 * last test covers the minimum-time arithmetic with its extremes, the questionnaire rule, and the
 * conversion between steps and their names.
 */
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(FlowPolicy, ApiLanguage) {
    // The tag is split at hyphens and underscores, empty parts are skipped, and the first
    // remaining part is compared without regard to case. So "__pt--BR" gives pt, while
    // "portuguese" and "pt " match nothing and fall back to en, as does a tag with no parts.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, "en"}, {"", "en"},       {"fr", "en"},    {"en-GB", "en"},
        {"portuguese", "en"}, {"pt-BR", "pt"},  {"PT_br", "pt"}, {"-pt", "pt"},
        {"__pt--BR", "pt"},   {"es-419", "es"}, {"ES", "es"},    {"pt ", "en"},
        {"--", "en"},
    };
    for (const auto& [tag, language] : rows) {
        EXPECT_EQ(FlowPolicy::apiLanguage(tag), language) << tag.value_or("<none>");
    }
}

// An installed participant with consent, intro seen and nothing else set.
FlowInputs installed() {
    FlowInputs in;
    in.hasEnrollment = true;
    in.serverState = "installed";
    in.introSeen = true;
    in.consentConfirmed = true;
    return in;
}

TEST(FlowPolicy, Step) {
    struct Row {
        const char* name;
        FlowInputs inputs;
        FlowStep step;
    };
    // Each row gets its own changed copy of the baseline, so no change carries over to another
    // row.
    const auto with = [](auto change) {
        FlowInputs in = installed();
        change(in);
        return in;
    };
    // Sets flags that would each lead elsewhere, and a time that meets its minimum, to show that
    // an unrecognised server state settles on consent before any of them counts.
    FlowInputs everything = installed();
    everything.serverState = "paused";
    everything.submitPending = everything.recordMore = everything.recording = true;
    everything.guideRequired = everything.guideDone = true;
    everything.localActiveMs = everything.minimumActiveMs = 9;

    // The rows mostly follow precedence: a missing enrollment or a withdrawal beats a receipt, and
    // a receipt or the submitted state ends the flow. Later rows weigh consent, guide and recorded
    // time against each other.
    const std::vector<Row> rows = {
        {"no enrollment", with([](FlowInputs& in) {
             in.hasEnrollment = false;
             in.hasReceipt = true;
         }),
         FlowStep::accessCode},
        {"withdrawn beats receipt", with([](FlowInputs& in) {
             in.serverState = "withdrawn";
             in.hasReceipt = true;
         }),
         FlowStep::withdrawn},
        {"submitted", with([](FlowInputs& in) { in.serverState = "submitted"; }), FlowStep::done},
        {"receipt", with([](FlowInputs& in) { in.hasReceipt = true; }), FlowStep::done},
        {"server complete", with([](FlowInputs& in) {
             // The intro is left unseen on purpose: a recording the server holds as complete goes
             // to submit without asking for it.
             in.serverRecordingComplete = true;
             in.introSeen = false;
         }),
         FlowStep::submit},
        {"server complete while recording", with([](FlowInputs& in) {
             in.serverRecordingComplete = true;
             // A recording in progress suspends that shortcut, so the ordinary checks apply and
             // the unseen intro wins.
             in.recording = true;
             in.introSeen = false;
         }),
         FlowStep::intro},
        {"no state", with([](FlowInputs& in) { in.serverState = std::nullopt; }),
         FlowStep::consent},
        {"not confirmed", with([](FlowInputs& in) { in.consentConfirmed = false; }),
         FlowStep::consent},
        {"redeemed", with([](FlowInputs& in) { in.serverState = "redeemed"; }), FlowStep::consent},
        {"consented", with([](FlowInputs& in) { in.serverState = "consented"; }),
         FlowStep::install},
        {"consented, guide due", with([](FlowInputs& in) {
             in.serverState = "consented";
             // A guide that is due comes before installation.
             in.guideRequired = true;
         }),
         FlowStep::guide},
        {"installed, 0 ms", installed(), FlowStep::record},
        {"installed, 1 ms", with([](FlowInputs& in) { in.localActiveMs = 1; }), FlowStep::submit},
        {"guide due at 0 ms", with([](FlowInputs& in) { in.guideRequired = true; }),
         FlowStep::guide},
        {"guide due at 1 ms", with([](FlowInputs& in) {
             in.guideRequired = true;
             // A single recorded millisecond satisfies the zero minimum, and the guide no longer
             // holds the participant back. In the next row a pending submission has the same
             // effect at 0 ms.
             in.localActiveMs = 1;
         }),
         FlowStep::submit},
        {"guide due, submit pending", with([](FlowInputs& in) {
             in.guideRequired = true;
             in.submitPending = true;
         }),
         FlowStep::submit},
        {"record more", with([](FlowInputs& in) {
             // The wish to record more outranks a minimum that is already met; without it, 5 ms
             // would lead to submit.
             in.recordMore = true;
             in.localActiveMs = 5;
         }),
         FlowStep::record},
        {"below minimum", with([](FlowInputs& in) {
             in.minimumActiveMs = 5000;
             // One millisecond short still means recording. The next row shows that the boundary
             // itself counts as met.
             in.localActiveMs = 4999;
         }),
         FlowStep::record},
        {"at minimum", with([](FlowInputs& in) {
             in.minimumActiveMs = 5000;
             in.localActiveMs = 5000;
         }),
         FlowStep::submit},
        {"unknown state", everything, FlowStep::consent},
        {"state compared exactly", with([](FlowInputs& in) { in.serverState = "Installed"; }),
         FlowStep::consent},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FlowPolicy::step(row.inputs), row.step) << row.name;
    }
}

TEST(FlowPolicy, MinimumsAndCompanions) {
    // A minimum of zero still requires some recorded time, so 0 of 0 is not enough but 1 is.
    EXPECT_FALSE(FlowPolicy::meetsMinimum(0, 0));
    EXPECT_TRUE(FlowPolicy::meetsMinimum(1, 0));
    EXPECT_FALSE(FlowPolicy::meetsMinimum(4999, 5000));
    EXPECT_TRUE(FlowPolicy::meetsMinimum(5000, 5000));
    // Negative recorded time counts as zero, otherwise this would give 5010. The result never
    // drops below zero either, as with 6000 of 5000 or a negative minimum.
    EXPECT_EQ(FlowPolicy::remainingMs(-10, 5000), 5000);
    EXPECT_EQ(FlowPolicy::remainingMs(6000, 5000), 0);
    EXPECT_EQ(FlowPolicy::remainingMs(0, -5), 0);
    // Subtracting these directly would overflow a signed 64-bit integer, which is undefined
    // behaviour. Raising the recorded time to zero first leaves exactly the maximum.
    EXPECT_EQ(FlowPolicy::remainingMs(std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());

    FlowInputs received = installed();
    received.hasReceipt = true;
    // The answer is yes only with a receipt, the first flag true and the second false. The checks
    // break one condition at a time, and the last shows that a withdrawal overrides the rest.
    EXPECT_FALSE(FlowPolicy::questionnaireFollowsDelivery(received, true, true));
    EXPECT_TRUE(FlowPolicy::questionnaireFollowsDelivery(received, true, false));
    EXPECT_FALSE(FlowPolicy::questionnaireFollowsDelivery(received, false, false));
    EXPECT_FALSE(FlowPolicy::questionnaireFollowsDelivery(installed(), true, false));
    received.serverState = "withdrawn";
    EXPECT_FALSE(FlowPolicy::questionnaireFollowsDelivery(received, true, false));

    std::vector<std::string> sensitive;
    // Visiting every listed step also proves that each name converts back to its own step. The
    // names are collected in the order of allFlowSteps, so reordering that list can break the
    // comparison below even if the same steps stay sensitive.
    for (const FlowStep step : allFlowSteps) {
        if (FlowPolicy::isSensitive(step)) sensitive.emplace_back(rawValue(step));
        EXPECT_EQ(flowStep(rawValue(step)), step);
    }
    EXPECT_EQ(sensitive, (std::vector<std::string>{"accessCode", "consent", "install", "notes",
                                                   "questionnaire"}));
    // A name that matches no step exactly gives an empty result instead of some default step.
    EXPECT_EQ(flowStep("Done"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
