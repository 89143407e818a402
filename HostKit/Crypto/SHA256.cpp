#include "HostKit/Crypto/SHA256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "HostKit/Crypto/Hex.hpp"

namespace tolvane {

namespace {

// Fetching an algorithm walks the provider tables and takes locks; do it once per process and
// share the handle (EVP_MD objects are immutable and thread-safe once fetched). Never freed: it
// lives as long as the process.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
        return fetched;
    }();
    return md;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

}  // namespace

struct SHA256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr) fail("EVP_MD_CTX_new failed");
        if (EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            fail("EVP_DigestInit_ex2 failed");
        }
    }
    explicit State(const State& other) : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr) fail("EVP_MD_CTX_new failed");
        if (EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) {
            EVP_MD_CTX_free(ctx);
            fail("EVP_MD_CTX_copy_ex failed");
        }
    }
    ~State() { EVP_MD_CTX_free(ctx); }
    State& operator=(const State&) = delete;
};

SHA256::SHA256() : state_(std::make_unique<State>()) {}
SHA256::~SHA256() = default;
SHA256::SHA256(const SHA256& other) : state_(std::make_unique<State>(*other.state_)) {}
SHA256& SHA256::operator=(const SHA256& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
// A moved-from hasher gets a fresh state so it stays usable.
SHA256::SHA256(SHA256&& other) noexcept : state_(std::move(other.state_)) {}
SHA256& SHA256::operator=(SHA256&& other) noexcept {
    state_.swap(other.state_);
    return *this;
}

void SHA256::update(const void* data, std::size_t size) {
    if (!state_) state_ = std::make_unique<State>();
    if (size == 0) return;
    if (EVP_DigestUpdate(state_->ctx, data, size) != 1) fail("EVP_DigestUpdate failed");
}

SHA256::Digest SHA256::finalize() const {
    // Finish a copy so the running state can take more input afterwards.
    State copy = state_ ? State(*state_) : State();
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.ctx, out.data(), &length) != 1 || length != digestSize) {
        fail("EVP_DigestFinal_ex failed");
    }
    return out;
}

std::string SHA256::finalizeHex() const { return Hex::lower(finalize()); }

SHA256::Digest SHA256::digest(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256Algorithm(), nullptr) !=
            1 ||
        length != digestSize) {
        fail("EVP_Digest failed");
    }
    return out;
}

SHA256::Digest SHA256::digest(std::string_view bytes) {
    return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tolvane
