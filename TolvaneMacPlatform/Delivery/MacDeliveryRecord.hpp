#pragma once

// Here: one JSON file written through HostKit's writer (HostKit/Json); no other OS call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// "delivery.json" of one recording folder: the binding the recording was
// made under and everything the platform later said about it. Written by the
// clip store only; the first two identity fields never change.
struct MacDeliveryRecord {
    std::int64_t schemaVersion = 1;
    std::string participationId;
    std::optional<std::string> recordingContextId;
    std::optional<std::string> uploadId;
    bool uploaded = false;
    std::int64_t acceptedActiveMs = 0;
    std::optional<std::string> remoteChecksumSha256;
    bool sendStopped = false;
    std::optional<std::string> sendStopCode;
    bool cleanupRequested = false;
    bool discarded = false;
    std::optional<std::string> discardReason;  // "closed", "expired" or "interrupted"
    bool closedByServer = false;
    std::int64_t deleteAtUnixMs = 0;           // on the server's clock
    std::int64_t deleteConfirmedAtUnixMs = 0;  // local wall clock
    std::int64_t serverOffsetMs = 0;           // server clock minus local clock
    bool testMode = false;

    static constexpr std::string_view fileName = "delivery.json";

    // Compact JSON in field order; absent optional fields are left out.
    std::string encoded() const;
    // Every non-optional key with its type, in any order; an optional key may
    // be missing or null but not another type. The version is not checked here.
    static std::optional<MacDeliveryRecord> decode(std::string_view bytes);

    friend bool operator==(const MacDeliveryRecord&, const MacDeliveryRecord&) = default;
};

}  // namespace tolvane
