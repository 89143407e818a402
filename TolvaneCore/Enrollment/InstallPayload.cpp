/*
 * Reads the platform's install object into the form each caller needs. The factory keeps the raw
 * object with its kind and the URL policy, and the readers pick fields out of it on each call,
 * returning nothing when the kind is not theirs. Store and invitation links go through the kept
 * policy, while private builds go through the storage check. A bad field is left empty or skipped,
 * so it does not discard the rest of the payload.
 */
#include "TolvaneCore/Enrollment/InstallPayload.hpp"

#include <ostream>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"

namespace tolvane {

namespace {

using namespace enrollment_reading;

std::optional<URL> link(const UrlPolicy& policy, const Member& value, LinkKind kind) {
    return policy.allowed(stringValue(value), kind);
}

// A presigned object-storage address on the default HTTPS port. The storage
// check itself ignores ports, so a non-default port is refused here first.
std::optional<URL> storageURL(const Member& value) {
    const std::optional<std::string> text = stringValue(value);
    if (!text) return std::nullopt;
    std::optional<URL> url = URL::parse(*text);
    if (!url) return std::nullopt;
    // No port or 443 passes; 8443, for example, is refused.
    if (url->port() && *url->port() != 443) return std::nullopt;
    // The check reports a refusal by throwing, which becomes an empty address here so that the
    // other fields of the build can still be read.
    try {
        UrlPolicy::validateS3(*url, {});
    } catch (const APIError&) {
        return std::nullopt;
    }
    return url;
}

}  // namespace

std::string PrivateGameInstall::description() const {
    return "PrivateGameInstall(bundleId: " + bundleId.value_or("nil") +
           ", bytes: " + (bytes ? std::to_string(*bytes) : std::string("nil")) + ")";
}

std::ostream& operator<<(std::ostream& out, const PrivateGameInstall& value) {
    return out << value.description();
}

const std::vector<std::string>& InstallInfo::steps() const {
    // One lambda serves all alternatives because each has a steps member; a new alternative needs
    // one too. The explicit return type keeps this a reference into the variant instead of a copy,
    // so it is valid only while this object lives and its value is unchanged.
    return std::visit([](const auto& c) -> const std::vector<std::string>& { return c.steps; },
                      value);
}

std::optional<InstallPayload> InstallPayload::from(const std::optional<JSONValue>& rawPayload,
                                                   const UrlPolicy& policy) {
    // Only the object shape is required. A kind that no reader knows is still accepted and
    // surfaces later as Unknown.
    if (!isObject(rawPayload)) return std::nullopt;
    return InstallPayload{optString(member(rawPayload, "kind")), *rawPayload, policy};
}

std::vector<std::string> InstallPayload::steps() const {
    std::vector<std::string> out;
    const Member steps = rawPayload["steps"];
    if (!steps) return out;
    if (const JSONValue::Array* array = steps->arrayPtr()) {
        for (const JSONValue& element : *array) {
            if (element.nonBlankString()) out.push_back(*element.stringValue());
        }
    }
    return out;
}

PrivateGameInstall InstallPayload::privateGame() const {
    const Member raw = rawPayload;
    // The values are matched to the fields by position, so their order must follow the struct.
    // Swapping neighbours of one type, such as bytes and unpackedBytes, would still compile.
    return PrivateGameInstall{
        storageURL(member(raw, "downloadUrl")),
        int64Value(member(raw, "downloadExpiresAtUnixMs")),
        stringValue(member(raw, "sha256")),
        int64Value(member(raw, "bytes")),
        int64Value(member(raw, "unpackedBytes")),
        stringValue(member(raw, "executable")),
        stringValue(member(raw, "bundleId")),
    };
}

std::optional<PrivateGameInstall> InstallPayload::macosPrivate() const {
    if (kind != "macos_private") return std::nullopt;
    return privateGame();
}

std::optional<PrivateGameInstall> InstallPayload::windowsPrivate() const {
    if (kind != "windows_private") return std::nullopt;
    return privateGame();
}

std::optional<PlayInternalTestInstall> InstallPayload::playInternalTest() const {
    if (kind != "play_internal_test") return std::nullopt;
    const Member raw = rawPayload;
    return PlayInternalTestInstall{
        link(policy, member(raw, "optInUrl"), LinkKind::play),
        link(policy, member(raw, "storeUrl"), LinkKind::play),
        nonBlankString(member(raw, "playAccountHint")),
        steps(),
    };
}

InstallInfo InstallPayload::iOSPresentation() const {
    const Member raw = rawPayload;
    // The kind test sits inside playInternalTest, so an empty result means another kind and the
    // checks below go on.
    if (std::optional<PlayInternalTestInstall> play = playInternalTest()) {
        return InstallInfo{InstallInfo::PlayInternalTest{play->optInURL, play->storeURL,
                                                         play->playAccountHint, play->steps}};
    }
    if (kind == "testflight") {
        return InstallInfo{InstallInfo::TestFlight{
            link(policy, member(raw, "joinUrl"), LinkKind::testFlight),
            link(policy, member(raw, "appStoreUrl"), LinkKind::appStore), steps()}};
    }
    if (kind == "app_store") {
        return InstallInfo{InstallInfo::AppStore{
            link(policy, member(raw, "appStoreUrl"), LinkKind::appStore), steps()}};
    }
    // The private desktop kinds also end here: "macos_private" gives Unknown with that kind and
    // its steps, but no download details.
    return InstallInfo{InstallInfo::Unknown{kind, steps()}};
}

std::string InstallPayload::description() const { return "InstallPayload(kind: " + kind + ")"; }

std::ostream& operator<<(std::ostream& out, const InstallPayload& value) {
    return out << value.description();
}

}  // namespace tolvane
