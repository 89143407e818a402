/*
 * Pins the decisions about the game sound of a recording: why a capture is unusable, when memory
 * use drops game audio or finishes, whether a merge may run, and what an upload says about the
 * audio tracks. The policy functions are called statically on plain values, so the tests need no
 * recorder or files. Where several conditions fail at once, the rows also fix which one is
 * reported.
 */
#include "TolvaneCore/Recording/GameAudioPolicy.hpp"

#include <gtest/gtest.h>

#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

using Action = GameAudioPolicy::MemoryAction;

TEST(GameAudioPolicy, AfterCapture) {
    struct Row {
        std::optional<std::string> failure;
        bool finalized;
        std::int64_t game;
        bool signal;
        std::int64_t mic;
        std::optional<std::string> reason;
    };
    // The order of the checks matters. The first row fails on every count, yet the capture failure
    // is the reason given; the third has neither microphone nor game samples and reports the
    // microphone. No reason at all means the game audio can be used.
    const std::vector<Row> rows = {
        {"capture_start_failed", false, 0, false, 0, "capture_start_failed"},
        {std::nullopt, false, 10, true, 10, "recording_not_finalized"},
        {std::nullopt, true, 0, true, 0, "no_microphone_track"},
        {std::nullopt, true, 0, true, 10, "no_samples"},
        {std::nullopt, true, 10, false, 10, "no_game_sound"},
        {std::nullopt, true, 10, true, 10, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(GameAudioPolicy::afterCapture(r.failure, r.finalized, r.game, r.signal, r.mic),
                  r.reason)
            << r.reason.value_or("none");
    }
}

TEST(GameAudioPolicy, MemoryAndWriter) {
    // The upper limit wins whatever the flag says: 100 of 100 finishes in both cases. The lower
    // limit is inclusive and counts only while the flag is true, so 50 drops the game audio, 49
    // does not, and 60 with a false flag does nothing.
    EXPECT_EQ(GameAudioPolicy::memoryAction(100, false, 50, 100), Action::finish);
    EXPECT_EQ(GameAudioPolicy::memoryAction(100, true, 50, 100), Action::finish);
    EXPECT_EQ(GameAudioPolicy::memoryAction(60, true, 50, 100), Action::dropGameAudio);
    EXPECT_EQ(GameAudioPolicy::memoryAction(50, true, 50, 100), Action::dropGameAudio);
    EXPECT_EQ(GameAudioPolicy::memoryAction(60, false, 50, 100), Action::none);
    EXPECT_EQ(GameAudioPolicy::memoryAction(49, true, 50, 100), Action::none);

    // An unknown reading does not block the writer, while a reading equal to the limit already
    // does.
    EXPECT_TRUE(GameAudioPolicy::canStartGameWriter(std::nullopt, 50));
    EXPECT_TRUE(GameAudioPolicy::canStartGameWriter(49, 50));
    EXPECT_FALSE(GameAudioPolicy::canStartGameWriter(50, 50));
}

TEST(GameAudioPolicy, MergeChecksAndStatuses) {
    EXPECT_FALSE(GameAudioPolicy::alreadyMerged(1));
    EXPECT_TRUE(GameAudioPolicy::alreadyMerged(2));

    // The values fit a reserve of 50,000,000 on top of the size: 10,000,000 needs exactly
    // 60,000,000, and one more is refused. A size of 0 is refused however much is free. With
    // INT64_MIN, subtracting the reserve first would overflow.
    EXPECT_FALSE(GameAudioPolicy::hasMergeSpace(0, 1'000'000'000));
    EXPECT_FALSE(GameAudioPolicy::hasMergeSpace(1, 49'999'999));
    EXPECT_TRUE(GameAudioPolicy::hasMergeSpace(10'000'000, 60'000'000));
    EXPECT_FALSE(GameAudioPolicy::hasMergeSpace(10'000'001, 60'000'000));
    EXPECT_FALSE(GameAudioPolicy::hasMergeSpace(10, INT64_MIN));

    EXPECT_TRUE(GameAudioPolicy::isDecided("captured_separate"));
    EXPECT_TRUE(GameAudioPolicy::isDecided("unavailable"));
    for (const auto& status :
         std::vector<std::optional<std::string>>{std::nullopt, "capturing", "pending_merge", ""}) {
        EXPECT_FALSE(GameAudioPolicy::isDecided(status)) << status.value_or("none");
    }
    EXPECT_EQ(GameAudioPolicy::uploadReasons().size(), 9u);
    // This reason stays out of the set because such a recording gets no manifest, as the upload
    // table below shows.
    EXPECT_EQ(GameAudioPolicy::uploadReasons().count("no_microphone_track"), 0u);
}

TEST(GameAudioPolicy, UploadManifest) {
    const auto audio = [](const char* status, std::optional<std::string> reason = std::nullopt) {
        GameAudioRecord record;
        record.status = status;
        record.reason = std::move(reason);
        return record;
    };
    const auto recordWith = [](std::optional<GameAudioRecord> audio,
                               std::optional<std::int64_t> mic) {
        SessionRecord record;
        record.gameAudio = std::move(audio);
        // An unset count means unknown and still allows a manifest; a count of 0 does not.
        record.micAudioSamples = mic;
        return record;
    };
    const JSONValue both =
        JSONValue::parse(R"({"schemaVersion":1,"gameAudio":"captured_separate","tracks":[
        {"index":0,"source":"microphone","codec":"aac"},{"index":1,"source":"game","codec":"aac"}]})");
    const auto unavailableWith = [](const char* reason) {
        return JSONValue::parse(
            std::string(R"({"schemaVersion":1,"gameAudio":"unavailable","gameAudioReason":")") +
            reason + R"(","tracks":[{"index":0,"source":"microphone","codec":"aac"}]})");
    };
    struct Row {
        const char* name;
        SessionRecord record;
        std::optional<JSONValue> manifest;
    };
    // No manifest is produced while the status is undecided or the microphone is missing. An
    // unavailable track with an absent or unlisted reason, such as "gremlins", is reported as
    // capture_failed, so arbitrary text from a record does not reach the upload.
    const std::vector<Row> rows = {
        {"no game audio", recordWith(std::nullopt, 10), std::nullopt},
        {"pending merge", recordWith(audio("pending_merge"), 10), std::nullopt},
        {"capturing", recordWith(audio("capturing"), 10), std::nullopt},
        {"separate", recordWith(audio("captured_separate"), 10), both},
        {"separate, mic count unknown", recordWith(audio("captured_separate"), std::nullopt), both},
        {"no mic samples", recordWith(audio("captured_separate"), 0), std::nullopt},
        {"no mic track", recordWith(audio("unavailable", "no_microphone_track"), 10), std::nullopt},
        {"track full", recordWith(audio("unavailable", "track_full"), 10),
         unavailableWith("track_full")},
        {"no reason", recordWith(audio("unavailable"), 10), unavailableWith("capture_failed")},
        {"unknown reason", recordWith(audio("unavailable", "gremlins"), 10),
         unavailableWith("capture_failed")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GameAudioPolicy::uploadManifest(row.record), row.manifest) << row.name;
}

}  // namespace tolvane
