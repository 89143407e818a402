/*
 * Tests a file that holds one questionnaire record and changes it by compare and replace: the
 * caller passes the record it expects and the one it wants, and a mismatch changes nothing. The
 * tests use real files in a sandbox, so they can check permission bits, inode numbers and exact
 * bytes as well as the records read back. They also cover deletion through an injected remover,
 * racing threads, the stored JSON layout, damaged content and a write that fails part way.
 */
#include "TolvaneCore/Feedback/QuestionnaireRecordFile.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "TolvaneCore/Feedback/FeedbackDecodingError.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using R = QuestionnaireOutboxRecord;
using Q = QuestionnaireQuestion;

// Two calls with the same arguments give equal records, which the comparisons in the tests rely
// on. The state is taken by value so that it can be moved into the record.
R sampleRecord(const std::string& participation, R::State state = R::Draft{}) {
    R r;
    r.participationId = participation;
    r.language = "pt";
    r.form = Questionnaire{3, "intro", {{"q1", true, "Rate", Q::RatingRules{5}}}};
    r.rawAnswers = {{"q1", "4"}};
    r.state = std::move(state);
    return r;
}

// EXPECT_EQ does not leave the function, so a failed stat is reported and the zeroed struct gives
// 0.
ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// The order of the fields matters: path is built from sandbox, and file takes path and a callback
// that writes to removed, so file has to come last. The callback notes the path and then really
// deletes it, which lets a test check both the call and its effect.
struct RecordFileTest : ::testing::Test {
    test::Sandbox sandbox;
    std::filesystem::path path = sandbox / "Feedback/questionnaire.json";
    std::vector<std::filesystem::path> removed;
    QuestionnaireRecordFile file{path, [this](const std::filesystem::path& p) {
                                     removed.push_back(p);
                                     QuestionnaireRecordFile::removeFile(p);
                                 }};
};

TEST_F(RecordFileTest, WritesPrivatelyAndComparesBeforeSwapping) {
    EXPECT_EQ(file.record("P"), std::nullopt);
    const R a = sampleRecord("P");
    ASSERT_TRUE(file.replace(std::nullopt, a));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving owner read and write
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file.record("P"), a);
    EXPECT_EQ(file.record("Q"), std::nullopt);  // another participation's record is no record

    // A stale expectation changes nothing, byte for byte.
    const std::string before = test::Sandbox::read(path);
    // The stored record is a draft, so expecting a queued one fails; the next call expects no
    // record while one exists and fails as well.
    EXPECT_FALSE(file.replace(sampleRecord("P", R::Queued{}), sampleRecord("P", R::Invalid{})));
    EXPECT_FALSE(file.replace(std::nullopt, sampleRecord("P", R::Invalid{})));
    EXPECT_EQ(test::Sandbox::read(path), before);

    // Replacing a record with itself does not touch the file.
    const ino_t inode = inodeOf(path);
    // The call still reports success, because the stored record matches the expectation. Moving a
    // new file over the old one would give the path another inode.
    EXPECT_TRUE(file.replace(a, a));
    EXPECT_EQ(inodeOf(path), inode);

    // Wanting no record deletes the file through the injected remover, called exactly once here.
    // With the file gone, expecting nothing and wanting nothing also succeeds.
    EXPECT_TRUE(file.replace(a, std::nullopt));
    EXPECT_EQ(removed, std::vector<std::filesystem::path>{path});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(file.replace(std::nullopt, std::nullopt));
}

TEST_F(RecordFileTest, OnlyOneOfManyRacingWritersWins) {
    const R a = sampleRecord("P");
    ASSERT_TRUE(file.replace(std::nullopt, a));
    // Writers through separate instances share the one process-wide lock.
    std::atomic<int> wins{0};
    // Each writer expects the same stored record. The first to get the lock finds it and replaces
    // it; the other seven then find the winner's record and return false.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            QuestionnaireRecordFile own{path, {}};
            R mine = a;
            // Never "4", the answer in `a`: a writer whose record equals the
            // stored one succeeds without writing, a second win.
            mine.rawAnswers["q1"] = "w" + std::to_string(i);
            if (own.replace(a, mine)) ++wins;
        });
    }
    // Destroying a jthread joins it, so every writer has finished before the count is read.
    writers.clear();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_NE(file.record("P"), a);
}

TEST_F(RecordFileTest, RemoverFailureIsThrownAndTheFileStays) {
    QuestionnaireRecordFile failing{path, [](const std::filesystem::path&) {
                                        throw std::system_error(EIO, std::generic_category());
                                    }};
    const R a = sampleRecord("P");
    ASSERT_TRUE(failing.replace(std::nullopt, a));
    // The error from the remover passes through replace unchanged, and the record can still be
    // read afterwards.
    EXPECT_THROW(failing.replace(a, std::nullopt), std::system_error);
    EXPECT_EQ(failing.record("P"), a);
}

TEST_F(RecordFileTest, WritesTheStoredLayout) {
    R r;
    r.participationId = "P";
    r.language = "en";
    r.state = R::UpgradeRequired{};
    // Without a form or a submission those members are left out of the JSON rather than written as
    // null, and so is the unset minimum version inside the state.
    ASSERT_TRUE(file.replace(std::nullopt, r));
    EXPECT_EQ(
        test::Sandbox::read(path),
        R"({"language":"en","participationId":"P","rawAnswers":{},"state":{"upgradeRequired":{}}})");

    R full = sampleRecord("P", R::Queued{});
    full.submission = QuestionnaireSubmission{3,
                                              *UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                              feedback_time::fromUnixMs(978'307'200'250),
                                              {{"q1", QuestionnaireAnswer::Rating{4}}}};
    ASSERT_TRUE(file.replace(r, full));
    // Members are written in alphabetical order at each level, and the UUID comes out in upper
    // case although it was parsed from lower case. The time is stored in seconds since the start
    // of 2001: 978307200250 ms less 978307200000 ms is 250 ms, hence 0.25.
    EXPECT_EQ(
        test::Sandbox::read(path),
        R"({"form":{"formVersion":3,"intro":"intro","questions":[{"id":"q1","prompt":"Rate","required":true,"rules":{"rating":{"max":5}}}]},)"
        R"("language":"pt","participationId":"P","rawAnswers":{"q1":"4"},"state":{"queued":{}},)"
        R"("submission":{"answeredAt":0.25,"answers":[{"questionId":"q1","value":{"rating":{"_0":4}}}],"formVersion":3,)"
        R"("submissionId":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})");
    EXPECT_EQ(file.record("P"), full);
}

TEST_F(RecordFileTest, ReadsLenientlyOnlyWhereTheLayoutAllows) {
    struct Row {
        const char* name;
        std::string bytes;
        bool readable;
    };
    // The object is left open with a trailing comma, so a row adds its state and the closing
    // brace. The row without a state has to cut that comma off first to remain valid JSON.
    const std::string head = R"({"language":"en","participationId":"P","rawAnswers":{},)";
    const std::vector<Row> rows{
        {"draft with unknown member", head + R"("state":{"draft":{},"later":1},"x":true})", true},
        {"null form and submission",
         head + R"("state":{"draft":{}},"form":null,"submission":null})", true},
        {"upgrade with null minimum",
         head + R"("state":{"upgradeRequired":{"minAppVersion":null}}})", true},
        {"two cases", head + R"("state":{"draft":{},"queued":{}}})", false},
        {"no case", head + R"("state":{}})", false},
        {"case not an object", head + R"("state":{"draft":true}})", false},
        {"completed without version", head + R"("state":{"completed":{}}})", false},
        {"missing state", head.substr(0, head.size() - 1) + "}", false},
        {"missing language", R"({"participationId":"P","rawAnswers":{},"state":{"draft":{}}})",
         false},
        {"bad submission id",
         head +
             R"("state":{"queued":{}},"submission":{"answeredAt":1,"answers":[],"formVersion":1,"submissionId":"nope"}})",
         false},
        {"not JSON", "{\"language\":", false},
    };
    for (const auto& row : rows) {
        sandbox.write("Feedback/questionnaire.json", row.bytes);
        if (row.readable) {
            EXPECT_NO_THROW((void)file.read()) << row.name;
        } else {
            // Reading and replacing must both throw: if replace took an unreadable file for a
            // missing one, the expectation of no record would match and the content would be lost.
            EXPECT_ANY_THROW((void)file.read()) << row.name;
            // A damaged file is never repaired or overwritten.
            EXPECT_ANY_THROW(file.replace(std::nullopt, sampleRecord("P"))) << row.name;
            EXPECT_EQ(test::Sandbox::read(path), row.bytes) << row.name;
        }
    }
}

TEST_F(RecordFileTest, AFailedWriteLeavesTheEarlierRecordWhole) {
    const R a = sampleRecord("P");
    ASSERT_TRUE(file.replace(std::nullopt, a));
    const std::string before = test::Sandbox::read(path);

    R big = sampleRecord("P", R::Queued{});
    // These 65536 bytes are far above the 4096 byte cap set below, while the small record already
    // on disk fits under it.
    big.rawAnswers["q1"] = std::string(64 * 1024, 'x');
    // Cap file size so the write of the new content fails half way (EFBIG),
    // as a full disk or a crash mid-write would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that replace can turn into an exception.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    // Only the soft limit is lowered, so the old value can be restored without privileges.
    capped.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    EXPECT_ANY_THROW(file.replace(a, big));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(test::Sandbox::read(path), before);
    EXPECT_EQ(file.record("P"), a);
    // The new content must not survive under a temporary name either; rfind with position 0 tests
    // whether the file name starts with the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".private-", 0), 0u)
            << "left behind: " << entry.path();
    }
}

}  // namespace
}  // namespace tolvane
