#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>

#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// A stored enrollment record that does not decode: a required key missing,
// a key of the wrong JSON kind, or a blank participation id.
struct EnrollmentDecodingError final : std::exception {
    EnrollmentDecodingError(std::string key, std::string description)
        : key(std::move(key)), description(std::move(description)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string key;
    std::string description;
};

// The mobile recorder's persistent record of one participation: the last
// redeem's token, the platform's last view exactly as received, and the
// participant's local progress. Kept by EnrollmentStore in one private file.
struct Enrollment {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string participationId;
    // A bearer credential: never part of any printed form of the record.
    std::optional<std::string> sessionToken;
    std::int64_t tokenExpiresAtUnixMs = 0;  // 0 or less: no expiry given
    JSONValue view;
    bool introSeen = false;
    bool recordMore = false;
    bool submitPending = false;
    std::optional<std::string> submissionId;  // lower-case UUID
    std::optional<JSONValue> receipt;
    bool withdrawn = false;
    std::optional<std::string> codeRejection;
    std::optional<std::string> recordingClosure;
    std::optional<std::string> guideDoneSha256;
    std::optional<bool> notesAcknowledged;
    std::optional<std::string> origin;

    Enrollment(std::string participationId, std::optional<std::string> sessionToken,
               std::int64_t tokenExpiresAtUnixMs, JSONValue view);

    friend bool operator==(const Enrollment&, const Enrollment&) = default;

    // The stored form: an object keyed by field name. "sessionToken",
    // "submissionId" and "receipt" are written as null when absent; the five
    // optional texts and "notesAcknowledged" only when present.
    JSONValue toJSON() const;
    // Throws EnrollmentDecodingError. The schema version is not checked here.
    static Enrollment fromJSON(const JSONValue& value);

    std::optional<EnrollmentView> parsedView(const UrlPolicy& policy) const;
    bool hasLocalReceipt() const { return receipt && receipt->kind() == JSONValue::Kind::object; }

    FlowInputs flowInputs(const std::optional<EnrollmentView>& view, std::int64_t localActiveMs,
                          bool recording) const;

    // The participation id and the progress flags; the token only as
    // "<redacted>" or "nil", and neither the view nor the receipt.
    std::string description() const;
};
std::ostream& operator<<(std::ostream& out, const Enrollment& value);

}  // namespace tolvane
