/*
 * Turns the broadcast hand-off records into JSON and back, and answers small questions about them,
 * such as whether a heartbeat is stale. Writing builds an object and skips empty optionals.
 * Reading goes through a Reader that throws Unreadable at the first bad member, and readOrNone
 * turns that throw into an empty result, so a caller gets a whole record or none. Each toJSON and
 * fromJSON pair must agree on key names and on which keys are required.
 */
#include "TolvaneCore/Broadcast/BroadcastRecords.hpp"

#include <array>
#include <limits>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

namespace {

// A member that cannot be read makes the whole record unreadable.
struct Unreadable {};

// Typed access to the members of one JSON object, where each failure is a throw so that the
// decoders need few checks of their own. It keeps a pointer into the value it was given, which
// must outlive it.
class Reader {
public:
    explicit Reader(const JSONValue& value) : members_(value.objectPtr()) {
        if (members_ == nullptr) throw Unreadable{};
    }

    // A null member counts as absent, so a required key holding null is refused just like a
    // missing one.
    const JSONValue* optional(const char* key) const {
        const auto found = members_->find(key);
        if (found == members_->end() || found->second.isNull()) return nullptr;
        return &found->second;
    }
    const JSONValue& required(const char* key) const {
        const JSONValue* value = optional(key);
        if (value == nullptr) throw Unreadable{};
        return *value;
    }

    // The kind is checked before the conversion, so a value of any other kind is refused whatever
    // int64Value would make of it.
    static std::int64_t integer(const JSONValue& value) {
        const auto kind = value.kind();
        if (kind != JSONValue::Kind::integer && kind != JSONValue::Kind::number) throw Unreadable{};
        const auto number = value.int64Value();
        if (!number) throw Unreadable{};
        return *number;
    }
    static std::string text(const JSONValue& value) {
        auto result = value.stringValue();
        if (!result) throw Unreadable{};
        return std::move(*result);
    }
    static bool flag(const JSONValue& value) {
        const auto result = value.boolValue();
        if (!result) throw Unreadable{};
        return *result;
    }

    std::int64_t integer(const char* key) const { return integer(required(key)); }
    std::string text(const char* key) const { return text(required(key)); }
    bool flag(const char* key) const { return flag(required(key)); }
    // Absent gives none, but a present value of the wrong type still throws: an optional member
    // may be missing, not malformed.
    std::optional<std::int64_t> optionalInteger(const char* key) const {
        const JSONValue* value = optional(key);
        return value ? std::optional(integer(*value)) : std::nullopt;
    }
    std::optional<std::string> optionalText(const char* key) const {
        const JSONValue* value = optional(key);
        return value ? std::optional(text(*value)) : std::nullopt;
    }
    std::optional<bool> optionalFlag(const char* key) const {
        const JSONValue* value = optional(key);
        return value ? std::optional(flag(*value)) : std::nullopt;
    }

private:
    const JSONValue::Object* members_;
};

// Runs a decoder and maps its refusals to none. DeviceSnapshotDecodingError is caught as well
// because a request decodes its device inside the same call; other exceptions pass through to the
// caller.
template <class Record, class Decode>
std::optional<Record> readOrNone(Decode decode) {
    try {
        return decode();
    } catch (const Unreadable&) {
        return std::nullopt;
    } catch (const DeviceSnapshotDecodingError&) {
        return std::nullopt;
    }
}

template <class T>
void put(JSONValue::Object& object, const char* key, const std::optional<T>& value) {
    if (value) object.emplace(key, JSONValue(*value));
}

struct PhaseName {
    BroadcastPhase phase;
    const char* name;
};

// The one table behind both directions of the phase mapping. The names are the stored form, so
// changing one makes records written under the old name unreadable. The array size must match the
// rows: a larger size would leave trailing entries with a null name, which broadcastPhaseNamed
// would then compare against.
constexpr std::array<PhaseName, 8> phaseNames{{
    {BroadcastPhase::idle, "idle"},
    {BroadcastPhase::preparing, "preparing"},
    {BroadcastPhase::recording, "recording"},
    {BroadcastPhase::paused, "paused"},
    {BroadcastPhase::finishing, "finishing"},
    {BroadcastPhase::finished, "finished"},
    {BroadcastPhase::refused, "refused"},
    {BroadcastPhase::failed, "failed"},
}};

// a - b, or none when it does not fit in 64 bits.
std::optional<std::int64_t> difference(std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined behaviour in a plain subtraction, and the operands may come
    // from a file; INT64_MAX minus -1, for instance, gives none here.
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

}  // namespace

const char* wireName(BroadcastPhase phase) {
    for (const auto& entry : phaseNames) {
        if (entry.phase == phase) return entry.name;
    }
    return "idle";
}

std::optional<BroadcastPhase> broadcastPhaseNamed(const std::string& text) {
    for (const auto& entry : phaseNames) {
        if (text == entry.name) return entry.phase;
    }
    return std::nullopt;
}

RecordingRequest RecordingRequest::make(
    std::string participationId, std::string codeName, std::string gameOrientation,
    std::int64_t minimumActiveMs, std::int64_t priorActiveMs,
    std::map<std::string, std::string> consentVersions,
    std::optional<std::int64_t> localConsentAcceptedAtUnixMs, std::string appVersion,
    std::string language, std::int64_t armedAtUnixMs, std::optional<DeviceSnapshot> device,
    std::optional<std::string> recordingContextId, std::optional<bool> isOnboarding) {
    // Positional initialisation: the values must stay in the order the fields are declared in.
    // Several neighbours share a type, so swapping, say, minimumActiveMs and priorActiveMs would
    // still compile and store them the wrong way round.
    return {1,
            std::move(participationId),
            std::move(codeName),
            std::move(gameOrientation),
            minimumActiveMs,
            priorActiveMs,
            std::move(consentVersions),
            localConsentAcceptedAtUnixMs,
            std::move(appVersion),
            std::move(language),
            armedAtUnixMs,
            std::move(device),
            std::move(recordingContextId),
            isOnboarding};
}

// A negative age means the request was armed later than now, as after the clock was set back, and
// is refused like one that is too old. An age that overflows is refused too. An id made only of
// white space counts as empty.
bool RecordingRequest::isFresh(std::int64_t nowUnixMs) const {
    if (schemaVersion != 1) return false;
    const auto age = difference(nowUnixMs, armedAtUnixMs);
    if (!age || *age < 0 || *age > RecordingPolicy::requestMaxAgeMs) return false;
    return !Unicode::trimmingWhiteSpace(participationId).empty();
}

// Works on copies in which the two ignored fields are made equal, then uses the defaulted
// comparison, so a field added to the struct later takes part without a change here. The schema
// version is compared too.
bool RecordingRequest::sameContent(const RecordingRequest& other) const {
    RecordingRequest a = *this;
    RecordingRequest b = other;
    a.armedAtUnixMs = b.armedAtUnixMs = 0;
    a.device = b.device = std::nullopt;
    return a == b;
}

JSONValue RecordingRequest::toJSON() const {
    JSONValue::Object versions;
    // The versions are written even when the map is empty, because fromJSON requires the key.
    for (const auto& [kind, version] : consentVersions) versions.emplace(kind, version);
    JSONValue::Object object{
        {"schemaVersion", schemaVersion},
        {"participationId", participationId},
        {"codeName", codeName},
        {"gameOrientation", gameOrientation},
        {"minimumActiveMs", minimumActiveMs},
        {"priorActiveMs", priorActiveMs},
        {"consentVersions", versions},
        {"appVersion", appVersion},
        {"language", language},
        {"armedAtUnixMs", armedAtUnixMs},
    };
    put(object, "localConsentAcceptedAtUnixMs", localConsentAcceptedAtUnixMs);
    if (device) object.emplace("device", device->toJSON());
    put(object, "recordingContextId", recordingContextId);
    put(object, "isOnboarding", isOnboarding);
    return object;
}

std::optional<RecordingRequest> RecordingRequest::fromJSON(const JSONValue& value) {
    return readOrNone<RecordingRequest>([&] {
        const Reader read(value);
        RecordingRequest request;
        // Any readable version is accepted here; isFresh is what refuses versions other than 1.
        request.schemaVersion = read.integer("schemaVersion");
        request.participationId = read.text("participationId");
        request.codeName = read.text("codeName");
        request.gameOrientation = read.text("gameOrientation");
        request.minimumActiveMs = read.integer("minimumActiveMs");
        request.priorActiveMs = read.integer("priorActiveMs");
        const JSONValue::Object* versions = read.required("consentVersions").objectPtr();
        if (versions == nullptr) throw Unreadable{};
        // One version that is not text refuses the whole request rather than dropping that entry.
        for (const auto& [kind, version] : *versions) {
            request.consentVersions.emplace(kind, Reader::text(version));
        }
        request.localConsentAcceptedAtUnixMs = read.optionalInteger("localConsentAcceptedAtUnixMs");
        request.appVersion = read.text("appVersion");
        request.language = read.text("language");
        request.armedAtUnixMs = read.integer("armedAtUnixMs");
        // A device that is not an object throws and takes the whole request with it, while bad
        // members inside the object are merely dropped by DeviceSnapshot::fromJSON.
        if (const JSONValue* device = read.optional("device")) {
            request.device = DeviceSnapshot::fromJSON(*device);
        }
        request.recordingContextId = read.optionalText("recordingContextId");
        request.isOnboarding = read.optionalFlag("isOnboarding");
        return request;
    });
}

// A command without a session id matches no session. The sequence test is strict, so rereading the
// same command does nothing: with sequence 5, a holder that has applied 4 takes it and one that
// has applied 5 does not.
bool BroadcastControl::applies(const std::string& forSessionId, std::int64_t afterSequence) const {
    return sessionId == std::optional(forSessionId) && sequence > afterSequence;
}

JSONValue BroadcastControl::toJSON() const {
    JSONValue::Object object{
        {"sequence", sequence}, {"paused", paused}, {"stopRequested", stopRequested}};
    put(object, "sessionId", sessionId);
    return object;
}

std::optional<BroadcastControl> BroadcastControl::fromJSON(const JSONValue& value) {
    return readOrNone<BroadcastControl>([&] {
        const Reader read(value);
        return BroadcastControl{read.integer("sequence"), read.optionalText("sessionId"),
                                read.flag("paused"), read.flag("stopRequested")};
    });
}

bool BroadcastLiveState::isLiveOrStarting() const {
    switch (phase) {
        case BroadcastPhase::preparing:
        case BroadcastPhase::recording:
        case BroadcastPhase::paused:
        case BroadcastPhase::finishing:
            return true;
        // Covers idle and the three ended phases; a phase added to the enum lands here as not live
        // unless it is listed above.
        default:
            return false;
    }
}

bool BroadcastLiveState::isHeartbeatStale(std::int64_t nowElapsedMs) const {
    // A difference past 64 bits can only come from a heartbeat far in the past or the future;
    // the sign of the operands tells which.
    const auto age = difference(nowElapsedMs, lastHeartbeatElapsedMs);
    if (!age) return nowElapsedMs > lastHeartbeatElapsedMs;
    // A negative age, from a heartbeat later than now, falls below the limit; an age equal to the
    // limit is not yet stale.
    return *age > RecordingPolicy::heartbeatStaleMs;
}

std::int64_t BroadcastLiveState::liveActiveMs(std::int64_t nowElapsedMs) const {
    if (!ledger) return 0;
    // priorActiveMs is not read here, so a caller that wants it counted must add it.
    return ledger->activeMs(nowElapsedMs).value_or(0);
}

JSONValue BroadcastLiveState::toJSON() const {
    JSONValue::Object object{
        {"schemaVersion", schemaVersion},
        {"phase", wireName(phase)},
        {"userPaused", userPaused},
        {"systemPaused", systemPaused},
        {"waitingForOrientation", waitingForOrientation},
        {"priorActiveMs", priorActiveMs},
        {"minimumActiveMs", minimumActiveMs},
        {"minimumAlerted", minimumAlerted},
        {"micSignalSeen", micSignalSeen},
        {"micSilentMs", micSilentMs},
        {"lastHeartbeatElapsedMs", lastHeartbeatElapsedMs},
        {"appliedControlSequence", appliedControlSequence},
        {"updatedAtUnixMs", updatedAtUnixMs},
    };
    put(object, "sessionId", sessionId);
    put(object, "participationId", participationId);
    if (ledger) object.emplace("ledger", ledger->toJSON());
    put(object, "terminalReason", terminalReason);
    put(object, "refusalReason", refusalReason);
    return object;
}

std::optional<BroadcastLiveState> BroadcastLiveState::fromJSON(const JSONValue& value) {
    return readOrNone<BroadcastLiveState>([&] {
        const Reader read(value);
        BroadcastLiveState state;
        state.schemaVersion = read.integer("schemaVersion");
        state.sessionId = read.optionalText("sessionId");
        state.participationId = read.optionalText("participationId");
        const auto phase = broadcastPhaseNamed(read.text("phase"));
        if (!phase) throw Unreadable{};
        state.phase = *phase;
        if (const JSONValue* ledger = read.optional("ledger")) {
            // An absent or null ledger is accepted, but one that is present and cannot be decoded
            // refuses the record, so that liveActiveMs does not report 0 for a broken ledger.
            state.ledger = PauseLedger::fromJSON(*ledger);
            if (!state.ledger) throw Unreadable{};
        }
        state.userPaused = read.flag("userPaused");
        state.systemPaused = read.flag("systemPaused");
        state.waitingForOrientation = read.flag("waitingForOrientation");
        state.priorActiveMs = read.integer("priorActiveMs");
        state.minimumActiveMs = read.integer("minimumActiveMs");
        state.minimumAlerted = read.flag("minimumAlerted");
        state.micSignalSeen = read.flag("micSignalSeen");
        state.micSilentMs = read.integer("micSilentMs");
        state.lastHeartbeatElapsedMs = read.integer("lastHeartbeatElapsedMs");
        state.appliedControlSequence = read.integer("appliedControlSequence");
        state.terminalReason = read.optionalText("terminalReason");
        state.refusalReason = read.optionalText("refusalReason");
        state.updatedAtUnixMs = read.integer("updatedAtUnixMs");
        return state;
    });
}

}  // namespace tolvane
