#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TolvaneCore/Api/UploadCompletion.hpp"
#include "TolvaneCore/Api/UploadStatus.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

struct SessionRecord;

// The multipart rules of sending a recording: part size and count, upload-id
// syntax, checksum forms, the check of a completed upload, the upload-create
// metadata of a stored session record, and the codes that end a queue run.
// Stateless; safe from any thread.
struct UploadPolicy final {
    UploadPolicy() = delete;

    // Every part but the last is 8 MiB.
    static constexpr std::int64_t partSize = 8'388'608;
    // With 8 MiB parts this bounds a video at 83,886,080,000 bytes.
    static constexpr std::int64_t maxParts = 10'000;
    static constexpr std::int64_t maxVideoBytes = partSize * maxParts;
    // The capture scope a new mobile session record carries.
    static constexpr std::string_view captureScope = "replaykit_broadcast";

    // The ten codes that end an upload-queue run and are never retried.
    static const std::vector<std::string>& terminalQueueCodes();
    static bool isTerminalForQueue(std::string_view code);

    // ceil(bytes / 8 MiB) for 1 ... maxVideoBytes; "invalid_request" otherwise.
    static std::int64_t partCount(std::int64_t bytes);
    // Bytes of 1-based part `partNumber`; 0 past the end or for a part
    // number or size that is not positive.
    static std::int64_t partLength(std::int64_t partNumber, std::int64_t totalBytes,
                                   std::int64_t partSize = UploadPolicy::partSize);
    // Base64 (padded, 44 characters) of the SHA-256 of the bytes.
    static std::string checksum(std::string_view bytes);
    // Whether a part the platform holds can stand for ours: same size, and a
    // checksum that is present and equal.
    static bool isReusable(const std::optional<UploadPartState>& state, std::int64_t size,
                           std::string_view checksum);
    // An upload id is 1 to 128 bytes, each an ASCII letter, digit, '_' or '-'.
    static bool isValidUploadId(std::string_view uploadId);
    // "uploaded", verified, the expected (positive) size, and a checksum
    // that is not blank.
    static bool verifiedCompletion(const UploadCompletion& completion, std::int64_t expectedBytes);
    // How object storage names a multipart object's checksum: base64 of the
    // SHA-256 of the part digests in order, "-", the part count. Absent for
    // no parts or for an entry that is not the base64 of 32 bytes.
    static std::optional<std::string> compositeChecksum(
        const std::vector<std::string>& partChecksums);

    // The upload-create "metadata" and "device" of a stored session record.
    static JSONValue::Object metadata(const SessionRecord& record, const std::string& appVersion,
                                      std::int64_t osMajorVersion, const std::string& captureScope,
                                      const std::set<std::string>& terminalReasons);
    static std::optional<JSONValue> device(const SessionRecord& record);
};

}  // namespace tolvane
