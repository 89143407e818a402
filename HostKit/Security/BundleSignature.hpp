#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "HostKit/Security/SigningKey.hpp"

namespace tolvane::hostkit {

// What a bundle's signature must match to be accepted: the bundle
// identifier and the signer's public key.
struct DesignatedRequirement {
    std::string bundleIdentifier;
    PublicKey publicKey{};
    friend bool operator==(const DesignatedRequirement&, const DesignatedRequirement&) = default;
};

struct BundleSignatureError final : std::exception {
    enum class Code {
        notSigned,            // no Contents/_CodeSignature folder
        malformed,            // signature folder, manifest or Info.plist unreadable or odd
        badSignature,         // the signature does not verify over the manifest
        certificateMismatch,  // the certificate is unreadable or names another key
        missingEntry,         // the manifest lists an entry the disk lacks
        extraEntry,           // the disk holds an entry the manifest lacks
        changedEntry,         // an entry's type, mode, size, content or link target differs
        linkOutside,          // a symbolic link leads out of the bundle, or in a loop
        specialMode,          // an entry carries a set-user-ID, set-group-ID or sticky bit
        keyMismatch,          // signed by another key than required
        identifierMismatch,   // another bundle identifier than required
    };
    BundleSignatureError(Code code, std::string detail);
    const char* what() const noexcept override { return message_.c_str(); }

    Code code;
    std::string detail;

private:
    std::string message_;
};

// The bundle signature of this system. Contents/_CodeSignature/ holds
// "manifest" (one line per entry under Contents/ other than the signature
// folder itself: type, mode (whether it is executable), size, SHA-256 and
// link target, sorted by path,
// after a header that names the signer's Ed25519 public key), "signature"
// (the 64-byte Ed25519 signature of the manifest bytes) and optionally
// "certificate.pem" (the signer's X.509 certificate). Links are never
// followed on disk; each one is resolved step by step over the bundle's own
// entries (through the bundle's other links), and one that leads out of the
// bundle, is absolute or loops is refused when signing and when checking, as
// is an entry with a set-user-ID, set-group-ID or sticky bit.
struct BundleSignature final {
    BundleSignature() = delete;

    static constexpr std::string_view folderName = "_CodeSignature";
    // More entries than a ZIP archive may carry is not a bundle of ours.
    static constexpr std::size_t maximumEntries = 150'000;

    // Replaces any earlier signature. `certificatePEM` must certify `key`.
    // Throws BundleSignatureError (linkOutside, specialMode,
    // certificateMismatch, malformed) or std::system_error.
    static void sign(const std::filesystem::path& bundle, const SigningKey& key,
                     const std::optional<std::string>& certificatePEM = std::nullopt);

    // Checks that the signature verifies and that the manifest lists exactly
    // what is on disk; answers the bundle's own requirement. Throws
    // BundleSignatureError.
    static DesignatedRequirement verify(const std::filesystem::path& bundle);
    // The same, and the bundle must meet `requirement`.
    static void verify(const std::filesystem::path& bundle,
                       const DesignatedRequirement& requirement);
    // Both through an open descriptor of the bundle folder, so that what is
    // checked is the very folder the caller holds, whatever its name leads
    // to meanwhile.
    static DesignatedRequirement verifyAt(int bundleFd);
    static void verifyAt(int bundleFd, const DesignatedRequirement& requirement);

    // "unsigned" without a signature folder, "adhoc" for a valid signature
    // without a certificate; with one, "developer" when the leaf's common name
    // begins with "Apple", "Developer ID" or "Mac Developer", else
    // "stable-local"; "unknown" when the signature cannot be read. The files
    // are not hashed here.
    static std::string signingKind(const std::filesystem::path& bundle);

    // The manifest the bundle's entries on disk make with `key`.
    static std::string manifestOf(const std::filesystem::path& bundle, const PublicKey& key);
};

}  // namespace tolvane::hostkit
