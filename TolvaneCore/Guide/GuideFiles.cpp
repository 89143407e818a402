/*
 * Names, creates, renames and deletes the guide videos in their folder. Work starts with
 * openDirectory, which returns a descriptor for a folder checked to be the user's own; the other
 * file operations go through that descriptor rather than the path. Before they change anything
 * they require a name of the form built by finalName or stagingName, and those that rename or
 * delete also require a regular file owned by the user. Unrelated files in the folder are
 * therefore left alone.
 */
#include "TolvaneCore/Guide/GuideFiles.hpp"

#include <system_error>
#include <vector>

#include "HostKit/Files/EntryStatus.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"

namespace tolvane {

namespace {

constexpr std::string_view finalSuffix = ".mp4";
constexpr std::string_view stagingSuffix = ".part";
constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first: with a 2-byte text and a 4-byte suffix the subtraction
    // would wrap around and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Any character with a numeric general category counts, not only the ASCII digits that
// stagingName writes: a name is ours when it has our form, whoever numbered it.
bool allNumeric(std::string_view text) {
    // File names can be arbitrary bytes, so the encoding is checked before they are split into
    // scalars. An empty number is refused, so a name with nothing between the last dot and the
    // suffix is not ours.
    if (text.empty() || !Unicode::isValidUTF8(text)) return false;
    for (const char32_t scalar : Unicode::scalars(text)) {
        const auto category = Unicode::generalCategory(scalar);
        if (category != Unicode::GeneralCategory::Nd && category != Unicode::GeneralCategory::Nl &&
            category != Unicode::GeneralCategory::No)
            return false;
    }
    return true;
}

// False for a missing entry too, so callers that need the file to exist require no extra test.
bool isOwnRegularFile(const std::optional<EntryStatus>& status) {
    return status && status->kind == EntryStatus::Kind::regular &&
           status->owner == EntryStatusReader::realUser();
}

bool isOwnFolder(const EntryStatus& status) {
    return status.kind == EntryStatus::Kind::directory &&
           status.owner == EntryStatusReader::realUser();
}

}  // namespace

std::optional<std::string> GuideFiles::finalName(std::string_view sha256) {
    if (!OnboardingGuide::isSha256(sha256)) return std::nullopt;
    return std::string(prefix) + std::string(sha256) + std::string(finalSuffix);
}

// Attempts count from 1. Attempt 3 ends in ".3.part" after the hash, so different attempts at one
// video never share a staging file.
std::optional<std::string> GuideFiles::stagingName(std::string_view sha256, std::int64_t attempt) {
    if (!OnboardingGuide::isSha256(sha256) || attempt < 1) return std::nullopt;
    return std::string(prefix) + std::string(sha256) + "." + std::to_string(attempt) +
           std::string(stagingSuffix);
}

// Must accept whatever finalName and stagingName produce; a change of form there has to be made
// here as well, or createExclusive and promote will refuse the new names.
bool GuideFiles::isOwnedName(std::string_view name) {
    // For a name shorter than the prefix, substr returns the whole name, which then differs from
    // the prefix; no length check is needed.
    if (name.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = name.substr(prefix.size());
    if (endsWith(rest, finalSuffix)) {
        return OnboardingGuide::isSha256(rest.substr(0, rest.size() - finalSuffix.size()));
    }
    if (!endsWith(rest, stagingSuffix)) return false;
    rest.remove_suffix(stagingSuffix.size());
    // The last dot separates hash and number. When it is the final character, substr(dot + 1) is
    // empty and allNumeric refuses it.
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    return OnboardingGuide::isSha256(rest.substr(0, dot)) && allNumeric(rest.substr(dot + 1));
}

// Looks at the path, creates the folder if missing, opens it, then compares what was opened with
// what was seen. Callers that only clean up also go through here, so they too create a missing
// folder.
FileDescriptor GuideFiles::openDirectory(const std::filesystem::path& directory) {
    std::optional<EntryStatus> before;
    try {
        before = EntryStatusReader::ofPath(directory);
        if (!before) {
            try {
                EntryStatusReader::makeDirectory(directory.parent_path(), folderMode);
            } catch (const std::system_error&) {
                // One level only, and an existing parent is the usual case.
            }
            try {
                EntryStatusReader::makeDirectory(directory, folderMode);
            } catch (const std::system_error& error) {
                // Someone else may create the folder between the look and this call. That is
                // accepted, because the entry is read again and must pass the same ownership
                // check.
                if (error.code() != std::errc::file_exists) throw;
            }
            before = EntryStatusReader::ofPath(directory);
            if (!before) throw Error(Failure::io);
        }
    } catch (const std::system_error&) {
        throw Error(Failure::io);
    }
    // Permission bits are not examined: the folder is ours and we created it 0700.
    if (!isOwnFolder(*before)) throw Error(Failure::unsafeDirectory);
    FileDescriptor fd;
    try {
        fd = EntryStatusReader::openDirectoryNoFollow(directory);
    } catch (const std::system_error&) {
        throw Error(Failure::unsafeDirectory);
    }
    // Asks the descriptor and not the path, so the answer describes the folder that later calls
    // will really use.
    const auto opened = EntryStatusReader::ofDescriptor(fd.get());
    // A folder swapped between the two reads is refused.
    if (!opened || !opened->sameObject(*before) || !isOwnFolder(*opened)) {
        throw Error(Failure::unsafeDirectory);
    }
    return fd;
}

FileDescriptor GuideFiles::createExclusive(int directoryFD, const std::string& name) {
    // A file under any other name could later be neither promoted nor removed by this code.
    if (!isOwnedName(name)) throw Error(Failure::io);
    try {
        return PosixFiles::createFileAt(directoryFD, name, fileMode);
    } catch (const std::system_error&) {
        throw Error(Failure::io);
    }
}

bool GuideFiles::unlinkOwned(int directoryFD, const std::string& name) {
    if (!isOwnedName(name)) return false;
    // The name alone is not enough: a folder or another user's file may carry it.
    if (!isOwnRegularFile(EntryStatusReader::at(directoryFD, name))) return false;
    return EntryStatusReader::unlinkAt(directoryFD, name);
}

void GuideFiles::promote(int directoryFD, const std::string& from, const std::string& to) {
    if (!isOwnedName(from) || !isOwnedName(to)) throw Error(Failure::io);
    if (!isOwnRegularFile(EntryStatusReader::at(directoryFD, from))) throw Error(Failure::io);
    // An absent destination is the normal first download. An existing one may be replaced only if
    // it is our own regular file.
    const auto destination = EntryStatusReader::at(directoryFD, to);
    if (destination && !isOwnRegularFile(destination)) throw Error(Failure::io);
    try {
        PosixFiles::renameAt(directoryFD, from, directoryFD, to);
    } catch (const std::system_error&) {
        throw Error(Failure::io);
    }
}

// Clears both final and staging files, whatever their hash, and not just those of the current
// guide.
void GuideFiles::removeAll(const std::filesystem::path& directory) noexcept {
    try {
        const FileDescriptor fd = openDirectory(directory);
        // Names are gathered first, so that nothing is unlinked while the folder is being listed.
        std::vector<std::string> owned;
        for (auto& name : EntryStatusReader::names(fd.get())) {
            if (isOwnedName(name)) owned.push_back(std::move(name));
        }
        for (const auto& name : owned) {
            if (isOwnRegularFile(EntryStatusReader::at(fd.get(), name))) {
                (void)EntryStatusReader::unlinkAt(fd.get(), name);
            }
        }
    } catch (...) {
        // Clean-up: a folder that cannot be opened safely or listed is left alone.
    }
}

}  // namespace tolvane
