/*
 * Folds any thrown error into one failure kind. The exception is unwrapped first and reduced to a
 * code, and the code then picks the kind; details and HTTP status play a part only when the error
 * was an APIError. Two of the kinds can be turned back into platform errors with the text they
 * carry.
 */
#include "TolvaneMacCore/Platform/FeedbackFailure.hpp"

#include <array>

#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Base/RecorderVersion.hpp"

namespace tolvane {

namespace {

// A null api, absent details, a missing member and a non-string value all give no text, so callers
// need no checks of their own.
std::optional<std::string> detailString(const APIError* api, std::string_view key) {
    if (!api || !api->details) return std::nullopt;
    const auto member = (*api->details)[key];
    if (!member || member->kind() != JSONValue::Kind::string) return std::nullopt;
    return member->stringValue();
}

}  // namespace

FeedbackFailure FeedbackFailure::fromCode(const std::string& code, const APIError* api) {
    if (code == "network") return Kind::offline;
    if (code == "questionnaire_outdated") return Kind::outdated;
    if (code == "invalid_request") return Kind::invalid;
    if (code == "upgrade_required") {
        auto version = detailString(api, "minAppVersion");
        // An unusable version loses only the text; the kind remains upgradeRequired.
        if (version && !RecorderVersion::isStable(*version)) version.reset();
        return {Kind::upgradeRequired, std::move(version)};
    }
    if (code == "session_expired") return Kind::sessionEnded;
    if (code == "code_replaced") {
        return {Kind::codeReplaced, ErrorMapping::serverText(detailString(api, "error"))};
    }
    if (code == "wrong_platform") {
        return {Kind::wrongPlatform, ErrorMapping::serverText(detailString(api, "error"))};
    }
    if (code == "participation_closed" || code == "test_concluded") return Kind::closed;
    if (code == "app_unavailable" || code == "storage_unavailable") return Kind::unavailable;
    // The status counts only for codes not listed above: an unlisted code with 404 or 503 is
    // unavailable, with 400 it is failed, while "session_expired" with 503 stays sessionEnded.
    if (api && api->httpStatus && (*api->httpStatus == 404 || *api->httpStatus >= 500)) {
        return Kind::unavailable;
    }
    return Kind::failed;
}

FeedbackFailure FeedbackFailure::from(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given a null pointer.
    if (!error) return Kind::failed;
    try {
        std::rethrow_exception(error);
    } catch (const FeedbackFailure& failure) {
        return failure;
    } catch (const APIError& api) {
        return fromCode(ErrorMapping::code(error), &api);
    } catch (...) {
        return fromCode(ErrorMapping::code(error), nullptr);
    }
}

std::optional<PlatformError> FeedbackFailure::refusal() const {
    if (kind == Kind::codeReplaced) return PlatformError::codeReplaced(text);
    if (kind == Kind::wrongPlatform) return PlatformError::wrongPlatform(text);
    return std::nullopt;
}

const char* FeedbackFailure::what() const noexcept {
    // Indexed by the enum value, so the names must keep the order of Kind, and a new kind needs
    // its entry at the same position.
    static constexpr std::array<const char*, 10> names = {
        "upgradeRequired", "codeReplaced", "wrongPlatform", "offline",     "outdated",
        "invalid",         "sessionEnded", "closed",        "unavailable", "failed"};
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace tolvane
