/*
 * Turns an exception into a short code, and that code into a message key with arguments or server
 * text in a few cases. Both message() overloads go through code() first, so the special rule there
 * for a 409 also decides the message. An exception_ptr is rethrown to reach the exception's real
 * type and then takes the same path as a plain exception. Details of an APIError are read only
 * when they are a JSON object, and text from them enters a message only after serverText() or
 * isDottedVersion() has filtered it. No state is kept between calls.
 */
#include "TolvaneCore/Base/ErrorMapping.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/URLError.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/ErrorCode.hpp"
#include "TolvaneCore/Base/RecordingPolicy.hpp"

namespace tolvane {
namespace {

// Scalars that render as nothing although they are neither white space nor
// default-ignorable: fillers, blank patterns and invisible operators. A text
// made only of these would show the participant an empty box.
constexpr std::array<char32_t, 22> blankRendering = {
    0x2800, 0x115F, 0x1160, 0x3164, 0xFFA0, 0x17B4, 0x17B5, 0x180E, 0x00AD, 0x061C, 0x034F,
    0x202F, 0x205F, 0x2007, 0x3000, 0x1680, 0xFE00, 0xFE0F, 0x2062, 0x2063, 0x2064, 0x2061,
};

// Decides only whether a text is worth showing at all. serverText() does not strip these blanks
// one by one, so a U+2800 between two letters stays in its result.
bool isVisible(char32_t scalar) {
    return !Unicode::isWhiteSpace(scalar) && !Unicode::isDefaultIgnorable(scalar) &&
           std::find(blankRendering.begin(), blankRendering.end(), scalar) == blankRendering.end();
}

bool isLineBreakOrSpace(char32_t scalar) {
    return Unicode::isNewline(scalar) || Unicode::isSpaceOrTab(scalar);
}

// A missing object, a missing key and a member that is not a string all give none, so callers can
// compare the result with an expected string directly.
std::optional<std::string> memberString(const std::optional<JSONValue>& object,
                                        std::string_view key) {
    if (!object) return std::nullopt;
    const std::optional<JSONValue> member = (*object)[key];
    return member ? member->stringValue() : std::nullopt;
}

// One or more ASCII digits followed by one or two groups of "." and digits.
bool isDottedVersion(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == start) return false;
        ++groups;
        if (i == text.size()) return groups >= 2 && groups <= 3;
        if (text[i] != '.') return false;
        ++i;
    }
}

// The pointer leads into the exception, so use it only while that exception is alive. Null means
// the error is not an APIError; an APIError without details gives a pointer to an empty optional.
const std::optional<JSONValue>* detailsOf(const std::exception& error) {
    if (const auto* api = dynamic_cast<const APIError*>(&error)) return &api->details;
    return nullptr;
}

UserMessage messageFor(const std::string& code, const std::optional<JSONValue>& details) {
    // Details that are an array, a string or another non-object count as absent, so the lookups
    // below only ever index an object.
    const bool detailsIsObject = details && details->objectPtr() != nullptr;
    const std::optional<JSONValue> object = detailsIsObject ? details : std::nullopt;

    if (code == ErrorCode::codeNotReady || code == ErrorCode::codeReplaced ||
        code == ErrorCode::wrongPlatform) {
        return UserMessage("err_" + code, {},
                           ErrorMapping::serverText(memberString(object, "error")));
    }
    // Codes whose key is "err_" plus the code itself. A match returns before the later branches,
    // so a code that needs arguments or a different key must stay out of this list.
    static constexpr std::array<std::string_view, 11> ownKeys = {
        "code_invalid",
        "code_in_use",
        "rate_limit",
        "video_size",
        "session_expired",
        "participation_closed",
        "consent_outdated",
        "install_unavailable",
        "session_recording_done",
        "play_window_ended",
        "questionnaire_outdated",
    };
    if (std::find(ownKeys.begin(), ownKeys.end(), code) != ownKeys.end())
        return UserMessage("err_" + code);
    if (code == ErrorCode::serverUnsupported) return UserMessage("err_server_unsupported");
    if (code == ErrorCode::upgradeRequired) {
        const std::optional<std::string> version = memberString(object, "minAppVersion");
        if (version && isDottedVersion(*version))
            return UserMessage("err_upgrade_version", {*version});
        return UserMessage("err_upgrade_required");
    }
    if (code == ErrorCode::onboardingDone) {
        const std::optional<JSONValue> onboarding = object ? (*object)["onboarding"] : std::nullopt;
        // Either sign is enough: an onboarding status of "submitted" or the reason
        // "onboarding_in_review".
        const bool submitted =
            onboarding && onboarding->objectPtr() != nullptr &&
            memberString(onboarding, "status") == std::optional<std::string>("submitted");
        const bool inReview =
            memberString(object, "reason") == std::optional<std::string>("onboarding_in_review");
        return UserMessage(submitted || inReview ? "err_onboarding_in_review"
                                                 : "err_onboarding_done");
    }
    if (code == ErrorCode::testConcluded) return UserMessage("err_participation_closed");
    if (code == ErrorCode::recordingContextChanged) return UserMessage("err_context_changed");
    if (code == ErrorCode::consentRequired || code == "consent_incomplete")
        return UserMessage("err_consent_incomplete");
    if (code == "quota_exceeded") return UserMessage("err_quota");
    if (code == "verification_failed") return UserMessage("err_verification");
    if (code == "storage_error") return UserMessage("err_storage");
    if (code == "app_unavailable" || code == "storage_unavailable")
        return UserMessage("err_unavailable");
    if (code == ErrorCode::network || code == ErrorCode::cancelled)
        return UserMessage("err_network");
    if (code == ErrorCode::developmentConnectionRequired)
        return UserMessage(ErrorCode::developmentConnectionRequired);
    if (code == ErrorCode::minimumNotMet) {
        // Without a details object both stay 0 and show as "0:00". A minimumActiveSeconds of 90
        // gives 90,000 ms and shows as "1:30"; a negative one counts as 0.
        std::int64_t acceptedMs = 0;
        std::int64_t minimumMs = 0;
        if (object) {
            acceptedMs = (*object)["acceptedActiveMs"].value_or(JSONValue()).optInt64();
            // Capped at 10^9 s so the product stays far inside 64 bits.
            const std::int64_t seconds =
                (*object)["minimumActiveSeconds"].value_or(JSONValue()).optInt64();
            minimumMs = std::clamp<std::int64_t>(seconds, 0, 1'000'000'000) * 1000;
        }
        return UserMessage("err_minimum_not_met", {RecordingPolicy::formatDuration(acceptedMs),
                                                   RecordingPolicy::formatDuration(minimumMs)});
    }
    return UserMessage("err_generic");
}

}  // namespace

std::string ErrorMapping::code(const std::exception& error) {
    if (const auto* api = dynamic_cast<const APIError*>(&error)) {
        // Status, code and reason must all match; otherwise the APIError keeps its own code. The
        // distinction reaches the participant, because a plain test_concluded is shown as
        // err_participation_closed.
        if (api->httpStatus == 409 && api->code == ErrorCode::testConcluded &&
            memberString(api->details && api->details->objectPtr() ? api->details : std::nullopt,
                         "reason") == std::optional<std::string>(ErrorCode::sessionRecordingDone)) {
            return ErrorCode::sessionRecordingDone;
        }
        return api->code;
    }
    if (dynamic_cast<const CancellationError*>(&error) != nullptr) return ErrorCode::cancelled;
    if (const auto* url = dynamic_cast<const URLError*>(&error)) {
        return url->code == URLError::cancelled ? ErrorCode::cancelled : ErrorCode::network;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // A system_error can carry other categories, such as the iostream category of a stream
        // failure; those fall through to unexpected.
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category())
            return ErrorCode::network;
    }
    return ErrorCode::unexpected;
}

std::string ErrorMapping::code(const std::exception_ptr& error) {
    if (!error) return ErrorCode::unexpected;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return code(thrown);
    } catch (...) {
        return ErrorCode::unexpected;
    }
}

std::optional<std::string> ErrorMapping::serverText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string folded;
    folded.reserve(text->size());
    bool lastWasSpace = true;  // so leading breaks and spaces give nothing
    for (const char32_t scalar : Unicode::scalars(*text)) {
        // This test must come before the category test: line feed and tab are themselves control
        // characters (Cc), so the other order would drop them and join the words on either side.
        if (isLineBreakOrSpace(scalar)) {
            if (!lastWasSpace) folded.push_back(' ');
            lastWasSpace = true;
            continue;
        }
        // Dropped scalars leave lastWasSpace as it was, so a space, a zero width space and another
        // space still fold into one space.
        const Unicode::GeneralCategory category = Unicode::generalCategory(scalar);
        if (category == Unicode::GeneralCategory::Cc || category == Unicode::GeneralCategory::Cf)
            continue;
        if (Unicode::isDefaultIgnorable(scalar)) continue;
        Unicode::appendUTF8(folded, scalar);
        lastWasSpace = false;
    }
    std::string result = Unicode::trimmingSpacesAndTabs(folded);
    result = Unicode::graphemePrefix(result, maximumServerTextLength);
    // The grapheme cut alone does not bound the size, since one cluster can hold any number of
    // combining marks.
    if (Unicode::scalarCount(result) > maximumServerTextScalars) {
        result = Unicode::scalarPrefix(result, maximumServerTextScalars);
    }
    // Either cut can end just after a space, so the end is trimmed again.
    result = Unicode::trimmingSpacesAndTabs(result);
    const std::vector<char32_t> scalars = Unicode::scalars(result);
    // none_of is true for an empty range, so a text that folded to nothing also gives none.
    if (std::none_of(scalars.begin(), scalars.end(), isVisible)) return std::nullopt;
    return result;
}

UserMessage ErrorMapping::message(const std::exception& error) {
    const std::optional<JSONValue>* details = detailsOf(error);
    // Uses code() and not the APIError's own code, so a 409 replaced by its reason gets the
    // message of that reason.
    return messageFor(code(error), details ? *details : std::nullopt);
}

UserMessage ErrorMapping::message(const std::exception_ptr& error) {
    if (!error) return messageFor(ErrorCode::unexpected, std::nullopt);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return message(thrown);
    } catch (...) {
        return messageFor(ErrorCode::unexpected, std::nullopt);
    }
}

}  // namespace tolvane
