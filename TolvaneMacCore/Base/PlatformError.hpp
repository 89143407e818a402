#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {

// Why a participation or its recording is closed.
enum class CodeClosure {
    participationClosed,
    sessionRecordingDone,
    onboardingDone,
    onboardingInReview,
    playWindowEnded,
};

// Why this recorder cannot run the session the platform describes.
enum class UnsupportedReason { notForThisPlatform, guidedByQa, missingDuration, timeCapped };

// The flow-level error of every platform call. The flow and the screens
// decide on the case, never on text. Thrown by value.
class PlatformError final : public std::exception {
public:
    struct UpgradeRequired {
        std::optional<std::string> minimumVersion;
        friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
    };
    struct RateLimited {
        std::optional<std::int64_t> retryAfterSeconds;
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    struct WrongPlatform {
        std::optional<std::string> serverText;
        friend bool operator==(const WrongPlatform&, const WrongPlatform&) = default;
    };
    struct CodeReplaced {
        std::optional<std::string> serverText;
        friend bool operator==(const CodeReplaced&, const CodeReplaced&) = default;
    };
    struct AgreementNotSigned {
        std::optional<std::string> serverText;
        friend bool operator==(const AgreementNotSigned&, const AgreementNotSigned&) = default;
    };
    struct CodeClosed {
        CodeClosure closure = CodeClosure::participationClosed;
        friend bool operator==(const CodeClosed&, const CodeClosed&) = default;
    };
    struct SessionUnsupported {
        UnsupportedReason reason = UnsupportedReason::notForThisPlatform;
        friend bool operator==(const SessionUnsupported&, const SessionUnsupported&) = default;
    };
#define TOLVANE_PLATFORM_ERROR_EMPTY_CASE(Name)                     \
    struct Name {                                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    };
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(MalformedCode)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(CodeRejected)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(Offline)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(Unavailable)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(ConsentOutdated)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(ConsentIncomplete)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(ServerNotReady)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(SessionEnded)
    TOLVANE_PLATFORM_ERROR_EMPTY_CASE(Failed)
#undef TOLVANE_PLATFORM_ERROR_EMPTY_CASE

    using Case = std::variant<UpgradeRequired, RateLimited, WrongPlatform, CodeReplaced,
                              AgreementNotSigned, CodeClosed, SessionUnsupported, MalformedCode,
                              CodeRejected, Offline, Unavailable, ConsentOutdated,
                              ConsentIncomplete, ServerNotReady, SessionEnded, Failed>;

    explicit PlatformError(Case value) : value_(std::move(value)), text_(describe(value_)) {}
    // Any one case converts implicitly: `throw PlatformError::Offline{}`.
    template <typename T,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PlatformError> &&
                                          !std::is_same_v<std::decay_t<T>, Case> &&
                                          std::is_constructible_v<Case, T>>>
    PlatformError(T value)
        : PlatformError(Case(std::move(value))) {}  // NOLINT(google-explicit-constructor)

    static PlatformError upgradeRequired(std::optional<std::string> minimumVersion = std::nullopt) {
        return UpgradeRequired{std::move(minimumVersion)};
    }
    static PlatformError rateLimited(std::optional<std::int64_t> retryAfterSeconds = std::nullopt) {
        return RateLimited{retryAfterSeconds};
    }
    static PlatformError wrongPlatform(std::optional<std::string> serverText = std::nullopt) {
        return WrongPlatform{std::move(serverText)};
    }
    static PlatformError codeReplaced(std::optional<std::string> serverText = std::nullopt) {
        return CodeReplaced{std::move(serverText)};
    }
    static PlatformError agreementNotSigned(std::optional<std::string> serverText = std::nullopt) {
        return AgreementNotSigned{std::move(serverText)};
    }
    static PlatformError codeClosed(CodeClosure closure) { return CodeClosed{closure}; }
    static PlatformError sessionUnsupported(UnsupportedReason reason) {
        return SessionUnsupported{reason};
    }
    static PlatformError malformedCode() { return MalformedCode{}; }
    static PlatformError codeRejected() { return CodeRejected{}; }
    static PlatformError offline() { return Offline{}; }
    static PlatformError unavailable() { return Unavailable{}; }
    static PlatformError consentOutdated() { return ConsentOutdated{}; }
    static PlatformError consentIncomplete() { return ConsentIncomplete{}; }
    static PlatformError serverNotReady() { return ServerNotReady{}; }
    static PlatformError sessionEnded() { return SessionEnded{}; }
    static PlatformError failed() { return Failed{}; }

    // Folds any thrown error into one case: a PlatformError passes unchanged,
    // everything else goes through the core's error-code folding and, for an
    // APIError, its status, Retry-After and error body. Never throws.
    static PlatformError from(const std::exception_ptr& error);
    // The folding table itself, for a code already folded; `api` is the
    // error's APIError when it was one.
    static PlatformError fromCode(const std::string& code, const APIError* api);

    static constexpr std::size_t maximumServerTextLength = 400;
    // The server-supplied text cleaned as every shown server text is.
    static std::optional<std::string> serverText(const std::optional<std::string>& text);

    // Only a 426 "upgrade_required" refusal of a redeem; the version is kept
    // only when it is a stable version number.
    static std::optional<PlatformError> redeemRefusal(
        std::int64_t status, const std::string& code,
        const std::optional<std::string>& minimumVersion);

    // Whether the failure ends the session the flow holds.
    bool endsTheHeldSession() const;

    const Case& value() const { return value_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }

    // The case name, then "(" and the payload for the cases that carry one.
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const PlatformError& a, const PlatformError& b) {
        return a.value_ == b.value_;
    }

private:
    static std::string describe(const Case& value);

    Case value_;
    std::string text_;
};

std::ostream& operator<<(std::ostream& out, const PlatformError& error);

std::string_view rawValue(CodeClosure closure);
std::string_view rawValue(UnsupportedReason reason);

}  // namespace tolvane
