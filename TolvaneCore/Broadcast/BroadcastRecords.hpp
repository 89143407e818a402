#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "TolvaneCore/Base/RecordingPolicy.hpp"
#include "TolvaneCore/Broadcast/DeviceSnapshot.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The three hand-off records between the mobile recorder and its broadcast extension, one per
// file of the shared "broadcast" folder. Each is written as one compact JSON object with sorted
// keys and absent optionals left out; `fromJSON` returns none for a record that cannot be read (a
// missing required key, a wrong type, an out-of-range integer, an unknown phase). Unknown keys
// are ignored.

// "request.json": what the application asks the extension to record.
struct RecordingRequest final {
    std::int64_t schemaVersion = 1;
    std::string participationId;
    std::string codeName;
    std::string gameOrientation;
    std::int64_t minimumActiveMs = 0;
    std::int64_t priorActiveMs = 0;
    std::map<std::string, std::string> consentVersions;
    std::optional<std::int64_t> localConsentAcceptedAtUnixMs;
    std::string appVersion;
    std::string language;
    std::int64_t armedAtUnixMs = 0;
    std::optional<DeviceSnapshot> device;
    std::optional<std::string> recordingContextId;
    std::optional<bool> isOnboarding;

    friend bool operator==(const RecordingRequest&, const RecordingRequest&) = default;

    // Every field but the schema version, which is 1.
    static RecordingRequest make(std::string participationId, std::string codeName,
                                 std::string gameOrientation, std::int64_t minimumActiveMs,
                                 std::int64_t priorActiveMs,
                                 std::map<std::string, std::string> consentVersions,
                                 std::optional<std::int64_t> localConsentAcceptedAtUnixMs,
                                 std::string appVersion, std::string language,
                                 std::int64_t armedAtUnixMs, std::optional<DeviceSnapshot> device,
                                 std::optional<std::string> recordingContextId,
                                 std::optional<bool> isOnboarding);

    // Version 1, armed between 0 and 24 hours ago (both ends included), with a participation.
    bool isFresh(std::int64_t nowUnixMs) const;
    // Equal in every field but the arming time and the device.
    bool sameContent(const RecordingRequest& other) const;

    JSONValue toJSON() const;
    static std::optional<RecordingRequest> fromJSON(const JSONValue& value);
};

// "control.json": the latest command from the application; each carries the whole wanted state.
struct BroadcastControl final {
    std::int64_t sequence = 0;
    std::optional<std::string> sessionId;
    bool paused = false;
    bool stopRequested = false;

    friend bool operator==(const BroadcastControl&, const BroadcastControl&) = default;

    static BroadcastControl initial() { return {}; }

    // For the holder of `sessionId` that has applied commands up to `afterSequence`.
    bool applies(const std::string& sessionId, std::int64_t afterSequence) const;

    JSONValue toJSON() const;
    static std::optional<BroadcastControl> fromJSON(const JSONValue& value);
};

enum class BroadcastPhase {
    idle,
    preparing,
    recording,
    paused,
    finishing,
    finished,
    refused,
    failed
};

const char* wireName(BroadcastPhase phase);
std::optional<BroadcastPhase> broadcastPhaseNamed(const std::string& text);

// "live.json": what the extension reports about itself; the elapsed values are on the monotonic
// clock both processes of a device share.
struct BroadcastLiveState final {
    std::int64_t schemaVersion = 1;
    std::optional<std::string> sessionId;
    std::optional<std::string> participationId;
    BroadcastPhase phase = BroadcastPhase::idle;
    std::optional<PauseLedger> ledger;
    bool userPaused = false;
    bool systemPaused = false;
    bool waitingForOrientation = false;
    std::int64_t priorActiveMs = 0;
    std::int64_t minimumActiveMs = 0;
    bool minimumAlerted = false;
    bool micSignalSeen = false;
    std::int64_t micSilentMs = 0;
    std::int64_t lastHeartbeatElapsedMs = 0;
    std::int64_t appliedControlSequence = 0;
    std::optional<std::string> terminalReason;
    std::optional<std::string> refusalReason;
    std::int64_t updatedAtUnixMs = 0;

    friend bool operator==(const BroadcastLiveState&, const BroadcastLiveState&) = default;

    static BroadcastLiveState idle() { return {}; }

    // Preparing, recording, paused or finishing.
    bool isLiveOrStarting() const;
    // More than 15 s since the last heartbeat; a clock that went back is not stale.
    bool isHeartbeatStale(std::int64_t nowElapsedMs) const;
    // The ledger's active time at `nowElapsedMs`, an open pause counting up to now; 0 without a
    // ledger or when the ledger cannot give one.
    std::int64_t liveActiveMs(std::int64_t nowElapsedMs) const;

    JSONValue toJSON() const;
    static std::optional<BroadcastLiveState> fromJSON(const JSONValue& value);
};

}  // namespace tolvane
