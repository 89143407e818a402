/*
 * Fetches the update catalog through the transport and reduces it to one valid release or nothing.
 * publishedRelease() checks the response, has decode() read the JSON members, and then lets
 * isValid() apply the version, size, digest and source rules. Every failure on the way ends in the
 * same empty result.
 */
#include "TolvaneMacCore/Update/UpdateCatalog.hpp"

#include "TolvaneCore/Base/RecorderVersion.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

bool RecorderRelease::isSHA256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool RecorderRelease::isValid(const UpdateSource& source) const {
    if (!RecorderVersion::isStable(version)) return false;
    if (bytes < 1 || bytes > maximumBytes) return false;
    if (!isSHA256Hex(sha256)) return false;
    // The URL is parsed again here because `url` is a plain text field, which need not have come
    // through decode().
    const auto archive = URL::parse(url);
    return archive && source.allowsArtifact(*archive);
}

std::optional<RecorderRelease> UpdateCatalog::decode(std::string_view body) {
    JSONValue document;
    try {
        document = JSONValue::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!document.objectPtr()) return std::nullopt;
    // A missing member and one that is not a string both give nothing, so the test below covers
    // the two cases together.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto member = document[key];
        return member ? member->stringValue() : std::nullopt;
    };
    const auto version = text("version");
    const auto url = text("url");
    const auto sha256 = text("sha256");
    const auto bytesMember = document["bytes"];
    const auto bytes = bytesMember ? bytesMember->int64Value() : std::nullopt;
    // Only presence, type and a parsable URL are settled here. A negative size or a malformed
    // digest still decodes and is refused by isValid().
    if (!version || !url || !sha256 || !bytes || !URL::parse(*url)) return std::nullopt;
    return RecorderRelease{*version, *url, *bytes, *sha256};
}

std::optional<RecorderRelease> UpdateCatalog::publishedRelease(std::stop_token stop) const {
    UpdateCatalogResponse response;
    try {
        response = transport_->fetchCatalog(source_, stop);
    } catch (...) {
        // Offline, refused, cancelled: all the same to the caller.
        return std::nullopt;
    }
    // The size is tested before parsing: a body of 32,768 bytes is decoded, one of 32,769 is not.
    if (response.status != 200 || response.body.size() > maximumBodyBytes) return std::nullopt;
    auto release = decode(response.body);
    if (!release || !release->isValid(source_)) return std::nullopt;
    return release;
}

}  // namespace tolvane
