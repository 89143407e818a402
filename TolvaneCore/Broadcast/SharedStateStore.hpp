#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "HostKit/Notify/NameNotifications.hpp"
#include "TolvaneCore/Broadcast/BroadcastRecords.hpp"
#include "TolvaneCore/Broadcast/SharedContainer.hpp"

namespace tolvane {

// The one place where the mobile recorder and its broadcast extension read and write their
// hand-off files. It caches nothing: every read goes to the file, every write replaces it
// atomically (a reader in either process sees the old file or the new one). Files are written
// 0600 in a 0700 folder, as they hold a participation's identifiers. Reads never fail: a missing,
// oversized, damaged or foreign file gives the fallback of its kind and is left in place.
class SharedStateStore final {
public:
    // Hand-off files are a few hundred bytes; anything past this is not one of ours.
    static constexpr std::uintmax_t maxFileBytes = 64 * 1024;

    explicit SharedStateStore(
        SharedContainer container,
        std::filesystem::path notificationFolder = hostkit::NameNotifications::defaultFolder())
        : container_(std::move(container)), notificationFolder_(std::move(notificationFolder)) {}

    const SharedContainer& container() const { return container_; }

    std::optional<RecordingRequest> readRequest() const;
    void writeRequest(const RecordingRequest& request) const;
    // Removes "request.json"; every error, a missing file included, is ignored.
    void clearRequest() const noexcept;

    BroadcastControl readControl() const;
    // Writes the next numbered command and returns it; posts the control notification after
    // the write when `notify`. Numbers only ever grow: the next one is past the stored command,
    // past what the extension reports as applied and past what this process sent before, so a
    // damaged or missing control file never makes the extension ignore later commands.
    BroadcastControl sendControl(const std::string& sessionId, bool paused, bool stop,
                                 bool notify) const;

    BroadcastLiveState readLive() const;
    void writeLive(const BroadcastLiveState& state, bool notify) const;

    // Some process holds the extension's lock.
    bool isBroadcastAlive() const;
    // Alive, and the live state reads as preparing, recording, paused or finishing.
    bool isBroadcastActive() const;

private:
    std::optional<JSONValue> readRecord(const std::filesystem::path& file) const;
    void writeRecord(const JSONValue& record, const std::filesystem::path& file) const;

    SharedContainer container_;
    std::filesystem::path notificationFolder_;
};

}  // namespace tolvane
