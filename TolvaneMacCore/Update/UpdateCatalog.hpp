#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TolvaneMacCore/Update/UpdateSource.hpp"

namespace tolvane {

// One published release of the recorder as the catalog names it.
struct RecorderRelease {
    static constexpr std::int64_t maximumBytes = 5'368'709'120;  // 5 GiB

    std::string version;
    std::string url;
    std::int64_t bytes = 0;
    std::string sha256;

    // A stable version, 1 ... 5 GiB, 64 lower-case hex digits and an archive
    // URL the source allows, tested in that order.
    bool isValid(const UpdateSource& source) const;

    // True for exactly 64 characters of 0-9 and a-f.
    static bool isSHA256Hex(std::string_view text);

    friend bool operator==(const RecorderRelease&, const RecorderRelease&) = default;
};

// The update path's error: the application must first be moved where it can
// replace itself, or anything else failed.
struct UpdateInstallError final : std::exception {
    enum class Code { moveToApplications, failed };

    explicit UpdateInstallError(Code code) : code(code) {}
    const char* what() const noexcept override {
        return code == Code::moveToApplications ? "the application must be moved first"
                                                : "the update failed";
    }
    friend bool operator==(const UpdateInstallError& a, const UpdateInstallError& b) {
        return a.code == b.code;
    }

    Code code;
};

struct UpdateCatalogResponse {
    int status = 0;
    std::string body;

    friend bool operator==(const UpdateCatalogResponse&, const UpdateCatalogResponse&) = default;
};

// Fetches the catalog of a source. Blocks; throws UpdateInstallError::failed
// for its own refusals, CancellationError when `stop` is asked, and the
// transfer layer's errors.
class UpdateCatalogTransport {
public:
    virtual ~UpdateCatalogTransport() = default;
    virtual UpdateCatalogResponse fetchCatalog(const UpdateSource& source,
                                               std::stop_token stop = {}) const = 0;
};

// Installs a release. Blocks; `onRestart` is called once, after the new
// bundle is in place and before the new instance starts.
class UpdateInstalling {
public:
    virtual ~UpdateInstalling() = default;
    virtual void install(const RecorderRelease& release, const UpdateSource& source,
                         const std::function<void()>& onRestart, std::stop_token stop = {}) = 0;
};

// Turns one catalog fetch into a valid release or nothing; reports no error.
class UpdateCatalog final {
public:
    static constexpr std::size_t maximumBodyBytes = 32'768;

    UpdateCatalog(std::shared_ptr<const UpdateCatalogTransport> transport, UpdateSource source)
        : transport_(std::move(transport)), source_(std::move(source)) {}

    std::optional<RecorderRelease> publishedRelease(std::stop_token stop = {}) const;

    // The catalog document: an object with "version", "url" (an absolute
    // URL), "bytes" (an integer) and "sha256"; other keys are ignored.
    static std::optional<RecorderRelease> decode(std::string_view body);

    const UpdateSource& source() const { return source_; }

private:
    std::shared_ptr<const UpdateCatalogTransport> transport_;
    UpdateSource source_;
};

}  // namespace tolvane
