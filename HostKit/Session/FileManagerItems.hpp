#pragma once

#include <filesystem>
#include <string>

namespace tolvane::hostkit {

// The desktop's file manager as the session bus offers it ("org.freedesktop.FileManager1").
struct FileManagerItems final {
    // Asks the file manager to open the folder that holds `file` with the file selected
    // (ShowItems with the file's URI). True once the file manager answered; false when none is
    // on the session bus, it refused, or it did not answer within 5 s. Blocks the caller.
    static bool show(const std::filesystem::path& file);

    // The "file://" URI of an absolute path: every byte but the unreserved characters of
    // RFC 3986 and "/" written as %XX.
    static std::string fileURI(const std::filesystem::path& file);
};

}  // namespace tolvane::hostkit
