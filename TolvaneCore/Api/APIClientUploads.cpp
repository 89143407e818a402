// The upload endpoints of APIClient and their reply parsers.

#include <algorithm>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"

namespace tolvane {

namespace {

[[noreturn]] void badReply() { throw APIError("invalid_response"); }

// Absent when the member is missing or null, else its int64Value.
std::optional<std::int64_t> optionalInt64(const JSONValue& object, std::string_view key) {
    // Missing and null are treated alike, so the caller sees one "not known" state and never a
    // made-up number.
    const auto member = object[key];
    if (!member || member->isNull()) return std::nullopt;
    return member->int64Value();
}

// For members whose absence may be read as zero; use optionalInt64 where the difference between
// unknown and zero matters.
std::int64_t int64OrZero(const JSONValue& object, std::string_view key) {
    const auto member = object[key];
    return member ? member->optInt64() : 0;
}

bool boolOrFalse(const JSONValue& object, std::string_view key) {
    const auto member = object[key];
    // Anything but a boolean true counts as false, so an upload is not reported as verified
    // because of a missing or oddly typed member.
    return member && member->boolValue().value_or(false);
}

}  // namespace

std::optional<std::string> APIClient::canonicalClientSessionId(std::string_view text) {
    std::string candidate(text);
    // Undashed input gets its dashes first so that both spellings share the parse below:
    // 00112233445566778899AABBCCDDEEFF becomes 00112233-4455-6677-8899-AABBCCDDEEFF, which the
    // UUID then writes in lower case.
    if (candidate.size() == 32 && std::all_of(candidate.begin(), candidate.end(), Hex::isDigit)) {
        candidate = candidate.substr(0, 8) + "-" + candidate.substr(8, 4) + "-" +
                    candidate.substr(12, 4) + "-" + candidate.substr(16, 4) + "-" +
                    candidate.substr(20);
    }
    // 32 digits and 4 dashes make 36. Testing the length first keeps out other spellings, such as
    // one in braces, without relying on how UUID::parse treats them.
    if (candidate.size() != 36) return std::nullopt;
    const auto uuid = UUID::parse(candidate);
    if (!uuid) return std::nullopt;
    return uuid->string();
}

// Returns the id so that a call can check and take it in one step before it reaches api; a bad id
// therefore never leaves the process.
std::string APIClient::checkedUploadId(const std::string& uploadId) {
    if (!UploadPolicy::isValidUploadId(uploadId)) throw APIError("invalid_request");
    return uploadId;
}

// Shared by uploadCreate and the status request of the same name. The id, state, part size and
// part count are required and any of them missing refuses the reply; the remaining members fall
// back to empty, zero or false.
UploadStatus APIClient::uploadStatus(const JSONValue& reply) {
    if (reply.kind() != JSONValue::Kind::object) badReply();
    UploadStatus status;
    const auto uploadId = reply["uploadId"] ? reply["uploadId"]->stringValue() : std::nullopt;
    // The same policy guards ids on the way out, so an id accepted here will also pass
    // checkedUploadId in later calls.
    if (!uploadId || !UploadPolicy::isValidUploadId(*uploadId)) badReply();
    status.uploadId = *uploadId;
    const auto state = reply["state"] ? reply["state"]->stringValue() : std::nullopt;
    if (!state) badReply();
    status.state = *state;
    const auto partSize = reply["partSize"] ? reply["partSize"]->int64Value() : std::nullopt;
    if (!partSize) badReply();
    status.partSize = *partSize;
    const auto partCount = reply["partCount"] ? reply["partCount"]->int64Value() : std::nullopt;
    if (!partCount) badReply();
    status.partCount = *partCount;

    // A reply without "parts", or with something other than an array there, gives an empty list
    // and not an error.
    if (const auto parts = reply["parts"]; parts && parts->arrayPtr() != nullptr) {
        for (const JSONValue& element : *parts->arrayPtr()) {
            const JSONValue::Object* object = element.objectPtr();
            if (object == nullptr || object->empty()) continue;
            const auto number =
                element["partNumber"] ? element["partNumber"]->int64Value() : std::nullopt;
            const auto size = element["size"] ? element["size"]->int64Value() : std::nullopt;
            if (!number || !size) continue;  // a malformed entry is skipped, not fatal
            UploadPartState part;
            part.partNumber = *number;
            part.size = *size;
            // The checksum is optional: a part that has its number and size is kept without one.
            // Since unusable entries are skipped above, the list can be shorter than the array
            // received, and its length should not be taken for partCount.
            if (const auto checksum = element["checksumSha256"])
                part.checksumSha256 = checksum->stringValue();
            status.parts.push_back(std::move(part));
        }
    }
    status.verified = boolOrFalse(reply, "verified");
    // Stays empty when the platform sent no measurement, while acceptedActiveMs below turns into 0
    // in that case.
    status.measuredDurationMs = optionalInt64(reply, "measuredDurationMs");
    status.acceptedActiveMs = int64OrZero(reply, "acceptedActiveMs");
    return status;
}

PartGrant APIClient::partGrant(const JSONValue& reply) {
    if (reply.kind() != JSONValue::Kind::object) badReply();
    const auto urlText = reply["url"] ? reply["url"]->stringValue() : std::nullopt;
    if (!urlText) badReply();
    // The text must parse as a URL now, so a caller holding a PartGrant need not deal with an
    // unusable address.
    auto url = URL::parse(*urlText);
    if (!url) badReply();
    const auto headers = reply["headers"];
    if (!headers || headers->objectPtr() == nullptr) badReply();
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : *headers->objectPtr()) {
        auto text = value.stringValue();
        // One header value that is not a string refuses the whole grant. Skipping it, as
        // uploadStatus does with bad parts, would hand the caller an incomplete header set for the
        // presigned request.
        if (!text) badReply();
        map.emplace(name, std::move(*text));
    }
    // The expiry may be missing; the grant is then returned with an empty one.
    return PartGrant{std::move(*url), std::move(map), optionalInt64(reply, "expiresAtUnixMs")};
}

// Only "state" is required. A reply without "verified" therefore parses and reads as not verified,
// so callers should look at the fields and not take a normal return as proof of verification.
UploadCompletion APIClient::uploadCompletion(const JSONValue& reply) {
    if (reply.kind() != JSONValue::Kind::object) badReply();
    const auto state = reply["state"] ? reply["state"]->stringValue() : std::nullopt;
    if (!state) badReply();
    UploadCompletion completion;
    completion.state = *state;
    completion.verified = boolOrFalse(reply, "verified");
    completion.videoBytes = int64OrZero(reply, "videoBytes");
    if (const auto checksum = reply["checksumSha256"])
        completion.checksumSha256 = checksum->nonBlankString();
    completion.measuredDurationMs = optionalInt64(reply, "measuredDurationMs");
    completion.acceptedActiveMs = int64OrZero(reply, "acceptedActiveMs");
    return completion;
}

UploadStatus APIClient::uploadCreate(const std::optional<std::string>& token,
                                     const std::string& clientSessionId, std::int64_t videoBytes,
                                     const JSONValue::Object& metadata,
                                     const std::optional<JSONValue>& device,
                                     const std::optional<JSONValue>& audio,
                                     const std::optional<std::string>& recordingContextId,
                                     std::stop_token stop) const {
    const auto canonical = canonicalClientSessionId(clientSessionId);
    if (!canonical) throw APIError("invalid_request");
    // The caller's metadata is const and two of its keys change, so the edits are made on a copy.
    JSONValue::Object sentMetadata = metadata;
    // Assignment overwrites any sessionId the caller supplied, which keeps the id inside the
    // metadata equal to the top-level clientSessionId.
    sentMetadata["sessionId"] = *canonical;
    sentMetadata.erase("recordingContextId");  // it travels at the top level only
    JSONValue::Object body{{"clientSessionId", *canonical},
                           {"videoBytes", videoBytes},
                           {"metadata", JSONValue(std::move(sentMetadata))}};
    // Optional members are added only when given, so an absent one is missing from the body and
    // not null.
    if (device) body["device"] = *device;
    if (audio) body["audio"] = *audio;
    if (recordingContextId) body["recordingContextId"] = *recordingContextId;
    // The JSONValue argument selects the static parser, not the network call of the same name.
    return uploadStatus(
        api("POST", "upload-create", body, token, true, {}, defaultTimeoutSeconds, stop));
}

std::optional<UploadStatus> APIClient::uploadStatus(const std::optional<std::string>& token,
                                                    const std::string& uploadId,
                                                    std::stop_token stop) const {
    // Checked outside the try block, so a refused id reaches the caller as "invalid_request" and
    // cannot be mistaken for an unknown upload.
    const std::string id = checkedUploadId(uploadId);
    JSONValue reply;
    try {
        // This is a GET without a body, so the id travels in the query; the other calls that take
        // an upload id put it in a JSON body.
        reply = api("GET", "upload-status", std::nullopt, token, true, {{"uploadId", id}},
                    defaultTimeoutSeconds, stop);
    } catch (const APIError& error) {
        if (error.httpStatus == 404) return std::nullopt;  // no such upload: start a new one
        // Rethrows the original error with its code, status and details intact. Cancellation and
        // transport errors are not APIError and pass by this handler.
        throw;
    }
    return uploadStatus(reply);
}

PartGrant APIClient::uploadPart(const std::optional<std::string>& token,
                                const std::string& uploadId, std::int64_t partNumber,
                                const std::string& checksumSha256, std::stop_token stop) const {
    const std::string id = checkedUploadId(uploadId);
    JSONValue::Object body{
        {"uploadId", id}, {"partNumber", partNumber}, {"checksumSha256", checksumSha256}};
    // The part's bytes are not sent here; the caller uses the returned URL and headers for them.
    return partGrant(
        api("POST", "upload-part", body, token, true, {}, defaultTimeoutSeconds, stop));
}

UploadCompletion APIClient::uploadComplete(const std::optional<std::string>& token,
                                           const std::string& uploadId,
                                           std::stop_token stop) const {
    const std::string id = checkedUploadId(uploadId);
    // The id is all that is sent: no list of parts or checksums goes with it.
    JSONValue::Object body{{"uploadId", id}};
    return uploadCompletion(
        api("POST", "upload-complete", body, token, true, {}, defaultTimeoutSeconds, stop));
}

void APIClient::uploadAbort(const std::optional<std::string>& token, const std::string& uploadId,
                            std::stop_token stop) const {
    const std::string id = checkedUploadId(uploadId);
    JSONValue::Object body{{"uploadId", id}};
    // The reply object is ignored, but errors still reach the caller, including a 404, which only
    // uploadStatus turns into an empty result.
    api("POST", "upload-abort", body, token, true, {}, defaultTimeoutSeconds, stop);
}

}  // namespace tolvane
