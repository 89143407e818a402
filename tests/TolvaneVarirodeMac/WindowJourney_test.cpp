// One participant's whole way through the real window, offscreen and in each language: the
// DEV build's built-in platform, effects that answer as the real ones, and only clicks and
// typing on the screens, from the access code to the done screen. A picture of every screen
// on the way goes to <build>/screens/<language>/journey-NN-<screen>.png.
#include "tests/TolvaneVarirodeMac/WindowJourney.hpp"

#include <gtest/gtest.h>

namespace tolvane::window_test {
namespace {

TEST(WindowJourney, FromTheAccessCodeToTheDoneScreenByClicksAndTyping) {
    test_support::offscreenApplication();
    for (const std::string language : {"en", "pt", "es"}) {
        SCOPED_TRACE(language);
        useLanguage(language);
        WindowRig rig;
        walkJourney(rig, language, "journey");
        if (HasFatalFailure()) return;

        // What the platform and the effects were given on the way.
        EXPECT_EQ(rig.effects->calls,
                  (std::vector<std::string>{"startCapture", "stopCapture", "sendRecordings"}));
        ASSERT_EQ(rig.feedback->notes.size(), 1u);
        EXPECT_EQ(rig.feedback->notes[0].answers.size(), 7u);
        EXPECT_EQ(rig.feedback->notes[0].comment, "The harbour level felt long.");
        ASSERT_EQ(rig.feedback->answers.size(), 1u);
        EXPECT_EQ(rig.feedback->answers[0],
                  (QuestionnaireRawAnswers{{"hours", "12"}, {"stars", "4"}, {"pad", "pad"}}));
        EXPECT_EQ(
            rig.model->stageLog(),
            (std::vector<Stage>{Stage::accessCode, Stage::briefing, Stage::chooseGame, Stage::ready,
                                Stage::countdown, Stage::starting, Stage::recording,
                                Stage::stopping, Stage::summary, Stage::sending, Stage::notes,
                                Stage::questionnaire, Stage::done, Stage::accessCode}));
    }
}

}  // namespace
}  // namespace tolvane::window_test
