#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// A private game build as the platform describes it. Only carries what was
// sent; completeness and plausibility are judged where the build is fetched.
struct PrivateGameInstall {
    std::optional<URL> downloadURL;  // presigned: never printed
    std::optional<std::int64_t> downloadExpiresAtUnixMs;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> bytes;
    std::optional<std::int64_t> unpackedBytes;
    std::optional<std::string> executable;
    std::optional<std::string> bundleId;

    friend bool operator==(const PrivateGameInstall&, const PrivateGameInstall&) = default;

    // "PrivateGameInstall(bundleId: <id or nil>, bytes: <n or nil>)": the
    // download address, expiry, checksum and executable stay out of every
    // printed form, since a presigned address is a credential.
    std::string description() const;
    std::string debugDescription() const { return description(); }
};
std::ostream& operator<<(std::ostream& out, const PrivateGameInstall& value);

struct PlayInternalTestInstall {
    std::optional<URL> optInURL;
    std::optional<URL> storeURL;
    std::optional<std::string> playAccountHint;
    std::vector<std::string> steps;

    friend bool operator==(const PlayInternalTestInstall&,
                           const PlayInternalTestInstall&) = default;
};

// How the mobile recorder presents the install step.
struct InstallInfo {
    struct PlayInternalTest {
        std::optional<URL> optInURL;
        std::optional<URL> storeURL;
        std::optional<std::string> playAccountHint;
        std::vector<std::string> steps;
        friend bool operator==(const PlayInternalTest&, const PlayInternalTest&) = default;
    };
    struct TestFlight {
        std::optional<URL> joinURL;
        std::optional<URL> appStoreURL;
        std::vector<std::string> steps;
        friend bool operator==(const TestFlight&, const TestFlight&) = default;
    };
    struct AppStore {
        std::optional<URL> appStoreURL;
        std::vector<std::string> steps;
        friend bool operator==(const AppStore&, const AppStore&) = default;
    };
    struct Unknown {
        std::string kind;
        std::vector<std::string> steps;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<PlayInternalTest, TestFlight, AppStore, Unknown> value = Unknown{};

    const std::vector<std::string>& steps() const;
    bool isAndroidOnly() const { return std::holds_alternative<PlayInternalTest>(value); }

    friend bool operator==(const InstallInfo&, const InstallInfo&) = default;
};

// The enrollment view's "install" object, kept whole and read lazily by the
// reader that its kind selects.
struct InstallPayload {
    std::string kind;
    JSONValue rawPayload;
    UrlPolicy policy;

    friend bool operator==(const InstallPayload&, const InstallPayload&) = default;

    // A payload for an object member; nothing for any other value.
    static std::optional<InstallPayload> from(const std::optional<JSONValue>& rawPayload,
                                              const UrlPolicy& policy);

    // Non-blank strings of "steps", untrimmed, in order.
    std::vector<std::string> steps() const;
    std::optional<PrivateGameInstall> macosPrivate() const;
    std::optional<PrivateGameInstall> windowsPrivate() const;
    std::optional<PlayInternalTestInstall> playInternalTest() const;
    InstallInfo iOSPresentation() const;

    // "InstallPayload(kind: <kind>)": the raw payload holds presigned
    // addresses and is never printed.
    std::string description() const;
    std::string debugDescription() const { return description(); }

private:
    PrivateGameInstall privateGame() const;
};
std::ostream& operator<<(std::ostream& out, const InstallPayload& value);

}  // namespace tolvane
