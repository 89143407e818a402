/*
 * Decides whether a granted upload address and its headers may be used, and throws at the first
 * rule broken. validate() checks the headers first, then takes one of two separate routes: object
 * storage through the download policy and the key check, or the loopback fixture when a fixture
 * port is given. Returning normally is the only sign of acceptance.
 */
#include "TolvaneMacPlatform/Delivery/UploadStoragePolicy.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"

namespace tolvane {

namespace {

[[noreturn]] void refuse() { throw APIError("invalid_response"); }

// "[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}"
bool isLowerUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, which makes 36
        // characters in total.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !Hex::isLowerDigit(text[i])) return false;
    }
    return true;
}

bool isRecordingFileName(std::string_view name) {
    constexpr std::string_view suffix = ".mp4";
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    // With the suffix gone, the rest must be exactly one known word plus the UUID; "session-"
    // followed by 35 or 37 characters fails on length.
    name.remove_suffix(suffix.size());
    for (std::string_view word : {std::string_view("session-"), std::string_view("check-")}) {
        if (name.substr(0, word.size()) == word) return isLowerUUID(name.substr(word.size()));
    }
    return false;
}

bool isKeySegment(std::string_view segment) {
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

bool UploadStoragePolicy::isRecordingKey(const std::vector<std::string>& segments) {
    if (segments.size() < 4) return false;
    if (!isRecordingFileName(segments.back())) return false;
    // The file name was checked above, so only the segments before it are tested here.
    return std::all_of(segments.begin(), segments.end() - 1,
                       [](const std::string& segment) { return isKeySegment(segment); });
}

void UploadStoragePolicy::validate(const URL& url,
                                   const std::map<std::string, std::string>& headers,
                                   std::optional<std::int64_t> fixturePort) {
    // Presigned parts need the checksum and, at most, the content type; any
    // other header could change what the storage does with the bytes.
    std::set<std::string> seen;
    for (const auto& [name, value] : headers) {
        (void)value;
        std::string lower = ASCII::lowercased(name);
        if (lower != "content-type" && lower != "x-amz-checksum-sha256") refuse();
        // The map keeps "Content-Type" and "content-type" as two entries although they name one
        // header; lower-cased, the second insert fails and the grant is refused.
        if (!seen.insert(std::move(lower)).second) refuse();
    }

    const std::string& text = url.absoluteString();
    // A set fixture port closes the HTTPS route altogether, so a fixture run cannot send to real
    // storage.
    if (!fixturePort) {
        if (!DownloadUrlPolicy::production().validate(text)) refuse();
        const auto key = DownloadUrlPolicy::s3ObjectKey(url);
        if (!key || !isRecordingKey(*key)) refuse();
        return;
    }
    // The DEV storage fixture: loopback HTTP on its own port, nothing else.
    if (text.size() > DownloadUrlPolicy::maxLength) refuse();
    if (text.find('@') != std::string::npos) refuse();
    if (url.scheme() != "http") refuse();
    if (url.host() != std::optional<std::string>("127.0.0.1")) refuse();
    // `fixturePort` is set on this route, so an address without a port compares unequal and is
    // refused.
    if (url.port() != fixturePort) refuse();
    if (url.user() || url.password() || url.fragment()) refuse();
}

}  // namespace tolvane
