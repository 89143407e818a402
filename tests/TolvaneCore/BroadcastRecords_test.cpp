// The broadcast hand-off records: their queries and their JSON form.

#include "TolvaneCore/Broadcast/BroadcastRecords.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

RecordingRequest request(std::int64_t armedAtUnixMs = 1'000'000) {
    return RecordingRequest::make("p-1", "Heron", "landscape", 600'000, 60'000, {{"terms", "3"}},
                                  std::nullopt, "1.4.0", "pt", armedAtUnixMs, std::nullopt, "ctx-1",
                                  std::nullopt);
}

TEST(RecordingRequestTest, IsFreshForADayAfterArming) {
    constexpr std::int64_t day = 86'400'000;
    struct Row {
        const char* name;
        std::int64_t ageMs;
        std::string participationId;
        std::int64_t schemaVersion;
        bool fresh;
    };
    const std::vector<Row> rows = {
        {"just armed", 0, "p-1", 1, true},
        {"exactly a day", day, "p-1", 1, true},
        {"a day and a ms", day + 1, "p-1", 1, false},
        {"armed in the future", -1, "p-1", 1, false},
        {"blank participation", 5, "   ", 1, false},
        {"newer schema", 5, "p-1", 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingRequest r = request();
        r.participationId = row.participationId;
        r.schemaVersion = row.schemaVersion;
        EXPECT_EQ(r.isFresh(r.armedAtUnixMs + row.ageMs), row.fresh);
    }
    // A difference past 64 bits is never fresh, and never overflows.
    EXPECT_FALSE(request(std::numeric_limits<std::int64_t>::min())
                     .isFresh(std::numeric_limits<std::int64_t>::max()));
}

TEST(RecordingRequestTest, SameContentLeavesOutArmingTimeAndDevice) {
    RecordingRequest a = request(1);
    RecordingRequest b = request(2);
    b.device = DeviceSnapshot{};
    EXPECT_TRUE(a.sameContent(b));
    EXPECT_NE(a, b);
    b.language = "es";
    EXPECT_FALSE(a.sameContent(b));
}

TEST(RecordingRequestTest, WritesSortedCompactJSONAndReadsItBack) {
    RecordingRequest r = request();
    r.device = DeviceSnapshot::make("iPhone16,1", std::nullopt, "iOS", "18", 8, std::nullopt,
                                    std::nullopt, "1.4.0", std::nullopt);
    r.isOnboarding = true;
    const std::string text = r.toJSON().encoded();
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    std::vector<std::string> keys;
    const JSONValue parsed = JSONValue::parse(text);
    for (const auto& [key, value] : *parsed.objectPtr()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "appVersion", "armedAtUnixMs", "codeName", "consentVersions", "device",
                  "gameOrientation", "isOnboarding", "language", "minimumActiveMs",
                  "participationId", "priorActiveMs", "recordingContextId", "schemaVersion"}));
    EXPECT_EQ(RecordingRequest::fromJSON(JSONValue::parse(text)), r);
}

TEST(BroadcastRecordsTest, UnreadableRecordsAreNone) {
    struct Row {
        const char* name;
        std::string json;
        bool readable;
    };
    const std::string live =
        R"({"appliedControlSequence":0,"lastHeartbeatElapsedMs":0,"micSignalSeen":false,)"
        R"("micSilentMs":0,"minimumActiveMs":0,"minimumAlerted":false,"phase":"PHASE",)"
        R"("priorActiveMs":0,"schemaVersion":1,"systemPaused":false,"updatedAtUnixMs":0,)"
        R"("userPaused":false,"waitingForOrientation":false})";
    const auto withPhase = [&](const std::string& phase) {
        std::string text = live;
        text.replace(text.find("PHASE"), 5, phase);
        return text;
    };
    const std::string requestText = request().toJSON().encoded();
    std::string withoutCodeName = requestText;
    withoutCodeName.replace(withoutCodeName.find(R"("codeName":"Heron",)"), 19, "");
    std::string withExtraKey = requestText;
    withExtraKey.insert(1, R"("zzz":[1,2],)");
    const std::vector<Row> rows = {
        {"live, known phase", withPhase("finishing"), true},
        {"live, unknown phase", withPhase("streaming"), false},
        {"live, number for a flag",
         [&] {
             std::string text = withPhase("idle");
             text.replace(text.find(R"("userPaused":false)"), 18, R"("userPaused":0)");
             return text;
         }(),
         false},
        {"live, a broken ledger",
         [&] {
             std::string text = withPhase("recording");
             text.insert(1, R"("ledger":{"pausedTotalMs":1},)");
             return text;
         }(),
         false},
        {"request, extra key", withExtraKey, true},
        {"request, no code name", withoutCodeName, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JSONValue json = JSONValue::parse(row.json);
        const bool readable = std::string(row.name).starts_with("live")
                                  ? BroadcastLiveState::fromJSON(json).has_value()
                                  : RecordingRequest::fromJSON(json).has_value();
        EXPECT_EQ(readable, row.readable);
    }
    EXPECT_FALSE(BroadcastControl::fromJSON(JSONValue::parse(R"({"sequence":1.5,"paused":false,)"
                                                             R"("stopRequested":false})")));
    EXPECT_FALSE(BroadcastControl::fromJSON(JSONValue::parse(R"({"sequence":1e30,"paused":false,)"
                                                             R"("stopRequested":false})")));
}

TEST(BroadcastControlTest, AppliesOnlyToItsSessionPastTheAppliedSequence) {
    const BroadcastControl command{5, "A", true, false};
    EXPECT_TRUE(command.applies("A", 4));
    EXPECT_FALSE(command.applies("A", 5));
    EXPECT_FALSE(command.applies("B", 4));
    EXPECT_FALSE((BroadcastControl{5, std::nullopt, false, true}).applies("A", 0));
    EXPECT_EQ(BroadcastControl::fromJSON(command.toJSON()), command);
    EXPECT_EQ(command.toJSON().encoded(),
              R"({"paused":true,"sequence":5,"sessionId":"A","stopRequested":false})");
}

TEST(BroadcastLiveStateTest, HeartbeatAndActiveTime) {
    BroadcastLiveState state = BroadcastLiveState::idle();
    state.lastHeartbeatElapsedMs = 100'000;
    EXPECT_FALSE(state.isHeartbeatStale(115'000));
    EXPECT_TRUE(state.isHeartbeatStale(115'001));
    EXPECT_FALSE(state.isHeartbeatStale(90'000));
    state.lastHeartbeatElapsedMs = std::numeric_limits<std::int64_t>::min();
    EXPECT_TRUE(state.isHeartbeatStale(std::numeric_limits<std::int64_t>::max()));

    state.phase = BroadcastPhase::recording;
    EXPECT_TRUE(state.isLiveOrStarting());
    EXPECT_EQ(state.liveActiveMs(10'000), 0);
    PauseLedger ledger(1'000);
    ledger.pausedTotalMs = 2'000;
    ledger.openPauseStartedAtElapsedMs = 9'000;
    state.ledger = ledger;
    EXPECT_EQ(state.liveActiveMs(10'000), 6'000);
    EXPECT_EQ(state.liveActiveMs(500), 0);

    for (BroadcastPhase phase : {BroadcastPhase::idle, BroadcastPhase::finished,
                                 BroadcastPhase::refused, BroadcastPhase::failed}) {
        state.phase = phase;
        EXPECT_FALSE(state.isLiveOrStarting()) << wireName(phase);
    }
}

TEST(BroadcastLiveStateTest, IdleWritesTheThirteenAlwaysPresentKeys) {
    const JSONValue json = BroadcastLiveState::idle().toJSON();
    EXPECT_EQ(json.objectPtr()->size(), 13u);
    EXPECT_EQ(BroadcastLiveState::fromJSON(JSONValue::parse(json.encoded())),
              BroadcastLiveState::idle());
    BroadcastLiveState full = BroadcastLiveState::idle();
    full.sessionId = "s";
    full.participationId = "p";
    full.ledger = PauseLedger(5);
    full.terminalReason = "user_stop";
    full.refusalReason = "no";
    EXPECT_EQ(BroadcastLiveState::fromJSON(JSONValue::parse(full.toJSON().encoded())), full);
}

}  // namespace
}  // namespace tolvane
