#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneCore/Recording/GameAudioPolicy.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

// A session record as an UploadableRecording. C++ cannot give a member
// function the name of a data member, so the record's fields
// (participationId, videoBytes, recordingContextId) are answered here.
class UploadableSessionRecord final : public UploadableRecording {
public:
    explicit UploadableSessionRecord(SessionRecord record) : record_(std::move(record)) {}
    const SessionRecord& record() const { return record_; }

    std::string id() const override { return record_.sessionId; }
    std::optional<std::string> participationId() const override { return record_.participationId; }
    std::optional<std::int64_t> videoBytes() const override { return record_.videoBytes; }
    std::optional<std::string> recordingContextId() const override {
        return record_.recordingContextId;
    }
    // The upload policies build these from the record.
    std::optional<JSONValue> audioManifest() const override {
        return GameAudioPolicy::uploadManifest(record_);
    }
    std::optional<JSONValue> uploadDevice() const override { return UploadPolicy::device(record_); }
    JSONValue::Object uploadMetadata(const std::string& appVersion, std::int64_t osMajorVersion,
                                     const std::string& captureScope,
                                     const std::set<std::string>& terminalReasons) const override {
        return UploadPolicy::metadata(record_, appVersion, osMajorVersion, captureScope,
                                      terminalReasons);
    }

private:
    SessionRecord record_;
};

}  // namespace tolvane
