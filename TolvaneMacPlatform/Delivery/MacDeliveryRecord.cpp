/*
 * Turns one delivery record into JSON text and back. encoded() and decode() spell the same 17 keys
 * separately, so a key added or renamed in one has to change in the other, or a record written
 * here can no longer be read. Neither touches a file: the caller stores the bytes and decides what
 * an unreadable record means.
 */
#include "TolvaneMacPlatform/Delivery/MacDeliveryRecord.hpp"

#include "HostKit/Json/JSONWriter.hpp"
#include "TolvaneCore/Json/JSONMembers.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

std::string MacDeliveryRecord::encoded() const {
    JSONWriter w;
    // Key and value are written together or not at all, because a key alone would leave the object
    // malformed. An empty string still counts as a value and is written.
    auto text = [&w](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        w.key(key);
        w.string(*value);
    };
    w.beginObject();
    w.key("schemaVersion");
    w.integer(schemaVersion);
    w.key("participationId");
    w.string(participationId);
    text("recordingContextId", recordingContextId);
    text("uploadId", uploadId);
    w.key("uploaded");
    w.boolean(uploaded);
    w.key("acceptedActiveMs");
    w.integer(acceptedActiveMs);
    text("remoteChecksumSha256", remoteChecksumSha256);
    w.key("sendStopped");
    w.boolean(sendStopped);
    text("sendStopCode", sendStopCode);
    w.key("cleanupRequested");
    w.boolean(cleanupRequested);
    w.key("discarded");
    w.boolean(discarded);
    text("discardReason", discardReason);
    w.key("closedByServer");
    w.boolean(closedByServer);
    w.key("deleteAtUnixMs");
    w.integer(deleteAtUnixMs);
    w.key("deleteConfirmedAtUnixMs");
    w.integer(deleteConfirmedAtUnixMs);
    w.key("serverOffsetMs");
    w.integer(serverOffsetMs);
    w.key("testMode");
    w.boolean(testMode);
    w.endObject();
    return w.take();
}

// Each field is read by name, so key order does not matter. A newly added required key makes
// records written before it undecodable; an optional one keeps them readable.
std::optional<MacDeliveryRecord> MacDeliveryRecord::decode(std::string_view bytes) {
    using namespace json_members;
    try {
        const JSONValue value = JSONValue::parse(bytes);
        const JSONValue::Object& m = object(value);
        MacDeliveryRecord r;
        r.schemaVersion = requireInt(m, "schemaVersion");
        r.participationId = requireString(m, "participationId");
        r.recordingContextId = optionalString(m, "recordingContextId");
        r.uploadId = optionalString(m, "uploadId");
        r.uploaded = requireBool(m, "uploaded");
        r.acceptedActiveMs = requireInt(m, "acceptedActiveMs");
        r.remoteChecksumSha256 = optionalString(m, "remoteChecksumSha256");
        r.sendStopped = requireBool(m, "sendStopped");
        r.sendStopCode = optionalString(m, "sendStopCode");
        r.cleanupRequested = requireBool(m, "cleanupRequested");
        r.discarded = requireBool(m, "discarded");
        r.discardReason = optionalString(m, "discardReason");
        r.closedByServer = requireBool(m, "closedByServer");
        r.deleteAtUnixMs = requireInt(m, "deleteAtUnixMs");
        r.deleteConfirmedAtUnixMs = requireInt(m, "deleteConfirmedAtUnixMs");
        r.serverOffsetMs = requireInt(m, "serverOffsetMs");
        r.testMode = requireBool(m, "testMode");
        return r;
    } catch (const JSONMemberError&) {
        // One missing or mistyped key rejects the whole record. The half-filled `r` is dropped, so
        // defaults such as `uploaded = false` never stand in for a value that could not be read.
        return std::nullopt;
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

}  // namespace tolvane
