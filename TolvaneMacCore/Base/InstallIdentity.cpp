/*
 * Keeps one identifier per install in a small text file. A load reads the whole file, trims it and
 * checks its shape; content that fails any of these steps is replaced by a new random identifier.
 */
#include "TolvaneMacCore/Base/InstallIdentity.hpp"

#include <fstream>
#include <iterator>
#include <optional>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

bool InstallIdentity::isValid(std::string_view text) {
    // 8+4+4+4+12 digits and 4 dashes make 36; version and variant digits are not checked.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!Hex::isLowerDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string InstallIdentity::loadOrCreate(const std::filesystem::path& file) {
    if (const auto bytes = readFile(file); bytes && Unicode::isValidUTF8(*bytes)) {
        const std::string stored = Unicode::trimmingWhiteSpace(*bytes);
        if (isValid(stored)) return stored;
    }
    const std::string identifier = UUID::random().string();
    FileIO::ensureDirectory(file.parent_path());
    // The newline makes 37 characters, which isValid accepts only because loading trims first. A
    // failed write throws, so no unsaved identifier is returned.
    FileIO::writeAtomically(identifier + "\n", file, 0600);
    return identifier;
}

}  // namespace tolvane
