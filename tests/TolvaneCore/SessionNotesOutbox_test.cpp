/*
 * Exercises an outbox that stores one set of session notes per participation in a single JSON file
 * and delivers it through a callback supplied by the caller. The fixture records each send and
 * scripts its outcome, so a test can make delivery succeed, throw, or run other code while a send
 * is under way. The result decides what happens to the stored notes: success and final refusals
 * remove them, other failures keep them for a later try. A manual clock drives both the expiry of
 * an enrollment and the gap between tries.
 */
#include "TolvaneCore/Feedback/SessionNotesOutbox.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using Result = SessionNotesOutbox::DeliveryResult;
using Answers = std::map<std::string, std::int64_t>;

// A complete set of valid answers. Tests change only "fun", either to make notes that differ from
// the stored ones or, with 9, to make them invalid.
Answers ratings(std::int64_t fun = 3) {
    return {{"game_score", 8}, {"recommend", 7}, {"fun", fun},       {"understand", 4},
            {"visual", 5},     {"pace", 2},      {"keep_playing", 1}};
}

struct SessionNotesOutboxTest : ::testing::Test {
    test::Sandbox sandbox;
    // The first value is wall-clock time, compared with the enrollment's expiry; the second is
    // elapsed time, which measures the retry gap. Both this and the sandbox are declared before
    // the outbox because its initialiser uses them.
    ManualTimeSource clock{1'767'000'000'000, 1'000'000};
    SessionNotesOutbox outbox{sandbox / "Feedback", clock};
    std::vector<std::pair<std::string, SessionNotes>> sent;
    std::vector<std::function<void()>> outcomes;  // per send; empty = success
    std::function<void()> duringSend;

    // An expiry of 0 means none: default enrollments are delivered although the clock is far past
    // 0.
    Enrollment enrollment(std::optional<std::string> token = "tok", std::int64_t expires = 0,
                          bool withdrawn = false) {
        Enrollment e("P", std::move(token), expires, JSONValue());
        e.withdrawn = withdrawn;
        return e;
    }
    SessionNotesOutbox::Send send() {
        return [this](const std::string& token, const SessionNotes& notes) {
            // The send is recorded before the outcome runs, so a send that throws is counted too.
            // Its place in sent selects the outcome, and sends past the end of the list succeed.
            sent.emplace_back(token, notes);
            if (duringSend) duringSend();
            const std::size_t i = sent.size() - 1;
            if (i < outcomes.size() && outcomes[i]) outcomes[i]();
        };
    }
    Result deliver(const Enrollment& e, bool ignoringGap = false, bool preserve = false) {
        return outbox.deliver(e, ignoringGap, preserve, send());
    }
    std::filesystem::path file() const { return sandbox / "Feedback/session-notes.json"; }
};

TEST_F(SessionNotesOutboxTest, DeliversOnceThenForgetsTheNotes) {
    EXPECT_EQ(deliver(enrollment()), Result::idle);  // nothing stored
    EXPECT_TRUE(sent.empty());

    const SessionNotes saved = outbox.save("P", ratings(), "  great  ");
    EXPECT_EQ(saved.comment(), "great");
    EXPECT_EQ(outbox.pending("P"), saved);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(deliver(enrollment("  tok \n")), Result::sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "tok");  // trimmed
    EXPECT_EQ(sent[0].second, saved);
    EXPECT_FALSE(outbox.pending("P").has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));  // the last entry takes the file with it
    // Ignoring the gap rules out a retry delay as the cause of idle: there is nothing left to
    // send.
    EXPECT_EQ(deliver(enrollment(), true), Result::idle);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SessionNotesOutboxTest, HoldsAFailedSendBackForThirtySeconds) {
    outbox.save("P", ratings(), std::nullopt);
    outcomes = {[] { throw URLError(URLError::timedOut); },
                [] { throw APIError("server_error", 500); }};
    EXPECT_EQ(deliver(enrollment()), Result::retryLater);
    // At 29,999 ms the outbox stays idle without calling send; one more millisecond reaches
    // 30,000, which is enough.
    clock.elapsed += 29'999;
    EXPECT_EQ(deliver(enrollment()), Result::idle);
    EXPECT_EQ(sent.size(), 1u);
    clock.elapsed += 1;
    EXPECT_EQ(deliver(enrollment()), Result::retryLater);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(deliver(enrollment(), true), Result::sent);  // ignoring the gap sends at once

    // The same notes saved again keep their time and the gap; new notes clear it.
    outcomes = {{}, {}, {}, [] { throw URLError(URLError::timedOut); }};
    // Three sends are already recorded, so the fourth outcome, the timeout, applies to the next
    // delivery and the one after it succeeds.
    const SessionNotes first = outbox.save("P", ratings(), "x");
    EXPECT_EQ(deliver(enrollment()), Result::retryLater);
    // Only wall-clock time moves. A newly stamped answer would be 5,000 ms later, while the retry
    // gap, measured in elapsed time, stays open.
    clock.unix += 5'000;
    EXPECT_EQ(outbox.save("P", ratings(), "x").answeredAt(), first.answeredAt());
    EXPECT_EQ(deliver(enrollment()), Result::idle);
    outbox.save("P", ratings(4), "x");
    EXPECT_EQ(deliver(enrollment()), Result::sent);
}

TEST_F(SessionNotesOutboxTest, TerminalCodesDropAndOthersKeep) {
    struct Row {
        const char* name;
        Enrollment enrollment;
        std::function<void()> outcome;
        Result expected;
        bool kept;
        int sends;
    };
    const std::int64_t now = 1'767'000'000'000;
    // Expiry is strict: a token that expires at this very millisecond is still sent, and one that
    // expired a millisecond earlier drops the notes unsent. A missing or blank token keeps them,
    // since a usable one may come later. Four refusal codes are final; other failures, even an
    // unknown exception type, keep the notes.
    const std::vector<Row> rows{
        {"withdrawn", enrollment("tok", 0, true), {}, Result::dropped, false, 0},
        {"expired a millisecond ago", enrollment("tok", now - 1), {}, Result::dropped, false, 0},
        {"expires now", enrollment("tok", now), {}, Result::sent, false, 1},
        {"blank token", enrollment(" \t"), {}, Result::idle, true, 0},
        {"no token", enrollment(std::nullopt), {}, Result::idle, true, 0},
        {"session expired", enrollment(), [] { throw APIError("session_expired", 401); },
         Result::dropped, false, 1},
        {"invalid", enrollment(), [] { throw APIError("invalid_request", 400); }, Result::dropped,
         false, 1},
        {"upgrade", enrollment(), [] { throw APIError("upgrade_required", 426); }, Result::dropped,
         false, 1},
        {"closed", enrollment(), [] { throw APIError("participation_closed", 409); },
         Result::dropped, false, 1},
        {"unexpected", enrollment(), [] { throw std::runtime_error("?"); }, Result::retryLater,
         true, 1},
        {"cancelled", enrollment(), [] { throw URLError(URLError::cancelled); }, Result::retryLater,
         true, 1},
    };
    for (const auto& row : rows) {
        // Some rows leave their notes behind, so each starts by discarding them. Clearing sent
        // makes the row's outcome, at index 0, apply to its first send.
        outbox.discard("P");
        outbox.save("P", ratings(), std::nullopt);
        sent.clear();
        outcomes = {row.outcome};
        EXPECT_EQ(deliver(row.enrollment, true), row.expected) << row.name;
        EXPECT_EQ(outbox.pending("P").has_value(), row.kept) << row.name;
        EXPECT_EQ(static_cast<int>(sent.size()), row.sends) << row.name;
    }
}

TEST_F(SessionNotesOutboxTest, PreservingThrowsAndKeepsTheNotes) {
    outbox.save("P", ratings(), std::nullopt);
    try {
        // The last argument turns what would be a drop into an exception. Expiry is found before
        // any send, so sent stays empty and the outcome set below still lines up with the next
        // delivery.
        deliver(enrollment("tok", 1), true, true);
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("session_expired"));
    }
    outcomes = {[] { throw APIError("invalid_request", 400); }};
    try {
        deliver(enrollment(), true, true);
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("invalid_request", 400));  // unchanged
    }
    EXPECT_TRUE(outbox.pending("P").has_value());
}

TEST_F(SessionNotesOutboxTest, NotesSavedDuringASendSurviveIt) {
    outbox.save("P", ratings(), std::nullopt);
    outbox.save("OTHER", ratings(5), std::nullopt);
    // Starts as sent so that idle can only have come from the nested call.
    Result nested = Result::sent;
    // While the first send is under way, a second delivery for the same participation must not
    // send again, even when ignoring the gap. The notes saved here replace those in flight, so
    // finishing the first send may remove only what it actually sent, or the newer notes would be
    // lost.
    duringSend = [&] {
        nested = deliver(enrollment(), true);  // the same participation is in flight
        outbox.save("P", ratings(2), "later");
    };
    EXPECT_EQ(deliver(enrollment()), Result::sent);
    EXPECT_EQ(nested, Result::idle);
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_TRUE(outbox.pending("P").has_value());
    EXPECT_EQ(outbox.pending("P")->comment(), "later");
    EXPECT_TRUE(
        outbox.pending("OTHER").has_value());  // another participation's notes are untouched
    // Without this the next send would nest another delivery and save "later" again.
    duringSend = nullptr;
    EXPECT_EQ(deliver(enrollment()), Result::sent);
    EXPECT_EQ(sent.back().second.comment(), "later");
}

TEST_F(SessionNotesOutboxTest, ADamagedFileIsLeftAloneAndRefusesEverything) {
    // The samples fail at different depths: broken JSON, a bad id, and notes with an invalid
    // answer. Reading, saving, discarding and delivering must all throw and leave the bytes as
    // they were, because rewriting the file could destroy notes it still holds.
    for (
        const std::string& bytes :
        {std::string("{oops"), std::string(R"({"P":{"id":"not-a-uuid","notes":{}}})"),
         std::string(
             R"({"P":{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","notes":{"answeredAt":1,"answers":{"fun":9}}}})")}) {
        sandbox.write("Feedback/session-notes.json", bytes);
        EXPECT_ANY_THROW(outbox.pending("P"));
        EXPECT_ANY_THROW(outbox.save("P", ratings(), std::nullopt));
        EXPECT_ANY_THROW(outbox.discard("P"));
        EXPECT_ANY_THROW(deliver(enrollment(), true));
        EXPECT_EQ(test::Sandbox::read(file()), bytes);
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(SessionNotesOutboxTest, AFailedWriteKeepsEveryParticipationsNotes) {
    outbox.save("OTHER", ratings(5), "kept");
    outbox.save("P", ratings(), std::nullopt);
    const std::string before = test::Sandbox::read(file());

    // A file-size cap makes the next write fail half way (EFBIG), as a full
    // disk or a crash during the write would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default; when it is ignored
    // the write fails with EFBIG instead. Only the soft limit is lowered, so it can be raised
    // again afterwards.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    capped.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    // The comment alone is 900 bytes, so the new contents cannot fit within the 512-byte cap.
    EXPECT_ANY_THROW(outbox.save("P", ratings(2), std::string(900, 'c')));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit is lifted first, so no write can raise the signal once its earlier handling is
    // back.
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(test::Sandbox::read(file()), before);
    EXPECT_EQ(outbox.pending("OTHER")->comment(), "kept");
    EXPECT_FALSE(outbox.pending("P")->comment().has_value());
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
        // rfind with position 0 matches only at the start of the name, so this finds temporary
        // files that the failed save did not remove.
        EXPECT_NE(entry.path().filename().string().rfind(".private-", 0), 0u)
            << "left behind: " << entry.path();
    }
}

TEST_F(SessionNotesOutboxTest, RefusesInvalidNotesBeforeTouchingTheFile) {
    // Validation comes before storage: the refused answer must not even create the file.
    EXPECT_THROW(outbox.save("P", ratings(9), std::nullopt), APIError);
    EXPECT_FALSE(std::filesystem::exists(file()));
    outbox.discard("P");  // nothing stored: nothing written
    EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace tolvane
