#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace tolvane {

// The file-system failures that the local stores report by kind rather than
// by errno. The numbers are the codes these failures have always carried in
// stored diagnostics, so they stay fixed.
enum class FileErrorCode : std::int64_t {
    fileReadNoPermission = 257,
    fileReadInvalidFileName = 258,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    fileWriteFileExists = 516,
};

// Thrown by value; carries no further information on purpose (no path, no
// errno), so nothing about the user's folders leaks into a report.
struct FileError final : std::exception {
    explicit FileError(FileErrorCode code) : code(code) {}

    const char* what() const noexcept override {
        switch (code) {
            case FileErrorCode::fileReadNoPermission:
                return "fileReadNoPermission";
            case FileErrorCode::fileReadInvalidFileName:
                return "fileReadInvalidFileName";
            case FileErrorCode::fileWriteUnknown:
                return "fileWriteUnknown";
            case FileErrorCode::fileWriteNoPermission:
                return "fileWriteNoPermission";
            case FileErrorCode::fileWriteFileExists:
                return "fileWriteFileExists";
        }
        return "fileError";
    }

    friend bool operator==(const FileError& a, const FileError& b) { return a.code == b.code; }

    FileErrorCode code;
};

}  // namespace tolvane
