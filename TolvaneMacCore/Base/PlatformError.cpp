/*
 * Turns failures of platform calls into one closed set of cases and answers questions about them.
 * An exception enters through from, which has ErrorMapping reduce it to a code; fromCode then
 * picks the case and takes extra details, such as a server text or minimum version, from the
 * response body when there is one. The resulting value can be described as text or asked whether
 * it ends the held session.
 */
#include "TolvaneMacCore/Base/PlatformError.hpp"

#include <array>
#include <ostream>
#include <type_traits>

#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Base/Overloaded.hpp"
#include "TolvaneCore/Base/RecorderVersion.hpp"

namespace tolvane {

namespace {

// Indexed by the variant's index, so the names must stand in the same order as the alternatives of
// Case.
constexpr std::array<std::string_view, 16> caseNames = {
    "upgradeRequired",    "rateLimited",    "wrongPlatform",      "codeReplaced",
    "agreementNotSigned", "codeClosed",     "sessionUnsupported", "malformedCode",
    "codeRejected",       "offline",        "unavailable",        "consentOutdated",
    "consentIncomplete",  "serverNotReady", "sessionEnded",       "failed",
};

std::string optionalText(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nil";
}

// The body's member `key` when it is a JSON string.
std::optional<std::string> bodyString(const APIError* api, std::string_view key) {
    // An error without a parsed body, a missing member and a member of another type all give
    // nullopt, so callers need no checks of their own.
    if (!api || !api->details) return std::nullopt;
    const auto member = (*api->details)[key];
    if (!member || member->kind() != JSONValue::Kind::string) return std::nullopt;
    return member->stringValue();
}

// Drops a version that is not stable but not the error itself: upgradeRequired is still reported,
// only without a minimum version.
std::optional<std::string> stableVersion(const std::optional<std::string>& version) {
    if (version && RecorderVersion::isStable(*version)) return version;
    return std::nullopt;
}

// The body can say this in two ways: a nested onboarding status of "submitted", or a top-level
// reason. Any other nested status still falls through to the reason, and a missing reason compares
// unequal, giving false.
bool onboardingInReview(const APIError* api) {
    if (!api || !api->details) return false;
    if (const auto onboarding = (*api->details)["onboarding"];
        onboarding && onboarding->kind() == JSONValue::Kind::object) {
        const auto status = (*onboarding)["status"];
        if (status && status->kind() == JSONValue::Kind::string &&
            *status->stringValue() == "submitted") {
            return true;
        }
    }
    return bodyString(api, "reason") == std::optional<std::string>("onboarding_in_review");
}

}  // namespace

// The enumerator's number is the index and is not range-checked, so names must follow the order of
// CodeClosure.
std::string_view rawValue(CodeClosure closure) {
    static constexpr std::array<std::string_view, 5> names = {
        "participationClosed", "sessionRecordingDone", "onboardingDone", "onboardingInReview",
        "playWindowEnded"};
    return names[static_cast<std::size_t>(closure)];
}

std::string_view rawValue(UnsupportedReason reason) {
    static constexpr std::array<std::string_view, 4> names = {"notForThisPlatform", "guidedByQa",
                                                              "missingDuration", "timeCapped"};
    return names[static_cast<std::size_t>(reason)];
}

// The case name, then its payload in brackets if it has one: a retry time of 30 gives
// rateLimited(30), no time gives rateLimited(nil), and texts are put in quotes. Cases without a
// payload reach the generic lambda and stay a bare name.
std::string PlatformError::describe(const Case& value) {
    std::string out(caseNames[value.index()]);
    std::visit(
        Overloaded{
            [&](const UpgradeRequired& c) { out += "(" + optionalText(c.minimumVersion) + ")"; },
            [&](const RateLimited& c) {
                out += "(" + (c.retryAfterSeconds ? std::to_string(*c.retryAfterSeconds) : "nil") +
                       ")";
            },
            [&](const WrongPlatform& c) { out += "(" + optionalText(c.serverText) + ")"; },
            [&](const CodeReplaced& c) { out += "(" + optionalText(c.serverText) + ")"; },
            [&](const AgreementNotSigned& c) { out += "(" + optionalText(c.serverText) + ")"; },
            [&](const CodeClosed& c) { out += "(" + std::string(rawValue(c.closure)) + ")"; },
            [&](const SessionUnsupported& c) {
                out += "(" + std::string(rawValue(c.reason)) + ")";
            },
            [](const auto&) {},
        },
        value);
    return out;
}

// The generic lambda answers false for the rest, such as offline, rateLimited and both consent
// cases. A newly added case would also land there without a compile error, so decide here whether
// it ends the session.
bool PlatformError::endsTheHeldSession() const {
    return std::visit(Overloaded{
                          [](const UpgradeRequired&) { return true; },
                          [](const WrongPlatform&) { return true; },
                          [](const CodeReplaced&) { return true; },
                          [](const CodeClosed&) { return true; },
                          [](const SessionUnsupported&) { return true; },
                          [](const CodeRejected&) { return true; },
                          [](const ServerNotReady&) { return true; },
                          [](const SessionEnded&) { return true; },
                          [](const auto&) { return false; },
                      },
                      value_);
}

std::optional<std::string> PlatformError::serverText(const std::optional<std::string>& text) {
    return ErrorMapping::serverText(text);
}

std::optional<PlatformError> PlatformError::redeemRefusal(
    std::int64_t status, const std::string& code,
    const std::optional<std::string>& minimumVersion) {
    // Status and code must both match; any other pair gives nullopt, so the caller has to classify
    // it.
    if (status == 426 && code == "upgrade_required")
        return upgradeRequired(stableVersion(minimumVersion));
    return std::nullopt;
}

// Known codes come first and the HTTP status is only a fallback: rate_limit with status 503 stays
// rateLimited, while an unknown code gives unavailable for 404 or 503 and failed for 400.
PlatformError PlatformError::fromCode(const std::string& code, const APIError* api) {
    // Called only in the branches whose case carries a server text.
    const auto text = [&] { return ErrorMapping::serverText(bodyString(api, "error")); };
    if (code == "code_format") return malformedCode();
    if (code == "server_unsupported") return serverNotReady();
    if (code == "code_invalid") return codeRejected();
    if (code == "code_not_ready") return agreementNotSigned(text());
    if (code == "code_replaced") return codeReplaced(text());
    if (code == "consent_outdated") return consentOutdated();
    if (code == "consent_required" || code == "consent_incomplete") return consentIncomplete();
    if (code == "wrong_platform") return wrongPlatform(text());
    if (code == "upgrade_required")
        return upgradeRequired(stableVersion(bodyString(api, "minAppVersion")));
    if (code == "rate_limit") return rateLimited(api ? api->retryAfterSeconds : std::nullopt);
    if (code == "network") return offline();
    if (code == "app_unavailable" || code == "storage_unavailable") return unavailable();
    if (code == "session_expired" || code == "recording_context_changed") return sessionEnded();
    if (code == "participation_closed" || code == "test_concluded") {
        return codeClosed(CodeClosure::participationClosed);
    }
    if (code == "session_recording_done") return codeClosed(CodeClosure::sessionRecordingDone);
    if (code == "play_window_ended") return codeClosed(CodeClosure::playWindowEnded);
    if (code == "onboarding_done") {
        return codeClosed(onboardingInReview(api) ? CodeClosure::onboardingInReview
                                                  : CodeClosure::onboardingDone);
    }
    if (api && api->httpStatus && (*api->httpStatus == 404 || *api->httpStatus >= 500)) {
        return unavailable();
    }
    return failed();
}

PlatformError PlatformError::from(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
    if (!error) return failed();
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platform) {
        // Already classified, so passing an error through here twice does not change it.
        return platform;
    } catch (const APIError& api) {
        return fromCode(ErrorMapping::code(error), &api);
    } catch (...) {
        // No response body or status here, so the case rests on the mapped code alone and carries
        // no server text.
        return fromCode(ErrorMapping::code(error), nullptr);
    }
}

std::ostream& operator<<(std::ostream& out, const PlatformError& error) {
    return out << error.description();
}

}  // namespace tolvane
