/*
 * Checks the values a platform self-test works with: its report, the answers and the upload it
 * makes up, and the tokens it gives to errors. A token is the short text that a failed step
 * carries as its error, and the report writes its steps as a single JSON line that can be read
 * back. Most tests compare plain values; the folder and movie tests use a sandbox on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTest.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTestReport.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticAnswers.hpp"
#include "TolvaneMacPlatform/Platform/SyntheticUpload.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using Step = PlatformSelfTestReport::Step;

TEST(PlatformSelfTestReport, JsonLine) {
    // A step with an error writes an "error" member; the steps without one, in the next report,
    // leave it out altogether.
    const PlatformSelfTestReport refused{false,
                                         {Step{"redeem", false, 412, "platform_codeRejected", {}}}};
    EXPECT_EQ(
        refused.json(),
        R"({"ok":false,"steps":[{"error":"platform_codeRejected","facts":{},"ms":412,"name":"redeem","ok":false}]})");

    // The facts are given out of order and come out sorted by key, so equal reports give equal
    // lines. The bundleId holds a slash, quotes and a newline to show the escaping, and the -1
    // passes through as it is.
    const PlatformSelfTestReport passed{
        true,
        {Step{"install",
              true,
              1234,
              std::nullopt,
              {{"unpackedBytes", "9"},
               {"bytes", "7"},
               {"retries", "0"},
               {"progressReports", "3"},
               {"copyOnDisk", "true"}}},
         Step{"launch", true, 5, std::nullopt, {{"bundleId", "a/b \"q\"\n"}, {"pidKnown", "true"}}},
         Step{"release", true, -1, std::nullopt, {}}}};
    const std::string line = passed.json();
    EXPECT_EQ(
        line,
        R"({"ok":true,"steps":[{"facts":{"bytes":"7","copyOnDisk":"true","progressReports":"3","retries":"0","unpackedBytes":"9"},"ms":1234,"name":"install","ok":true},)"
        R"({"facts":{"bundleId":"a\/b \"q\"\n","pidKnown":"true"},"ms":5,"name":"launch","ok":true},)"
        R"({"facts":{},"ms":-1,"name":"release","ok":true}]})");
    // The newline inside the fact is written as a backslash and an n, so the report stays on one
    // line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The line reads back as the same report.
    EXPECT_EQ(PlatformSelfTestReport::fromJSON(JSONValue::parse(line)), passed);
}

TEST(PlatformSelfTestReport, UnencodableTextGivesTheFixedLine) {
    // These two bytes are not valid UTF-8 and cannot stand in JSON. json() does not throw but
    // drops all steps and says ok is false, although the report itself says true.
    const PlatformSelfTestReport broken{
        true, {Step{"redeem", true, 1, std::nullopt, {{"x", "\xff\xfe"}}}}};
    EXPECT_EQ(broken.json(), R"({"ok":false})");
}

TEST(PlatformSelfTestReport, ReadingBackRequiresTheMembers) {
    // A null error reads the same as none at all.
    EXPECT_EQ(Step::fromJSON(
                  JSONValue::parse(R"({"error":null,"facts":{},"ms":0,"name":"x","ok":true})")),
              (Step{"x", true, 0, std::nullopt, {}}));
    // In turn: no name, no ms, no facts, a fact that is not text, and an error that is not text.
    // Nothing is filled in with a default.
    for (const std::string bad :
         {R"({"facts":{},"ms":0,"ok":true})", R"({"facts":{},"name":"x","ok":true})",
          R"({"ms":0,"name":"x","ok":true})", R"({"facts":{"a":1},"ms":0,"name":"x","ok":true})",
          R"({"error":3,"facts":{},"ms":0,"name":"x","ok":true})"}) {
        EXPECT_THROW(Step::fromJSON(JSONValue::parse(bad)), APIError) << bad;
    }
    EXPECT_THROW(PlatformSelfTestReport::fromJSON(JSONValue::parse(R"({"steps":[]})")), APIError);
    EXPECT_THROW(PlatformSelfTestReport::fromJSON(JSONValue::parse(R"({"ok":true})")), APIError);
}

QuestionnaireQuestion question(std::string id, QuestionnaireQuestion::Rules rules,
                               bool required = false) {
    return QuestionnaireQuestion{std::move(id), required, "prompt", std::move(rules)};
}

// Each rule gives a fixed answer, so the whole result can be compared. A number takes its lower
// bound, else its upper bound, else 1, and keeps the bound's spelling: "0.50" does not become
// "0.5". A rating takes the top of its scale.
TEST(SyntheticAnswers, OneValidAnswerPerRule) {
    EXPECT_TRUE(SyntheticAnswers::answers(Questionnaire{}).empty());
    Questionnaire form;
    // Text answers are cut from a phrase of 21 characters: a limit of 9 gives "synthetic", 4 gives
    // "synt", 0 gives empty text, and 21 or more gives all of it. Optional questions are answered
    // too.
    form.questions = {
        question("min", QuestionnaireNumberRules{"0.50", "9", false}, true),
        question("max", QuestionnaireNumberRules{std::nullopt, "12", true}),
        question("free", QuestionnaireNumberRules{}),
        question("rate5", QuestionnaireRatingRules{5}),
        question("rate10", QuestionnaireRatingRules{10}),
        question("short", QuestionnaireTextRules{9}),
        question("long", QuestionnaireTextRules{100}),
        question("exact", QuestionnaireTextRules{21}),
        question("none", QuestionnaireTextRules{0}),
        question("pick",
                 QuestionnaireOptionsRules{{{"first-id", "First"}, {"second-id", "Second"}}}),
        question("empty", QuestionnaireOptionsRules{}),
        question("twice", QuestionnaireRatingRules{5}),
        question("twice", QuestionnaireTextRules{4}),
    };
    // "empty" does not appear, as a question without options has nothing to choose. "twice" was
    // asked under two rules, and the later one wins: "synt" replaces the rating of 5.
    const QuestionnaireRawAnswers expected = {
        {"min", "0.50"},
        {"max", "12"},
        {"free", "1"},
        {"rate5", "5"},
        {"rate10", "10"},
        {"short", "synthetic"},
        {"long", "synthetic test answer"},
        {"exact", "synthetic test answer"},
        {"none", ""},
        {"pick", "first-id"},
        {"twice", "synt"},
    };
    EXPECT_EQ(SyntheticAnswers::answers(form), expected);
}

TEST(SyntheticUpload, VerdictTable) {
    // The same id in two spellings: the folder name without hyphens, and the form in the list of
    // uploads, grouped 8-4-4-4-12. verdict is given the first and has to look for the second.
    const std::string name = "0123456789abcdef0123456789abcdef";
    const std::string wire = "01234567-89ab-cdef-0123-456789abcdef";
    using Uploads = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        std::int64_t uploaded;
        Uploads uploads;
        bool receipt, deleted, kept;
        std::optional<std::string> reason;
    };
    // The unrelated entry comes first, so the search has to go past it.
    const Uploads good = {{"other", "uploaded"}, {wire, "uploaded"}};
    // Exactly one upload has to have happened: 0 and 2 give the same reason. Id and state in the
    // list are matched exactly, so an upper-case id or "Uploaded" does not count. In the row where
    // everything else is false too, the clip is named, so it is judged before the receipt, the
    // deletion and the manifest.
    const std::vector<Row> rows = {
        {1, good, true, true, true, std::nullopt},
        {0, good, true, true, true, "nothing_uploaded"},
        {2, good, true, true, true, "nothing_uploaded"},
        {1, {{wire, "uploading"}}, true, true, true, "clip_not_confirmed"},
        {1, {{wire, "Uploaded"}}, true, true, true, "clip_not_confirmed"},
        {1,
         {{"01234567-89AB-CDEF-0123-456789ABCDEF", "uploaded"}},
         true,
         true,
         true,
         "clip_not_confirmed"},
        {1, {{name, "uploaded"}}, true, true, true, "clip_not_confirmed"},
        {1, {}, false, false, false, "clip_not_confirmed"},
        {1, good, false, true, true, "no_receipt"},
        {1, good, true, false, true, "media_not_deleted"},
        {1, good, true, true, false, "manifest_missing"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SyntheticUpload::verdict(row.uploaded, row.uploads, name, row.receipt,
                                           row.deleted, row.kept),
                  row.reason)
            << row.reason.value_or("passes");
    }
    // A name that is no folder name is compared as it stands, lower-cased.
    EXPECT_EQ(SyntheticUpload::verdict(1, {{"odd-name", "uploaded"}}, "ODD-NAME", true, true, true),
              std::nullopt);
}

TEST(SyntheticUpload, FoldersAndCleanUp) {
    test::Sandbox sandbox;
    const SyntheticUpload upload(sandbox / "movie.mp4", true, BuildMetadata::devBundleId,
                                 sandbox.path());
    const std::string folder = upload.root().filename().string();
    // Has to hold before the prefix is cut off below.
    ASSERT_EQ(folder.rfind("tolvane-selftest-", 0), 0u);
    const std::string id = folder.substr(std::string("tolvane-selftest-").size());
    EXPECT_TRUE(UUID::parse(id));
    // Writing the parsed id in upper case changes nothing, so the folder name carries it in upper
    // case.
    EXPECT_EQ(UUID::parse(id)->uppercaseString(), id);
    EXPECT_EQ(upload.feedbackDirectory(), upload.root() / "Feedback");
    EXPECT_EQ(upload.clips()->store().root, upload.root() / "Sessions");
    EXPECT_TRUE(upload.clips()->canSendTestMode());
    EXPECT_FALSE(std::filesystem::exists(upload.root()));  // nothing is made up front

    // The same call with the release identifier: test mode depends on which build is asking.
    EXPECT_FALSE(
        SyntheticUpload(sandbox / "m.mp4", true, BuildMetadata::releaseBundleId, sandbox.path())
            .clips()
            ->canSendTestMode());
    // Each object draws its own id, so two runs under one parent folder do not share a root and
    // cannot clean up each other's files.
    EXPECT_NE(SyntheticUpload(sandbox / "m.mp4", true, std::nullopt, sandbox.path()).root(),
              upload.root());

    // The root is made here because the object does not make it, and it is filled so that cleanUp
    // has to remove a whole tree.
    std::filesystem::create_directories(upload.root() / "Sessions" / "x");
    upload.cleanUp();
    EXPECT_FALSE(std::filesystem::exists(upload.root()));
    // A second call finds no folder and throws, so cleanUp has to be called once, after the root
    // exists.
    EXPECT_THROW(upload.cleanUp(), std::system_error);
}

TEST(SyntheticUpload, InspectRefusesWhatIsNoMovie) {
    test::Sandbox sandbox;
    // A file that is not there and a file with the right ending but the wrong content fail with
    // the same exception type, so the ending alone does not make a movie.
    EXPECT_THROW(SyntheticUpload::inspect(sandbox / "missing.mp4"), std::system_error);
    EXPECT_THROW(SyntheticUpload::inspect(sandbox.write("text.mp4", "not a movie at all")),
                 std::system_error);
}

TEST(PlatformSelfTest, ErrorTokens) {
    // Taking the error as `auto` keeps its concrete type. A parameter of a base type would slice
    // it, and the token is chosen by type.
    const auto token = [](auto error) {
        return PlatformSelfTest::token(std::make_exception_ptr(error));
    };
    EXPECT_EQ(token(PlatformError::codeRejected()), "platform_codeRejected");
    // Payloads never reach the token.
    EXPECT_EQ(token(PlatformError::rateLimited(30)), "platform_rateLimited");
    EXPECT_EQ(token(PlatformError::codeClosed(CodeClosure::onboardingDone)), "platform_codeClosed");
    EXPECT_EQ(token(GameFailureError(GameFailure::of(GameFailure::Kind::checksumFailed))),
              "game_checksumFailed");
    // A platform error inside a game failure is named after the outer one, so the token does not
    // tell that the cause was being offline.
    EXPECT_EQ(token(GameFailureError(GameFailure::platform(PlatformError::offline()))),
              "game_platform");
    EXPECT_EQ(token(SyntheticUpload::VerdictFailure("no_receipt")), "synthetic_no_receipt");
    // Types without a token of their own all become "unexpected", and their text, such as
    // "upload_failed", is not passed on. The 42 shows that a thrown value need not be an exception
    // class.
    EXPECT_EQ(token(APIError("upload_failed")), "unexpected");
    EXPECT_EQ(token(std::system_error(ENOENT, std::generic_category())), "unexpected");
    EXPECT_EQ(token(42), "unexpected");

    // The name ends at the first parenthesis; text without one is returned whole, and empty text
    // stays empty.
    EXPECT_EQ(PlatformSelfTest::caseName("rateLimited(Optional(30))"), "rateLimited");
    EXPECT_EQ(PlatformSelfTest::caseName("failed"), "failed");
    EXPECT_EQ(PlatformSelfTest::caseName(""), "");
}

}  // namespace
}  // namespace tolvane
