/*
 * Reads the onboarding guide out of an enrollment reply and sorts the result into absent, invalid
 * with a reason, or valid. Absent means that no guide was offered; once a guide member is found,
 * the first field that fails its check makes the whole guide invalid. A valid guide therefore has
 * all its fields filled and checked.
 */
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"

#include "HostKit/Crypto/Hex.hpp"
#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"

namespace tolvane {

namespace {

using namespace enrollment_reading;

// Both bounds are inclusive, and a missing value counts as out of range.
bool inRange(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    return value && *value >= low && *value <= high;
}

}  // namespace

bool OnboardingGuide::isSha256(std::string_view text) { return Hex::isLowerHex64(text); }

OnboardingGuide::Parsed OnboardingGuide::parse(const JSONValue& enrollment,
                                               const std::optional<std::string>& kind,
                                               const UrlPolicy& policy) {
    const JSONValue::Object* root = enrollment.objectPtr();
    // Another kind of participation is not an error, so it gives absent without a reason, whatever
    // the reply holds.
    if (!kind || *kind != "onboarding" || root == nullptr || root->empty()) return Parsed::absent();

    const Member onboarding = enrollment["onboarding"];
    const JSONValue::Object* onboardingObject = onboarding ? onboarding->objectPtr() : nullptr;
    if (onboardingObject == nullptr || onboardingObject->empty()) return Parsed::absent();

    const Member guide = (*onboarding)["guide"];
    if (!guide) return Parsed::absent();
    if (!isObject(guide)) return Parsed::invalid("guide is not an object");

    const std::optional<URL> url =
        policy.allowedGuideDownload(stringValue(member(guide, "downloadUrl")));
    // The reason does not quote the refused address.
    if (!url) return Parsed::invalid("download address not allowed");

    const std::optional<std::string> sha = stringValue(member(guide, "sha256"));
    if (!sha || !isSha256(*sha)) return Parsed::invalid("sha256 is not 64 lower-case hex");

    const std::optional<std::int64_t> bytes = int64Value(member(guide, "bytes"));
    if (!inRange(bytes, 1, maximumBytes)) {
        return Parsed::invalid("bytes is missing or outside 1..." + std::to_string(maximumBytes));
    }

    const std::optional<std::int64_t> expires =
        int64Value(member(guide, "downloadExpiresAtUnixMs"));
    // Zero and negative times get this reason too. The value is not compared with a clock, so a
    // guide whose address has already expired still parses as valid.
    if (!expires || *expires <= 0) return Parsed::invalid("downloadExpiresAtUnixMs is missing");

    const std::optional<std::int64_t> duration = int64Value(member(guide, "durationSeconds"));
    if (!inRange(duration, 1, maximumDurationSeconds)) {
        // The bound is written out in this text, so a change to maximumDurationSeconds must be
        // repeated here.
        return Parsed::invalid("durationSeconds is missing or outside 1...86400");
    }

    const std::optional<std::string> language = stringValue(member(guide, "language"));
    if (!language || (*language != "pt" && *language != "en" && *language != "es")) {
        return Parsed::invalid("language is missing or not pt, en or es");
    }

    // Every optional was tested above, so each dereference has a value. Expiry, bytes and duration
    // share one type and are matched by position, so keep their order.
    return Parsed::valid(OnboardingGuide{*url, *expires, *sha, *bytes, *duration, *language});
}

// Guide and reason are never both set; for an absent guide both are empty.
std::optional<OnboardingGuide> OnboardingGuideParsed::guide() const {
    if (const Valid* v = std::get_if<Valid>(&value)) return v->guide;
    return std::nullopt;
}

std::optional<std::string> OnboardingGuideParsed::reason() const {
    if (const Invalid* v = std::get_if<Invalid>(&value)) return v->reason;
    return std::nullopt;
}

}  // namespace tolvane
