#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::hostkit {

using PublicKey = std::array<std::uint8_t, 32>;  // a raw Ed25519 public key

// An Ed25519 private key for signing bundles. Never stored in the tree: the
// build makes a throw-away one unless a release key path is given.
class SigningKey final {
public:
    static SigningKey generate();
    // A PKCS#8 PEM private key (as "openssl genpkey -algorithm ed25519"
    // writes it). Throws std::runtime_error when unreadable or not Ed25519.
    static SigningKey readPEM(const std::filesystem::path& path);
    // Writes the PEM with mode 0600; an existing file is refused.
    void writePEM(const std::filesystem::path& path) const;

    PublicKey publicKey() const;
    // The 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;

    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

private:
    struct Key;
    explicit SigningKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

// True when `signature` is the Ed25519 signature of `message` under `key`.
bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace tolvane::hostkit
