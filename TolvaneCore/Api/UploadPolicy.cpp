/*
 * Plans how a video is cut into parts, computes the checksums and judges what the platform reports
 * back. partCount and partLength share the same 1-based numbering, and the text that checksum
 * returns for a part is what isReusable compares and what compositeChecksum expects, in part
 * order. The rest translates a stored session record into JSON for creating the upload. Nothing is
 * kept between calls except the constant list of terminal codes.
 */
#include "TolvaneCore/Api/UploadPolicy.hpp"

#include <algorithm>

#include "HostKit/Crypto/Base64.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/SHA256Hasher.hpp"
#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

namespace {

// Compared by value, so neither the current locale nor a negative char affects the result.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

const std::vector<std::string>& UploadPolicy::terminalQueueCodes() {
    // Built on the first call and shared afterwards; the language makes that first initialisation
    // thread-safe.
    static const std::vector<std::string> codes = {
        "session_expired",  "participation_closed", "session_recording_done",
        "onboarding_done",  "upgrade_required",     "recording_context_changed",
        "wrong_platform",   "code_replaced",        "consent_required",
        "consent_outdated",
    };
    return codes;
}

// The match is exact and case-sensitive, and an unknown code counts as not terminal.
bool UploadPolicy::isTerminalForQueue(std::string_view code) {
    const auto& codes = terminalQueueCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::int64_t UploadPolicy::partCount(std::int64_t bytes) {
    if (bytes < 1 || bytes > maxVideoBytes) throw APIError("invalid_request");
    // Rounds up without adding to bytes first: 8,388,608 bytes give 0 + 1 = 1 part, 8,388,609 give
    // 1 + 1 = 2.
    return (bytes - 1) / partSize + 1;
}

std::int64_t UploadPolicy::partLength(std::int64_t partNumber, std::int64_t totalBytes,
                                      std::int64_t size) {
    if (partNumber < 1 || size < 1) return 0;
    // Past the end the offset could overflow; any part beyond the count is empty.
    if (partNumber - 1 > totalBytes / size) return 0;
    // With 10 bytes in parts of 4, part 3 has 10 - 8 = 2 left and is the short last one. With 8
    // bytes, part 3 still passes the test above, since 2 > 2 is false, and gets 0 here. Only a
    // negative total can make the remainder negative, which max turns into 0.
    const std::int64_t left = totalBytes - (partNumber - 1) * size;
    return std::max<std::int64_t>(0, std::min(size, left));
}

std::string UploadPolicy::checksum(std::string_view bytes) {
    const auto digest = SHA256Hasher::hash(bytes);
    return Base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// The part number is not compared, so the caller must pass the state of the matching part. A state
// without a checksum is never reusable, even when the size fits.
bool UploadPolicy::isReusable(const std::optional<UploadPartState>& state, std::int64_t size,
                              std::string_view checksum) {
    return state && state->size == size && state->checksumSha256 &&
           *state->checksumSha256 == checksum;
}

bool UploadPolicy::isValidUploadId(std::string_view uploadId) {
    if (uploadId.empty() || uploadId.size() > 128) {
        return false;
    }
    for (const char c : uploadId) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

bool UploadPolicy::verifiedCompletion(const UploadCompletion& completion,
                                      std::int64_t expectedBytes) {
    if (completion.state != "uploaded" || expectedBytes <= 0 || !completion.verified ||
        completion.videoBytes != expectedBytes || !completion.checksumSha256) {
        return false;
    }
    // Only the presence of a checksum is tested here; its value is not compared with anything.
    const std::string& text = *completion.checksumSha256;
    return std::any_of(text.begin(), text.end(), [](char c) { return !isBlank(c); });
}

std::optional<std::string> UploadPolicy::compositeChecksum(
    const std::vector<std::string>& partChecksums) {
    if (partChecksums.empty()) return std::nullopt;
    SHA256Hasher hasher;
    for (const auto& text : partChecksums) {
        const auto digest = Base64::decode(text);
        // One bad entry voids the whole result, because a checksum over fewer digests would not
        // match the part count appended below.
        if (!digest || digest->size() != SHA256Hasher::Digest().size()) return std::nullopt;
        // The 32 raw digest bytes are hashed, not their base64 text. A single part is therefore
        // hashed a second time and gets "-1", so the result differs from what checksum gives for
        // the same bytes.
        hasher.update(std::span<const std::uint8_t>(*digest));
    }
    const auto digest = hasher.finalize();
    return Base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "-" +
           std::to_string(partChecksums.size());
}

JSONValue::Object UploadPolicy::metadata(const SessionRecord& record, const std::string& appVersion,
                                         std::int64_t osMajorVersion,
                                         const std::string& captureScope,
                                         const std::set<std::string>& terminalReasons) {
    JSONValue::Object metadata{{"sessionId", ASCII::lowercased(record.sessionId)},
                               {"state", record.state},
                               {"recorderFinalized", record.recorderFinalized.value_or(false)},
                               {"appVersion", appVersion},
                               {"osSdk", osMajorVersion},
                               {"captureScope", captureScope},
                               {"createdAtUnixMs", record.createdAtUnixMs}};
    // A reason outside the caller's set is left out without an error.
    if (record.terminalReason && terminalReasons.count(*record.terminalReason) != 0) {
        metadata["terminalReason"] = *record.terminalReason;
    }
    const auto putIfPresent = [&](const char* key, const std::optional<std::int64_t>& value) {
        // Tests presence, not the number: a pause count of 0 is sent, while an absent one leaves
        // its key out instead of sending null.
        if (value) metadata[key] = *value;
    };
    putIfPresent("activeDurationMs", record.activeDurationMs);
    putIfPresent("pausedDurationMs", record.pausedDurationMs);
    putIfPresent("pauseCount", record.pauseCount);
    putIfPresent("captureWidth", record.captureWidth);
    putIfPresent("captureHeight", record.captureHeight);
    return metadata;
}

std::optional<JSONValue> UploadPolicy::device(const SessionRecord& record) {
    if (!record.device) return std::nullopt;
    return record.device->json();
}

}  // namespace tolvane
