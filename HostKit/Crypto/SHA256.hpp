#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

// Incremental SHA-256. A value: copying it copies the running state, so a copy can be fed on
// independently. `finalize` leaves the state alone and may be called any number of times.
class SHA256 final {
public:
    static constexpr std::size_t digestSize = 32;
    using Digest = std::array<std::uint8_t, digestSize>;

    SHA256();
    ~SHA256();
    SHA256(const SHA256& other);
    SHA256& operator=(const SHA256& other);
    SHA256(SHA256&& other) noexcept;
    SHA256& operator=(SHA256&& other) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // The digest of everything fed so far.
    Digest finalize() const;
    // The same digest as 64 lower-case hex digits.
    std::string finalizeHex() const;

    static Digest digest(std::span<const std::uint8_t> bytes);
    static Digest digest(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvane
