/*
 * Drives the questionnaire outbox through saving, sending, refusal and retry, with a real
 * directory, a manual clock and a scripted platform. A save turns raw answers into a queued
 * submission on disk. A flush sends it and then completes, keeps, changes or removes the record
 * according to the outcome. Tests look both at the returned delivery result and at the stored
 * record, because a later flush or save acts on the record. The script is indexed by the calls
 * recorded so far, so a test that reuses the platform has to reset those records first.
 */
#include "TolvaneCore/Feedback/QuestionnaireOutbox.hpp"

#include <gtest/gtest.h>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using R = QuestionnaireOutboxRecord;
using Q = QuestionnaireQuestion;
using D = QuestionnaireDeliveryResult;

// Question "r" is required and "t" is optional with at most 10 characters. Tests vary only the
// version and the top rating.
Questionnaire formV(std::int64_t version, std::int64_t ratingMax = 5) {
    return {
        version,
        "",
        {{"r", true, "Rate", Q::RatingRules{ratingMax}}, {"t", false, "Say", Q::TextRules{10}}}};
}

// A scripted platform: each send or fetch takes the next outcome.
struct FakePlatform {
    // Sends past the end of this list succeed, while fetches past the end of theirs fail with
    // "network". A fetch that a test did not plan therefore shows up as a failed one.
    std::vector<std::function<void()>> sendOutcomes;  // empty function = success
    std::vector<std::function<Questionnaire()>> fetchOutcomes;
    std::vector<QuestionnaireSubmission> sent;
    std::vector<std::string> languages;
    int fetches = 0;
    std::function<void()> duringSend;  // runs while the outbox waits on the "network"

    // The returned function captures `this`, so the platform must outlive it.
    QuestionnaireOutbox::Send send() {
        return [this](const QuestionnaireSubmission& s, const std::string& language) {
            // Recorded before the outcome runs, so `sent` counts failed attempts too.
            sent.push_back(s);
            languages.push_back(language);
            if (duringSend) duringSend();
            // The index comes from `sent`, so clearing `sent` restarts the script at its first
            // outcome. Fetches have their own counter, which needs its own reset.
            const std::size_t i = sent.size() - 1;
            if (i < sendOutcomes.size() && sendOutcomes[i]) sendOutcomes[i]();
        };
    }
    QuestionnaireOutbox::Fetch fetch() {
        return [this](const std::string&) {
            const auto i = static_cast<std::size_t>(fetches++);
            if (i >= fetchOutcomes.size()) throw APIError("network");
            return fetchOutcomes[i]();
        };
    }
};

struct QuestionnaireOutboxTest : ::testing::Test {
    test::Sandbox sandbox;
    // The first number is the wall time that `answeredAt` is taken from. Tests move `elapsed` on
    // its own to pass the retry gap. The outbox is built from the sandbox and this clock, so both
    // must be declared before it.
    ManualTimeSource clock{1'767'000'000'000, 5'000'000};
    QuestionnaireOutbox outbox{sandbox / "Feedback", clock};
    FakePlatform platform;

    D flush(bool ignoringRetryGap = false, bool preserving = false, std::stop_token stop = {}) {
        return outbox.flush("P", ignoringRetryGap, preserving, platform.send(), platform.fetch(),
                            stop);
    }
    // The rating has spaces around it on purpose: the submission gets the checked value 4, while
    // the record keeps the raw " 4 ".
    QuestionnaireSubmission queue(std::int64_t version = 3) {
        return outbox.save("P", formV(version), {{"r", " 4 "}, {"t", "hi"}}, "pt-BR");
    }
    // Dereferences the optional, so call it only when "P" has a record.
    R stored() { return *outbox.record("P"); }
};

TEST_F(QuestionnaireOutboxTest, DeliversAQueuedSubmissionOnce) {
    const auto submission = queue();
    EXPECT_EQ(submission.formVersion, 3);
    EXPECT_EQ(submission.answeredAt, feedback_time::fromUnixMs(1'767'000'000'000));
    EXPECT_EQ(submission.answers,
              (std::vector<QuestionnaireAnswer>{{"r", QuestionnaireAnswer::Rating{4}},
                                                {"t", QuestionnaireAnswer::Text{"hi"}}}));
    // The region is cut off: "pt-BR" is stored and sent as "pt".
    EXPECT_EQ(stored().language, "pt");

    EXPECT_EQ(flush(), D{D::Completed{}});
    ASSERT_EQ(platform.sent.size(), 1u);
    EXPECT_EQ(platform.sent[0], submission);
    EXPECT_EQ(platform.languages[0], "pt");
    const R done = stored();
    // A completed record keeps only the form version as a marker against a second submission. The
    // form, the submission and the raw answers are gone.
    EXPECT_EQ(done.state, R::State(R::Completed{3}));
    EXPECT_FALSE(done.form || done.submission);
    EXPECT_TRUE(done.rawAnswers.empty());

    // Ignoring the retry gap does not send a completed record again.
    EXPECT_EQ(flush(true), D{D::Idle{}});
    EXPECT_EQ(platform.sent.size(), 1u);
}

TEST_F(QuestionnaireOutboxTest, NothingToDeliverIsIdle) {
    std::vector<std::pair<const char*, std::function<void()>>> setups{
        {"no record", [] {}},
        {"another participation",
         [&] {
             outbox.save("OTHER", formV(3), {{"r", "4"}}, "en");
         }},
        {"draft",
         [&] {
             outbox.saveDraft("P", formV(3), {{"r", "4"}}, "en", false);
         }},
        {"completed",
         [&] {
             queue();
             flush();
         }},
    };
    for (auto& [name, setup] : setups) {
        // All cases share one outbox, so both participations are cleared before each setup.
        outbox.clear("P");
        outbox.clear("OTHER");
        setup();
        // Comes after the setup, because the "completed" case sends once while preparing.
        platform.sent.clear();
        EXPECT_EQ(flush(true), D{D::Idle{}}) << name;
        EXPECT_TRUE(platform.sent.empty()) << name;
        EXPECT_EQ(platform.fetches, 0) << name;
    }
}

TEST_F(QuestionnaireOutboxTest, HoldsARetryableFailureBackForThirtySeconds) {
    queue();
    // A timeout, then a 429, then an empty function, which means success.
    platform.sendOutcomes = {
        [] { throw URLError(URLError::timedOut); }, [] { throw APIError("rate_limit", 429); }, {}};
    EXPECT_EQ(flush(), D{D::RetryLater{}});
    EXPECT_EQ(stored().state, R::State(R::Queued{}));

    // One millisecond short of the gap, so the flush reports RetryLater without sending.
    clock.elapsed += 29'999;
    EXPECT_EQ(flush(), D{D::RetryLater{}});
    EXPECT_EQ(platform.sent.size(), 1u);
    // Saving again returns the queued submission and keeps the wait.
    queue();
    EXPECT_EQ(flush(), D{D::RetryLater{}});
    EXPECT_EQ(platform.sent.size(), 1u);

    // At exactly 30,000 ms the gap is over and the second send goes out.
    clock.elapsed += 1;
    EXPECT_EQ(flush(), D{D::RetryLater{}});  // the second send fails too
    EXPECT_EQ(platform.sent.size(), 2u);
    EXPECT_EQ(flush(true), D{D::Completed{}});  // ignoring the gap sends at once
    EXPECT_EQ(platform.sent.size(), 3u);
    // Retries reuse the queued submission, so its id stays the same from the first attempt to the
    // third.
    EXPECT_EQ(platform.sent[0].submissionId, platform.sent[2].submissionId);
}

TEST_F(QuestionnaireOutboxTest, RefusalsChangeTheRecordAsTheyShould) {
    struct Row {
        const char* name;
        std::function<void()> failure;
        bool preserving;
        D expected;
        std::optional<R::State> after;  // none: no record left
    };
    // The spaces and newline around the version are trimmed in the stored state, while the
    // returned error keeps its details unchanged.
    const JSONValue upgradeDetails =
        JSONValue::Object{{"code", "upgrade_required"}, {"minAppVersion", " 2.1.0\n"}};
    // A 401 is reported as session_expired, and `preserving` decides whether the record survives
    // it. With code_replaced the record goes even when preserving. A not_found counts as
    // completed, and a blank minimum version is stored as none. Failures outside the API's own
    // errors keep the record queued.
    const std::vector<Row> rows{
        {"401 of any code", [] { throw APIError("unauthorized", 401); }, false,
         D{D::Reauthenticate{APIError("session_expired", 401)}}, std::nullopt},
        {"401 preserved", [] { throw APIError("unauthorized", 401); }, true,
         D{D::Reauthenticate{APIError("session_expired", 401)}}, R::State(R::Queued{})},
        {"code replaced", [] { throw APIError("code_replaced", 401); }, true,
         D{D::Reauthenticate{APIError("code_replaced", 401)}}, std::nullopt},
        {"participation closed", [] { throw APIError("participation_closed", 409); }, false,
         D{D::Dropped{APIError("participation_closed", 409)}}, std::nullopt},
        {"not found", [] { throw APIError("not_found", 404); }, false, D{D::Completed{}},
         R::State(R::Completed{3})},
        {"invalid", [] { throw APIError("invalid_request", 400); }, false,
         D{D::Invalid{APIError("invalid_request", 400)}}, R::State(R::Invalid{})},
        {"upgrade with minimum",
         [&] { throw APIError("upgrade_required", 426, std::nullopt, upgradeDetails); }, false,
         D{D::UpgradeRequired{APIError("upgrade_required", 426, std::nullopt, upgradeDetails)}},
         R::State(R::UpgradeRequired{"2.1.0"})},
        {"upgrade with blank minimum",
         [] {
             throw APIError("upgrade_required", 426, std::nullopt,
                            JSONValue::Object{{"minAppVersion", " "}});
         },
         false,
         D{D::UpgradeRequired{APIError("upgrade_required", 426, std::nullopt,
                                       JSONValue::Object{{"minAppVersion", " "}})}},
         R::State(R::UpgradeRequired{})},
        {"server error", [] { throw APIError("server_error", 500); }, false, D{D::RetryLater{}},
         R::State(R::Queued{})},
        {"not an API error", [] { throw std::runtime_error("boom"); }, false, D{D::RetryLater{}},
         R::State(R::Queued{})},
    };
    for (const auto& row : rows) {
        outbox.clear("P");
        queue();
        // Restarts the script, so this row's failure is the outcome of its first send.
        platform.sent.clear();
        // The flush below ignores the retry gap, so a wait left by an earlier row cannot hide this
        // outcome.
        platform.sendOutcomes = {row.failure};
        EXPECT_EQ(flush(true, row.preserving), row.expected) << row.name;
        auto after = outbox.record("P");
        EXPECT_EQ(after.has_value(), row.after.has_value()) << row.name;
        // The EXPECT above does not stop the test, so both sides are checked again before they are
        // dereferenced.
        if (after && row.after) {
            EXPECT_EQ(after->state, *row.after) << row.name;
        }
    }
}

TEST_F(QuestionnaireOutboxTest, AnOutdatedFormIsRefetchedInTheSameFlush) {
    // The new form drops the text question and lowers nothing: the rating stays.
    platform.sendOutcomes = {[] { throw APIError("questionnaire_outdated", 409); }};
    platform.fetchOutcomes = {[] { return formV(4, 10); }};
    queue();
    EXPECT_EQ(flush(), D{D::DraftNeedsReview{}});
    R draft = stored();
    EXPECT_EQ(draft.state, R::State(R::Draft{}));
    EXPECT_EQ(draft.form, formV(4, 10));
    // Form 4 still has both questions and both answers fit it, so the raw texts carry over
    // untrimmed. The submission built for form 3 is dropped, and the user has to submit again.
    EXPECT_EQ(draft.rawAnswers, (QuestionnaireRawAnswers{{"r", " 4 "}, {"t", "hi"}}));
    EXPECT_FALSE(draft.submission.has_value());

    // The same version again leaves the record outdated and retries later.
    outbox.clear("P");
    platform.sent.clear();
    // Starts the fetch script over. Its first form has the version that was just refused, its
    // second a newer one.
    platform.fetches = 0;
    platform.sendOutcomes = {[] { throw APIError("questionnaire_outdated", 409); }};
    platform.fetchOutcomes = {[] { return formV(3); }, [] { return formV(5); }};
    queue();
    EXPECT_EQ(flush(), D{D::RetryLater{}});
    EXPECT_EQ(stored().state, R::State(R::Outdated{}));
    EXPECT_THROW(queue(), APIError);                   // saves are refused while outdated
    EXPECT_EQ(flush(true), D{D::DraftNeedsReview{}});  // an outdated record only fetches
    EXPECT_EQ(platform.sent.size(), 1u);
    EXPECT_EQ(platform.fetches, 2);
}

TEST_F(QuestionnaireOutboxTest, SavesFollowTheRecordState) {
    const auto first = queue();
    const auto second = outbox.save("P", formV(3), {{"r", "1"}}, "en");
    EXPECT_EQ(second, first);  // a queued submission is not rebuilt
    outbox.saveDraft("P", formV(3), {{"r", "2"}}, "en", false);
    EXPECT_EQ(stored().rawAnswers.at("r"), " 4 ");  // nor turned back into a draft

    // Version 2 is older than the queued version 3, so the save is refused instead of handing back
    // the queued submission.
    try {
        (void)outbox.save("P", formV(2), {{"r", "1"}}, "en");
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("questionnaire_outdated"));
    }
    EXPECT_EQ(flush(), D{D::Completed{}});
    // Version 3 is already completed and cannot be answered twice. Version 4 below is a new form,
    // so it gets a submission with a new id.
    try {
        (void)outbox.save("P", formV(3), {{"r", "1"}}, "en");
        ADD_FAILURE();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError("invalid_request"));
    }
    const auto next = outbox.save("P", formV(4), {{"r", "5"}}, "es");
    EXPECT_NE(next.submissionId, first.submissionId);
    EXPECT_EQ(stored().state, R::State(R::Queued{}));

    // An answer that fails its check is refused and nothing is written.
    outbox.clear("P");
    // The top rating of this form is 5, so "6" fails.
    EXPECT_THROW(outbox.save("P", formV(3), {{"r", "6"}}, "en"), APIError);
    EXPECT_FALSE(outbox.record("P").has_value());

    // A refused upgrade becomes a draft again only when asked to recheck.
    platform.sent.clear();
    platform.sendOutcomes = {[] { throw APIError("upgrade_required", 426); }};
    queue();
    EXPECT_EQ(flush(true), D{D::UpgradeRequired{APIError("upgrade_required", 426)}});
    // The last argument asks for the recheck. Without it the upgrade state stays and the new raw
    // answers change nothing there.
    outbox.saveDraft("P", formV(3), {{"r", "3"}}, "en", false);
    EXPECT_EQ(stored().state, R::State(R::UpgradeRequired{}));
    outbox.saveDraft("P", formV(3), {{"r", "3"}}, "en", true);
    EXPECT_EQ(stored().state, R::State(R::Draft{}));
    EXPECT_TRUE(stored().submission.has_value());  // its identity is kept for the next submit
}

TEST_F(QuestionnaireOutboxTest, TheLockIsNotHeldWhileSending) {
    queue();
    // While the first flush waits on the network, a second flush is idle at
    // once and a clear goes through; the first then finds the record gone.
    D nested{D::Completed{}};
    platform.duringSend = [&] {
        nested = outbox.flush("P", true, false, platform.send(), platform.fetch());
        outbox.clear("P");
    };
    // The send itself succeeds, but the record was cleared meanwhile, so the outer flush has
    // nothing to complete and must not write the record back.
    EXPECT_EQ(flush(true), D{D::Idle{}});
    EXPECT_EQ(nested, D{D::Idle{}});
    EXPECT_EQ(platform.sent.size(), 1u);
    EXPECT_FALSE(outbox.record("P").has_value());
}

TEST_F(QuestionnaireOutboxTest, CancellationLeavesTheRecordQueued) {
    queue();
    std::stop_source stop;
    // The stop is requested before the flush begins, so it must throw without sending.
    stop.request_stop();
    EXPECT_THROW(flush(true, false, stop.get_token()), CancellationError);
    EXPECT_TRUE(platform.sent.empty());
    // A cancelled request is not a retryable failure: unlike the timeout in the retry test, it
    // reaches the caller as CancellationError.
    platform.sendOutcomes = {[] { throw URLError(URLError::cancelled); }};
    EXPECT_THROW(flush(true), CancellationError);
    EXPECT_EQ(stored().state, R::State(R::Queued{}));
    EXPECT_EQ(flush(true), D{D::Completed{}});  // `sending` was cleared on the way out
}

TEST_F(QuestionnaireOutboxTest, AnotherParticipationsUnsentAnswersAreNotOverwritten) {
    // A record without unsent answers gives way to the next participation.
    outbox.saveDraft("OLD", formV(3), {{"r", "1"}}, "en", false);
    outbox.saveDraft("P", formV(3), {{"r", "2"}}, "en", false);
    EXPECT_FALSE(outbox.record("OLD").has_value());
    outbox.clear("P");

    // Queued answers of OLD stay where they are; P gets its own record.
    const auto old = outbox.save("OLD", formV(3), {{"r", "1"}}, "en");
    const auto mine = queue();
    // An ASSERT, because the next line dereferences this record.
    ASSERT_TRUE(outbox.record("OLD").has_value());
    EXPECT_EQ(outbox.record("OLD")->submission, old);
    EXPECT_EQ(stored().submission, mine);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox / "Feedback")) {
        // Adds 1 for each .json file, so other files in the directory do not count.
        files += entry.path().extension() == ".json";
    }
    EXPECT_EQ(files, 2);

    // Both deliver, each to its own participation.
    EXPECT_EQ(flush(true), D{D::Completed{}});
    // Flushing "P" did not touch this record. Each call delivers only the participation it names.
    EXPECT_EQ(outbox.flush("OLD", true, false, platform.send(), platform.fetch()),
              D{D::Completed{}});
    ASSERT_EQ(platform.sent.size(), 2u);
    EXPECT_EQ(platform.sent[0], mine);
    EXPECT_EQ(platform.sent[1], old);
    EXPECT_EQ(stored().state, R::State(R::Completed{3}));
}

TEST_F(QuestionnaireOutboxTest, ADamagedFileIsNeverOverwritten) {
    // Unreadable content must not pass for an empty outbox, or the next save would replace
    // whatever the file still holds. Saving, flushing and reading therefore all throw and leave
    // the bytes as they were.
    sandbox.write("Feedback/questionnaire.json", "{not json");
    EXPECT_ANY_THROW(queue());
    EXPECT_ANY_THROW(flush(true));
    EXPECT_ANY_THROW(outbox.record("P"));
    EXPECT_EQ(test::Sandbox::read(sandbox / "Feedback/questionnaire.json"), "{not json");
}

}  // namespace
}  // namespace tolvane
