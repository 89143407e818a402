/*
 * Makes, loads, stores and uses Ed25519 keys through OpenSSL's EVP interface. generate and readPEM
 * wrap a Key in a SigningKey only once it holds a usable EVP_PKEY, so writePEM, publicKey and sign
 * use it without a null check. Those methods throw when OpenSSL or the file system fails;
 * verifyEd25519 needs only the raw public key and answers false instead.
 */
#include "HostKit/Security/SigningKey.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tolvane::hostkit {

// Sole owner of the OpenSSL handle. EVP_PKEY_free accepts null, so a Key whose generation or
// reading failed can be destroyed like any other.
struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defaulted here and not in the header, because unique_ptr can delete a Key only where its
// definition is known.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::generate() {
    auto key = std::make_unique<Key>();
    key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key->pkey == nullptr) throw std::runtime_error("cannot make an Ed25519 key");
    return SigningKey(std::move(key));
}

SigningKey SigningKey::readPEM(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot read the signing key " + path.string());
    auto key = std::make_unique<Key>();
    key->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // The PEM reader accepts other key types too, so an RSA key, for example, parses well and is
    // refused only by this check.
    if (key->pkey == nullptr || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
        throw std::runtime_error("the signing key is not an Ed25519 private key");
    }
    return SigningKey(std::move(key));
}

void SigningKey::writePEM(const std::filesystem::path& path) const {
    // The mode is set as the file is created, so the key is at no moment readable by others.
    // O_EXCL makes an existing name fail, a symbolic link included.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), "fdopen");
    }
    const bool written =
        PEM_write_PrivateKey(file, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closing flushes the buffer, so a full disk may show only here. It runs even after a failed
    // write, so that the descriptor is released before the throw.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write the signing key");
}

PublicKey SigningKey::publicKey() const {
    PublicKey raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &size) != 1 || size != raw.size()) {
        throw std::runtime_error("cannot read the public key");
    }
    return raw;
}

std::string SigningKey::sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) throw std::runtime_error("out of memory");
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // Ed25519 does its own hashing: the digest stays null and the message goes in whole, in one
    // call.
    const bool ok =
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || size != 64) throw std::runtime_error("signing failed");
    return signature;
}

bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    // Both free functions accept null, so this one path also serves a context that could not be
    // allocated.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace tolvane::hostkit
