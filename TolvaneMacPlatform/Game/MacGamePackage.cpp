/*
 * Turns a loosely typed JSON delivery into a MacGamePackage whose fields have passed their checks.
 * Parsing first decides whether the delivery is of this package's kind at all, then checks
 * address, digest, sizes, expiry and bundle path in turn, and the first bad field ends it with a
 * GameError. The path rules build on one another: a path is split at slashes, and its pieces must
 * pass the segment and bundle name checks. Nothing here touches the disk or network or keeps state
 * between calls.
 */
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"

#include <algorithm>
#include <cmath>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"

namespace tolvane {

namespace {

constexpr std::size_t maxBundlePathBytes = 240;
// Above 9e15 a double no longer holds every integer exactly.
constexpr double integerMagnitudeLimit = 9e15;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Looser than the check on the bundle itself, so a parent folder named "Games.APP" is still
// recognised as a bundle and refused.
bool endsWithAppAnyCase(std::string_view text) {
    if (text.size() < 4) return false;
    return ASCII::lowercased(text.substr(text.size() - 4)) == ".app";
}

bool isBundleName(std::string_view segment) {
    return MacGamePackage::isSafeSegment(segment) && endsWith(segment, ".app") &&
           segment.size() > 4;
}

// Empty pieces are kept so that stray slashes fail later: "/A.app" gives "" and "A.app", and the
// empty piece is no safe segment. Empty text gives one empty piece, never an empty list.
std::vector<std::string> splitKeepingEmpty(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

[[noreturn]] void invalid() {
    throw GameError(GameErrorCode::invalidPackage, "the game package description is not valid");
}

std::optional<JSONValue> member(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return found->second;
}

}  // namespace

bool MacGamePackage::isSafeSegment(std::string_view segment) {
    // The empty test must come first, since front() needs a character. Refusing a leading dot
    // rules out "." and ".." as well as hidden names.
    if (segment.empty() || segment.front() == ' ' || segment.front() == '.') return false;
    return segment.find_first_not_of(allowedNameCharacters) == std::string_view::npos;
}

// Accepts "A.app" or "Folder/A.app" and nothing deeper; "A.app/B.app" fails because the folder may
// not itself look like a bundle.
bool MacGamePackage::isBundlePath(std::string_view path) {
    if (path.size() > maxBundlePathBytes) return false;
    const std::vector<std::string> segments = splitKeepingEmpty(path);
    if (segments.size() == 1) return isBundleName(segments[0]);
    if (segments.size() == 2) {
        return isSafeSegment(segments[0]) && !endsWithAppAnyCase(segments[0]) &&
               isBundleName(segments[1]);
    }
    return false;
}

std::vector<std::string> MacGamePackage::bundleSegments() const {
    return splitKeepingEmpty(executable);
}

std::optional<std::int64_t> MacGamePackage::integer(const std::optional<JSONValue>& value) {
    if (!value) return std::nullopt;
    if (value->kind() == JSONValue::Kind::integer) {
        const std::int64_t whole = *value->int64Value();
        // Both limits are exclusive and compared as integers, so 8,999,999,999,999,999 passes and
        // 9,000,000,000,000,000 does not.
        if (whole <= -9'000'000'000'000'000 || whole >= 9'000'000'000'000'000) return std::nullopt;
        return whole;
    }
    if (value->kind() != JSONValue::Kind::number) return std::nullopt;  // booleans too
    const std::optional<std::int64_t> whole = value->int64Value();
    if (!whole) return std::nullopt;  // a fraction, NaN or out of range
    // Taking the magnitude as a double avoids negating the smallest 64-bit integer, which would
    // overflow.
    if (std::fabs(static_cast<double>(*whole)) >= integerMagnitudeLimit) return std::nullopt;
    return whole;
}

// Two outcomes must stay apart: a missing, empty or other-kind delivery gives no value, while one
// of the right kind with a bad field throws.
std::optional<MacGamePackage> MacGamePackage::parse(
    const std::optional<JSONValue::Object>& delivery,
    const DownloadAddressCheck& validateDownloadAddress) {
    if (!delivery || delivery->empty()) return std::nullopt;
    const std::optional<JSONValue> kindValue = member(*delivery, "kind");
    const std::optional<std::string> kindText = kindValue ? kindValue->stringValue() : std::nullopt;
    if (!kindText || *kindText != kind) return std::nullopt;

    const std::optional<JSONValue> urlValue = member(*delivery, "downloadUrl");
    const std::optional<std::string> urlText = urlValue ? urlValue->stringValue() : std::nullopt;
    if (!urlText) invalid();
    std::optional<URL> url = validateDownloadAddress(*urlText);
    if (!url) invalid();

    const std::optional<JSONValue> digestValue = member(*delivery, "sha256");
    const std::optional<std::string> digest =
        digestValue ? digestValue->stringValue() : std::nullopt;
    if (!digest || !Hex::isLowerHex64(*digest)) invalid();

    const std::optional<std::int64_t> bytes = integer(member(*delivery, "bytes"));
    if (!bytes || *bytes < 1 || *bytes > maxBytes) invalid();
    const std::optional<std::int64_t> unpacked = integer(member(*delivery, "unpackedBytes"));
    if (!unpacked || *unpacked < 1 || *unpacked > maxUnpackedBytes) invalid();
    // The expiry only has to be positive; it is not compared with the clock, so an expired link
    // still parses.
    const std::optional<std::int64_t> expires =
        integer(member(*delivery, "downloadExpiresAtUnixMs"));
    if (!expires || *expires <= 0) invalid();

    const std::optional<JSONValue> executableValue = member(*delivery, "executable");
    const std::optional<std::string> executable =
        executableValue ? executableValue->stringValue() : std::nullopt;
    if (!executable || !isBundlePath(*executable)) invalid();

    // Expiry and both sizes share one integer type, so swapping them here would compile unnoticed.
    return MacGamePackage{std::move(*url), *expires, *digest, *bytes, *unpacked, *executable};
}

// Characters past the 64th are ignored. Text that cannot be decoded leaves 32 zero bytes instead
// of raising an error, so check the digest beforehand, as parse does.
std::array<std::uint8_t, 32> MacGamePackage::sha256Bytes(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    if (const auto decoded = Hex::decode(hex.substr(0, 2 * out.size()))) {
        std::copy_n(decoded->begin(), std::min(decoded->size(), out.size()), out.begin());
    }
    return out;
}

}  // namespace tolvane
