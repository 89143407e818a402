/*
 * Builds a receipt from a JSON object, with defaults for members it cannot read and the contact
 * link passed through the URL policy.
 */
#include "TolvaneCore/Enrollment/Receipt.hpp"

#include "TolvaneCore/Enrollment/EnrollmentReading.hpp"

namespace tolvane {

namespace {
// The same bound as every seconds field of the enrollment view.
constexpr std::int64_t maximumSeconds = 1'000'000'000;
}  // namespace

std::optional<Receipt> Receipt::parse(const std::optional<JSONValue>& value,
                                      const UrlPolicy& policy) {
    using namespace enrollment_reading;
    if (!isObject(value)) return std::nullopt;
    // Only the minimum is clamped here, to 0...1,000,000,000; no bound is applied to the
    // submission time or the accepted duration.
    return Receipt{
        optString(member(value, "receiptId")),
        optInt64(member(value, "submittedAtUnixMs")),
        optInt64(member(value, "acceptedActiveMs")),
        clamp(optInt64(member(value, "minimumActiveSeconds")), 0, maximumSeconds),
        policy.allowed(stringValue(member(value, "contactUrl")), LinkKind::contact),
    };
}

}  // namespace tolvane
