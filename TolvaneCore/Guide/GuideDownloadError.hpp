#pragma once

#include <cstdint>
#include <exception>

namespace tolvane {

// Why a guide download did not produce a verified file. Only `refused` (the storage answered
// 403, 404 or 410, or the address had already expired) says that a fresh address may help.
struct GuideDownloadError final : std::exception {
    enum class Kind { refused, notAllowed, redirect, sizeMismatch, hashMismatch, network, disk };

    explicit GuideDownloadError(Kind kind, std::int64_t status = 0)
        : kind(kind), status(kind == Kind::refused ? status : 0) {}
    static GuideDownloadError refused(std::int64_t status) {
        return GuideDownloadError(Kind::refused, status);
    }

    bool needsFreshAddress() const { return kind == Kind::refused; }
    const char* what() const noexcept override;

    friend bool operator==(const GuideDownloadError& a, const GuideDownloadError& b) {
        return a.kind == b.kind && a.status == b.status;
    }

    Kind kind;
    std::int64_t status;  // the HTTP status of `refused`; 0 otherwise
};

}  // namespace tolvane
