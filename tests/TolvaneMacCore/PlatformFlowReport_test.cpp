/*
 * Checks the report of an automated run through the whole recording flow: how it is judged, stored
 * and stripped of the access code. The verdict compares a report with the rules of its scenario
 * and lists the broken ones in a fixed order; sealing stores that list and the pass flag in the
 * report. Writing turns the report into sorted JSON, replaces the code in the values and puts the
 * file in place whole. Smaller tests cover the short error codes, the screenshot labels and the
 * file names. Most verdict tests start from a report that passes and spoil one thing, so an
 * unexpected extra problem shows up as well.
 */
#include "TolvaneMacCore/SelfTest/PlatformFlowReport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowArtifacts.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowDiagnostic.hpp"
#include "TolvaneMacCore/SelfTest/PlatformFlowVerdict.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using Report = PlatformFlowReport;
using Scenario = PlatformFlowScenario;

// What a clean run of the scenario leaves in the report.
Report clean(Scenario scenario) {
    Report r;
    r.scenario = std::string(platform_flow_scenario::rawValue(scenario));
    r.language = "pt";
    r.effectiveLanguage = "pt";
    // Stages start one second apart and last one second, in the order the scenario requires.
    double at = 0;
    for (const FlowStage stage : platform_flow_scenario::requiredStages(scenario)) {
        Report::Stage entry{std::string(flow_stage::rawValue(stage)), at, 1.0, {}};
        // The sending stage is the one required stage that owes no picture, so the model report
        // leaves it without.
        if (stage != FlowStage::sending) entry.screenshots = {entry.name + ".png"};
        r.stages.push_back(entry);
        at += 1.0;
    }
    const bool onboarding = scenario == Scenario::onboarding;
    // Expected length: 30 s for an onboarding, 60 s for the other scenarios.
    const double seconds = onboarding ? 30.0 : 60.0;
    r.isOnboarding = onboarding;
    r.requiredSeconds = seconds;
    r.installBytes = 4'096;
    r.launchedInsideGamesFolder = true;
    r.captureTargetIsLaunchedGame = true;
    r.recordingProbe = "ffprobe";
    // The audio lengths lie on the edges of the accepted range, 1.5 s below and 4 s above the
    // required time. For a session that is 58.5 and 64, so a tighter rule would make the clean
    // report fail.
    r.tracks = {{"video", seconds + 0.2}, {"audio", seconds - 1.5}, {"audio", seconds + 4.0}};
    r.manifestStatus = "completed";
    r.receiptId = "r-1";
    r.finalReadSucceeded = true;
    r.clipConfirmed = true;
    r.mediaDeleted = true;
    r.manifestKept = true;
    r.gameCopyGone = true;
    r.gameProcessGone = true;
    r.finalStage = "done";
    // Notes belong to the session and questionnaire scenarios. An onboarding must leave notesOwed
    // unset, because owing them is a problem there.
    if (!onboarding) {
        r.notesOwed = true;
        r.notesAccepted = true;
        r.serverNotesAnswered = true;
        r.notesAnswerCount = 7;
    }
    // The questionnaire scenario comes on top of the notes, so both blocks apply to it.
    if (scenario == Scenario::questionnaire) {
        r.questionnaireOwed = true;
        r.questionnaireAccepted = true;
        r.serverQuestionnaireAnswered = true;
    }
    return r;
}

// Builds stages with one picture each and zero times, for rows that are about names and order
// alone.
std::vector<Report::Stage> stagesNamed(const std::vector<std::string>& names) {
    std::vector<Report::Stage> out;
    for (const auto& name : names) out.push_back({name, 0, 0, {name + ".png"}});
    return out;
}

TEST(PlatformFlowVerdict, CleanRunsPassAndSealReplacesOldProblems) {
    for (const Scenario scenario : platform_flow_scenario::allCases) {
        SCOPED_TRACE(std::string(platform_flow_scenario::rawValue(scenario)));
        Report report = clean(scenario);
        // The verdict must find nothing in a clean report; otherwise the rows of the rule table
        // would carry problems they did not cause.
        EXPECT_EQ(PlatformFlowVerdict::problems(report, scenario), std::vector<std::string>());
        report.problems = {"left from an earlier judgement"};
        // Sealing replaces the old list and does not append, so judging a report twice gives the
        // same result.
        PlatformFlowVerdict::seal(report, scenario);
        EXPECT_TRUE(report.problems.empty());
        EXPECT_TRUE(report.passed);
    }
    Report failed = clean(Scenario::session);
    failed.errors = {"the notes screen did not load"};
    // The flag is set to true beforehand to show that sealing takes a wrong pass back.
    failed.passed = true;
    PlatformFlowVerdict::seal(failed, Scenario::session);
    EXPECT_EQ(failed.problems, std::vector<std::string>{"error: the notes screen did not load"});
    EXPECT_FALSE(failed.passed);
}

// An empty report names every rule it breaks, in the order of the rules.
TEST(PlatformFlowVerdict, EveryRuleInOrder) {
    // Order is judged up to the first missing stage, so only accessCode is named, while pictures
    // are checked for each stage that owes one. Values that are empty leave a gap in the text, as
    // in "final stage , expected done". There is no language problem, since the asked and the
    // effective language are both empty and so equal.
    const std::vector<std::string> expected = {
        "required 0.0 s, test mode asks 60.0 s",
        "stage accessCode was not reached in order",
        "no picture of the accessCode screen was saved",
        "no picture of the briefing screen was saved",
        "no picture of the install screen was saved",
        "no picture of the ready screen was saved",
        "no picture of the countdown screen was saved",
        "no picture of the recording screen was saved",
        "no picture of the notes screen was saved",
        "no picture of the questionnaire screen was saved",
        "no picture of the done screen was saved",
        "final stage , expected done",
        "the platform declared no build size",
        "the game did not run from the recorder's private folder",
        "the capture did not target the game the recorder launched",
        "tracks [], expected video, microphone, game",
        "the recording was not probed with ffprobe (none)",
        "manifest , expected completed",
        "the canonical view has no receipt",
        "the final read of the enrollment failed: nothing was confirmed by the platform",
        "the canonical view does not list THIS recording as uploaded",
        "the recording is still on this Mac",
        "the clip manifest is gone",
        "the game copy is still on this Mac",
        "the test game is still running",
        "the platform did not ask for notes",
        "the notes were not accepted",
        "the platform does not say the notes were answered",
        "0 answers given, expected 7",
        "the platform did not ask for the questionnaire",
        "the questionnaire was not accepted",
        "the platform does not say the questionnaire was answered",
    };
    // The questionnaire scenario is used because the rules for notes and for the questionnaire
    // both apply to it.
    EXPECT_EQ(PlatformFlowVerdict::problems(Report(), Scenario::questionnaire), expected);
}

TEST(PlatformFlowVerdict, RuleTable) {
    struct Row {
        std::string name;
        Scenario scenario;
        // Applied to a clean report of the row's scenario, so the expected list names just what
        // this change breaks.
        std::function<void(Report&)> change;
        std::vector<std::string> problems;
    };
    // Stands for a track whose length is not a number.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows = {
        {"errors come first",
         Scenario::session,
         [](Report& r) {
             // The errors are set together with a broken rule to show that they come before the
             // rules in the list.
             r.errors = {"one", "two"};
             r.installBytes = 0;
         },
         {"error: one", "error: two", "the platform declared no build size"}},
        {"another language",
         Scenario::session,
         [](Report& r) { r.effectiveLanguage = "en"; },
         {"language en, asked pt"}},
        {"no localisation",
         Scenario::session,
         [](Report& r) { r.effectiveLanguage = ""; },
         {"language , asked pt"}},
        {"an onboarding code in a session run",
         Scenario::session,
         [](Report& r) { r.isOnboarding = true; },
         {"the code is an onboarding, expected session"}},
        {"a session code in an onboarding run",
         Scenario::onboarding,
         [](Report& r) { r.isOnboarding = false; },
         {"the code is a session, expected onboarding"}},
        {"required within half a second",
         Scenario::session,
         [](Report& r) { r.requiredSeconds = 60.4; },
         {}},
        {"required off by more",
         Scenario::session,
         [](Report& r) { r.requiredSeconds = 60.6; },
         {"required 60.6 s, test mode asks 60.0 s"}},
        {"other stages between and repeated",
         Scenario::onboarding,
         [](Report& r) {
             // Required stages must appear in order, but others may lie between them and a stage
             // may be visited again. Here consent, starting, stopping and summary are skipped
             // over, and the second done does no harm.
             r.stages = stagesNamed({"accessCode", "consent", "briefing", "install", "ready",
                                     "countdown", "starting", "recording", "stopping", "summary",
                                     "sending", "done", "done"});
         },
         {}},
        {"a stage missing",
         Scenario::onboarding,
         [](Report& r) {
             // One missing stage breaks two rules, order and picture. The later stages are present
             // and are not named.
             r.stages =
                 stagesNamed({"accessCode", "consent", "briefing", "install", "ready", "starting",
                              "recording", "stopping", "summary", "sending", "done"});
         },
         {"stage countdown was not reached in order",
          "no picture of the countdown screen was saved"}},
        {"stages out of order name only the first",
         Scenario::onboarding,
         [](Report& r) {
             // After accessCode the search finds briefing in third place and looks for install
             // behind it. Install came earlier, so it is the one reported, and the search ends
             // there.
             r.stages = stagesNamed({"accessCode", "install", "briefing", "ready", "countdown",
                                     "recording", "sending", "done"});
         },
         {"stage install was not reached in order"}},
        {"only the first visit's picture counts",
         Scenario::session,
         [](Report& r) {
             // Index 5 is the recording stage in the order clean() builds. Its picture is removed,
             // and the picture of the later visit added below does not make up for it.
             r.stages[5].screenshots.clear();  // recording
             r.stages.push_back({"recording", 9, 1, {"late.png"}});
             // A second done without a picture is harmless for the same reason: the first visit
             // has one.
             r.stages.push_back({"done", 10, 0, {}});
         },
         {"no picture of the recording screen was saved"}},
        {"the sending screen needs no picture",
         Scenario::session,
         [](Report& r) { r.stages[6].screenshots = {}; },
         {}},
        {"no done",
         Scenario::session,
         [](Report& r) { r.finalStage = ""; },
         {"final stage , expected done"}},
        {"an onboarding with notes",
         Scenario::onboarding,
         [](Report& r) {
             // Put before the last stage, so that done still ends the list and the order rule
             // stays satisfied.
             r.stages.insert(r.stages.end() - 1, {"notes", 8, 1, {}});
         },
         {"an onboarding showed the notes"}},
        {"consent sent, not shown",
         Scenario::session,
         [](Report& r) { r.consentBoxes = {"record_screen"}; },
         {"the platform sent a confirmation that was not shown"}},
        {"consent sent and shown",
         Scenario::session,
         [](Report& r) {
             r.consentBoxes = {"record_screen"};
             // Inserted right after accessCode. It has no picture, and none is asked for.
             r.stages.insert(r.stages.begin() + 1, {"consent", 1, 1, {}});
         },
         {}},
        {"game outside the folder, other capture target",
         Scenario::session,
         [](Report& r) {
             r.launchedInsideGamesFolder = false;
             r.captureTargetIsLaunchedGame = false;
         },
         {"the game did not run from the recorder's private folder",
          "the capture did not target the game the recorder launched"}},
        {"two tracks, one short",
         Scenario::session,
         [](Report& r) {
             // Count and length are separate rules, so the short audio track is reported in
             // addition to the missing one. The video at 60 s is within range.
             r.tracks = {{"video", 60}, {"audio", 58.4}};
         },
         {"tracks [\"video\", \"audio\"], expected video, microphone, game",
          "audio track 58.4 s, expected 58-64 s"}},
        {"bounds pass, not a number passes",
         Scenario::session,
         [nan](Report& r) {
             // 58.5 and 64 lie on the bounds and pass, while 58.4 in the row before fails; the
             // message prints the range without decimals. NaN compares false with both bounds, so
             // an unknown length raises no problem.
             r.tracks = {{"video", 58.5}, {"audio", 64}, {"audio", nan}};
         },
         {}},
        {"onboarding bounds",
         Scenario::onboarding,
         [](Report& r) {
             // The same margins around 30 s: 28.5 passes, 28.4 is too short and 35 is past 34.
             r.tracks = {{"video", 35}, {"audio", 28.4}, {"audio", 28.5}};
         },
         {"video track 35.0 s, expected 28-34 s", "audio track 28.4 s, expected 28-34 s"}},
        {"probe",
         Scenario::session,
         [](Report& r) { r.recordingProbe = "not_requested"; },
         {"the recording was not probed with ffprobe (not_requested)"}},
        {"manifest",
         Scenario::session,
         [](Report& r) { r.manifestStatus = "interrupted"; },
         {"manifest interrupted, expected completed"}},
        {"empty receipt",
         Scenario::session,
         [](Report& r) { r.receiptId = ""; },
         {"the canonical view has no receipt"}},
        {"clean-up",
         Scenario::session,
         [](Report& r) {
             // Six flags, six problems: none of these rules hides another, even when the final
             // read has failed.
             r.finalReadSucceeded = false;
             r.clipConfirmed = false;
             r.mediaDeleted = false;
             r.manifestKept = false;
             r.gameCopyGone = false;
             r.gameProcessGone = false;
         },
         {"the final read of the enrollment failed: nothing was confirmed by the platform",
          "the canonical view does not list THIS recording as uploaded",
          "the recording is still on this Mac", "the clip manifest is gone",
          "the game copy is still on this Mac", "the test game is still running"}},
        {"an onboarding that owed notes",
         Scenario::onboarding,
         [](Report& r) { r.notesOwed = true; },
         {"an onboarding owed notes"}},
        {"an onboarding never gets the notes or questionnaire rules",
         Scenario::onboarding,
         [](Report& r) {
             // For an onboarding, missing acceptance is no problem; notes being owed or shown
             // would be.
             r.notesAccepted = false;
             r.questionnaireOwed = false;
         },
         {}},
        {"notes",
         Scenario::session,
         [](Report& r) {
             // Each of the four note rules is checked for itself, so all of them appear although
             // the first already explains the others.
             r.notesOwed = false;
             r.notesAccepted = false;
             r.serverNotesAnswered = false;
             r.notesAnswerCount = 6;
         },
         {"the platform did not ask for notes", "the notes were not accepted",
          "the platform does not say the notes were answered", "6 answers given, expected 7"}},
        {"a session never gets the questionnaire rules",
         Scenario::session,
         [](Report& r) { r.questionnaireOwed = false; },
         {}},
        {"questionnaire",
         Scenario::questionnaire,
         [](Report& r) {
             // The notes stay accepted here, which keeps this row to the three questionnaire
             // rules.
             r.questionnaireOwed = false;
             r.questionnaireAccepted = false;
             r.serverQuestionnaireAnswered = false;
         },
         {"the platform did not ask for the questionnaire", "the questionnaire was not accepted",
          "the platform does not say the questionnaire was answered"}},
    };
    for (const auto& row : rows) {
        // A new clean report for each row, so changes do not pile up.
        Report report = clean(row.scenario);
        row.change(report);
        EXPECT_EQ(PlatformFlowVerdict::problems(report, row.scenario), row.problems) << row.name;
    }
}

// Adds values for the five optional guide fields that clean() leaves empty; the receipt, the sixth
// optional, is already set there. With all six present the JSON has its full number of keys.
Report filled() {
    Report r = clean(Scenario::questionnaire);
    r.guideIgnoredReason = "expired";
    r.guidePlaybackSeconds = 61.5;
    r.guideFrontierSeconds = 61.25;
    r.guideBudgetLeftSeconds = 0.5;
    r.guideNote = "guide paused: window not visible";
    r.consentBoxes = {"record_screen", "record_microphone"};
    r.consentDocuments = {"terms", "privacy"};
    r.uploadStates = {"varirode:uploaded"};
    r.skippedScreenshots = {"done (not written)"};
    r.wallSeconds = 182.75;
    r.problems = {"p"};
    return r;
}

TEST(PlatformFlowReport, EncodingAndDecoding) {
    const JSONValue fresh = Report().json();
    ASSERT_NE(fresh.objectPtr(), nullptr);
    // 53 keys are written even for an empty report. The six optional ones are left out when unset,
    // not written as null, and give 53 + 6 = 59 in the filled report below. A new field changes
    // these counts.
    EXPECT_EQ(fresh.objectPtr()->size(), 53u);
    EXPECT_EQ(JSONValue::optString(fresh["recordingProbe"]), "none");
    for (const char* key : {"guideIgnoredReason", "guidePlaybackSeconds", "guideFrontierSeconds",
                            "guideBudgetLeftSeconds", "guideNote", "receiptId"}) {
        EXPECT_FALSE(fresh[key].has_value()) << key;
    }
    EXPECT_EQ(Report::decode(fresh), Report());
    EXPECT_EQ(filled().json().objectPtr()->size(), 59u);
    // Goes through pretty-printed text as well, so the numbers have to survive printing and
    // parsing unchanged.
    EXPECT_EQ(Report::decode(JSONValue::parse(filled().json().encoded(true))), filled());

    // Every non-optional key is needed, in the report and in its entries.
    for (const auto& [key, value] : *fresh.objectPtr()) {
        // A fresh copy for each key, so that exactly one is missing at a time.
        JSONValue::Object without = *fresh.objectPtr();
        without.erase(key);
        EXPECT_EQ(Report::decode(JSONValue(without)), std::nullopt) << key;
    }
    // The object is copied within this statement because the JSON value it points into is a
    // temporary that ends with it.
    JSONValue::Object noReceipt = *filled().json().objectPtr();
    noReceipt.erase("receiptId");
    ASSERT_TRUE(Report::decode(JSONValue(noReceipt)));
    EXPECT_EQ(Report::decode(JSONValue(noReceipt))->receiptId, std::nullopt);
    JSONValue::Object stageless = *filled().json().objectPtr();
    // The entry lacks its screenshots. One incomplete stage makes the whole report unreadable
    // instead of being skipped.
    stageless["stages"] = JSONValue(JSONValue::Array{
        JSONValue(JSONValue::Object{{"name", "done"}, {"enteredAtSeconds", 1.0}, {"seconds", 0}})});
    EXPECT_EQ(Report::decode(JSONValue(stageless)), std::nullopt);
    JSONValue::Object typed = *fresh.objectPtr();
    // The text "true" is not taken for the boolean; decoding does not convert types.
    typed["passed"] = "true";
    EXPECT_EQ(Report::decode(JSONValue(typed)), std::nullopt);
}

TEST(PlatformFlowReport, WrittenPrettySortedRedactedAndAtomic) {
    const test::Sandbox sandbox;
    const auto path = sandbox / "report.json";
    // An older file is in place, so the write has to replace it and not add to it.
    sandbox.write("report.json", "an older report, replaced whole and longer than nothing");
    // A code that spells two of the report's keys, in any letter case.
    const std::string code = "STAGES";
    Report report = filled();
    // A whole word is replaced in any letter case, also between a colon and a full stop. In
    // "backstages" the code is the end of a longer word and stays.
    report.errors = {"redeem of stages refused", "backstages", "code:Stages."};
    // Here the code is the start of a longer word, which is left alone too.
    report.gameName = "Stagesfall";
    // Hyphen and full stop count as word ends, so the code is found inside a file name.
    report.stages[0].screenshots = {"01-stages.png"};
    report.write(path, code);

    const std::string text = test::Sandbox::read(path);
    EXPECT_EQ(text, report.redactedText(code));
    EXPECT_EQ(text.back(), '\n');
    const JSONValue written = JSONValue::parse(text);
    // Parsing the text and encoding it again gives the same bytes, which holds only if the file
    // was already in the encoder's own layout and key order.
    EXPECT_EQ(text, written.encoded(true) + "\n") << "pretty, keys sorted";
    EXPECT_LT(text.find("\"acceptedActiveSeconds\""), text.find("\"scenario\""));

    // The keys and every other value are intact: the report still reads back.
    const auto decoded = Report::decode(written);
    // Had the key "stages" been replaced along with the values, decoding would fail here for want
    // of a required key.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->stages.size(), report.stages.size());
    EXPECT_EQ(decoded->errors,
              (std::vector<std::string>{"redeem of <code> refused", "backstages", "code:<code>."}));
    EXPECT_EQ(decoded->gameName, "Stagesfall");
    EXPECT_EQ(decoded->stages[0].screenshots, std::vector<std::string>{"01-<code>.png"});
    // Takes over just the fields that redaction was meant to change; the comparison then proves
    // the rest equal to the original.
    Report expected = report;
    expected.errors = decoded->errors;
    expected.stages[0].screenshots = decoded->stages[0].screenshots;
    EXPECT_EQ(*decoded, expected);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A code that spells the pass flag's key leaves the verdict readable.
    Report passedCode = clean(Scenario::session);
    passedCode.passed = true;
    // The key has the same letters as the code and must stay. The value is a boolean, which
    // redaction does not touch.
    const auto reread = Report::decode(JSONValue::parse(passedCode.redactedText("PASSED")));
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->passed);

    // A report that cannot be written is the caller's error.
    EXPECT_THROW(report.write(sandbox / "missing" / "report.json", code), std::system_error);
    Report unencodable = report;
    // JSON has no form for infinity, so encoding must fail, and it has to do so before the
    // existing file is replaced.
    unencodable.wallSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(unencodable.write(path, code), JSONEncodeError);
    EXPECT_EQ(test::Sandbox::read(path), text) << "the earlier report stays whole";
}

TEST(PlatformFlowDiagnostic, Redact) {
    struct Row {
        std::string text;
        std::string secret;
        std::string expected;
    };
    // An empty secret changes nothing. The secret is matched in any letter case, but not with a
    // letter or digit directly beside it: a quote or comma ends the word, an X or 1 does not.
    // Written twice without a gap it is one longer word, so neither half is replaced.
    const std::vector<Row> rows = {
        {"code K7M2QX refused", "", "code K7M2QX refused"},
        {"K7M2QX", "K7M2QX", "<code>"},
        {"k7m2qx and K7m2Qx", "K7M2QX", "<code> and <code>"},
        {"\"K7M2QX\",K7M2QX.", "K7M2QX", "\"<code>\",<code>."},
        {"XK7M2QX K7M2QXX 1K7M2QX", "K7M2QX", "XK7M2QX K7M2QXX 1K7M2QX"},
        {"K7M2QXK7M2QX", "K7M2QX", "K7M2QXK7M2QX"},
        {"passed", "PASSED", "<code>"},
        {"notpassed", "PASSED", "notpassed"},
        {"été K7M2QX", "K7M2QX", "été <code>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PlatformFlowDiagnostic::redact(row.text, row.secret), row.expected) << row.text;
    }
    // The key PASSED equals the secret and stays, while its value is replaced. Strings inside the
    // list are reached as well; the boolean and the number are not changed.
    const JSONValue tree(JSONValue::Object{
        {"passed", true},
        {"PASSED", "passed"},
        {"list", JSONValue(JSONValue::Array{JSONValue("a passed b"), JSONValue(7)})}});
    EXPECT_EQ(PlatformFlowDiagnostic::redactValues(tree, "PASSED"),
              JSONValue(JSONValue::Object{
                  {"passed", true},
                  {"PASSED", "<code>"},
                  {"list", JSONValue(JSONValue::Array{JSONValue("a <code> b"), JSONValue(7)})}}));
}

TEST(PlatformFlowDiagnostic, Code) {
    struct Row {
        std::optional<std::string> description;
        std::string code;
    };
    // Without parentheses the last non-empty part after a dot is the code, so "a.b." gives b, and
    // "..." has no such part and stays as it is. One plain name in parentheses is appended by its
    // last part: game(GameFailure.downloadFailed) gives game.downloadFailed. Quoted text, labelled
    // values, nested parentheses and an unclosed one are dropped, and the name in front remains.
    const std::vector<Row> rows = {
        {std::nullopt, "none"},
        {"offline", "offline"},
        {"a.b.c", "c"},
        {"a.b.", "b"},
        {"...", "..."},
        {"game(GameFailure.downloadFailed)", "game.downloadFailed"},
        {"codeClosed(participationClosed)", "codeClosed.participationClosed"},
        {"game(GameFailure.)", "game.GameFailure"},
        {"game(.)", "game."},
        {"wrongPlatform(\"mac\")", "wrongPlatform"},
        {"rateLimited(minutes: 5)", "rateLimited"},
        {"game(platform(offline))", "game"},
        {"APIError(code: \"x\", status: 500)", "APIError"},
        {"bonus()", "bonus"},
        {"bonus(", "bonus"},
        {"odd(abc", "odd"},
    };
    for (const auto& row : rows) {
        // Builds the view by hand from the row's string, which outlives the call; a missing
        // description stays missing and does not become an empty text.
        const auto description = row.description ? std::optional<std::string_view>(*row.description)
                                                 : std::optional<std::string_view>();
        EXPECT_EQ(PlatformFlowDiagnostic::code(description), row.code)
            << row.description.value_or("(none)");
    }

    // The values the run names: a server's text or a count never becomes
    // part of a code.
    using namespace flow_notice;
    EXPECT_EQ(PlatformFlowDiagnostic::code(FlowNotice(Offline{})), "offline");
    // The 5 is a count, so it is dropped; otherwise each number would make a code of its own.
    EXPECT_EQ(PlatformFlowDiagnostic::code(FlowNotice(RateLimited{5})), "rateLimited");
    EXPECT_EQ(PlatformFlowDiagnostic::code(FlowNotice(Bonus{2})), "bonus");
    EXPECT_EQ(PlatformFlowDiagnostic::code(FlowNotice(WrongPlatform{"mac"})), "wrongPlatform");
    EXPECT_EQ(PlatformFlowDiagnostic::code(
                  FlowNotice(Game{GameFailure::of(GameFailure::Kind::diskSpace)})),
              "game.diskSpace");
    // The inner failure itself holds a platform error, which is one level too deep for a code, so
    // only game remains.
    EXPECT_EQ(PlatformFlowDiagnostic::code(
                  FlowNotice(Game{GameFailure::platform(PlatformError::offline())})),
              "game");
    EXPECT_EQ(PlatformFlowDiagnostic::code(FlowNotice(CodeClosed{CodeClosure::playWindowEnded})),
              "codeClosed.playWindowEnded");
    EXPECT_EQ(PlatformFlowDiagnostic::code(PlatformError::codeRejected()), "codeRejected");
    EXPECT_EQ(PlatformFlowDiagnostic::code(PlatformError::wrongPlatform("mac")), "wrongPlatform");
    EXPECT_EQ(PlatformFlowDiagnostic::code(PlatformError::rateLimited(30)), "rateLimited");
    // The same failure passed directly, without the notice around it, is one level shallower and
    // keeps its inner name.
    EXPECT_EQ(PlatformFlowDiagnostic::code(GameFailure::platform(PlatformError::offline())),
              "platform.offline");
    EXPECT_EQ(PlatformFlowDiagnostic::code(
                  FeedbackFailure(FeedbackFailure::Kind::codeReplaced, "another device")),
              "codeReplaced");
    // A typed optional without a value and a plain nullopt go in as different types and must both
    // give "none".
    EXPECT_EQ(PlatformFlowDiagnostic::code(std::optional<PlatformError>()), "none");
    EXPECT_EQ(PlatformFlowDiagnostic::code(std::nullopt), "none");
    // The part before the parenthesis keeps its dots here; only the name inside is cut to its last
    // part.
    EXPECT_EQ(PlatformFlowDiagnostic::code(std::string("Outer.inner(Kind.plain)")),
              "Outer.inner.plain");
}

TEST(PlatformFlowArtifacts, LabelsAndFileNames) {
    // Stage, install step and extra text are joined with hyphens in that order.
    EXPECT_EQ(
        PlatformFlowArtifacts::label(FlowStage::install, InstallStep::installing, std::nullopt),
        "install-installing");
    EXPECT_EQ(PlatformFlowArtifacts::label(FlowStage::consent, std::nullopt, "ticked"),
              "consent-ticked");
    EXPECT_EQ(PlatformFlowArtifacts::label(FlowStage::done, std::nullopt, std::nullopt), "done");
    // The install step counts at the install stage alone; one left over at another stage is
    // ignored.
    EXPECT_EQ(PlatformFlowArtifacts::label(FlowStage::done, InstallStep::launching, std::nullopt),
              "done");
    EXPECT_EQ(PlatformFlowArtifacts::label(FlowStage::install, InstallStep::launching, "late"),
              "install-launching-late");
    // An empty extra text is still a text and leaves a trailing hyphen, which fileName() trims, as
    // the "done-" row below shows.
    EXPECT_EQ(PlatformFlowArtifacts::label(FlowStage::done, std::nullopt, ""), "done-");

    struct Row {
        std::int64_t index;
        std::string label;
        std::string name;
    };
    // The index gets at least two digits, and a negative one becomes 00. Labels are lower-cased, a
    // run of characters other than ASCII letters and digits turns into one hyphen, and hyphens at
    // the ends are cut. If nothing is left, the name is "stage".
    const std::vector<Row> rows = {
        {3, "install-installing", "03-install-installing.png"},
        {12, "Consent  ticked!", "12-consent-ticked.png"},
        {0, "", "00-stage.png"},
        {100, "done", "100-done.png"},
        {-4, "done", "00-done.png"},
        {9, "done-", "09-done.png"},
        {10, "--a--b--", "10-a-b.png"},
        {1, "!!!", "01-stage.png"},
        // No label can name a place outside the screenshot folder.
        {2, "../../etc/passwd", "02-etc-passwd.png"},
        {4, "a/b\\c\0d", "04-a-b-c.png"},
        // "é" as "e" with a combining accent is one character, one "-".
        {5, "caf\u0065\u0301-x", "05-caf-x.png"},
        {6, "line\r\nbreak", "06-line-break.png"},
        {7, "Ünïcode ok", "07-n-code-ok.png"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PlatformFlowArtifacts::fileName(row.index, row.label), row.name) << row.label;
    }
    // As a plain literal the label in the table ends at the zero byte, so d is lost there. The
    // explicit length 7 keeps it: a, slash, b, backslash, c, zero, d, and the zero byte turns into
    // a hyphen.
    EXPECT_EQ(PlatformFlowArtifacts::fileName(4, std::string("a/b\\c\0d", 7)), "04-a-b-c-d.png");
}

}  // namespace
}  // namespace tolvane
