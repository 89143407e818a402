/*
 * Keeps at most one outbox record in a JSON file and changes it by compare and swap. Reading loads
 * and decodes the whole file; a missing file means no record, and other open or read errors throw.
 * replace() holds one lock across its read, comparison and write or removal, so its callers within
 * the process cannot overwrite each other's changes.
 */
#include "TolvaneCore/QuestionnaireRecordFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "TolvaneCore/FileIO.hpp"

namespace tolvane {
namespace {

// The whole file, or none when it does not exist.
std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close can change errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "read " + file.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

void QuestionnaireRecordFile::removeFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "unlink " + file.string());
    }
}

// An empty remover selects removeFile. A supplied one runs while replace() holds the lock, so it
// must not call replace() itself.
QuestionnaireRecordFile::QuestionnaireRecordFile(std::filesystem::path file, Remover remover)
    : file_(std::move(file)), remover_(remover ? std::move(remover) : Remover(&removeFile)) {}

// One lock serves all instances, so two objects on the same path exclude each other too.
std::mutex& QuestionnaireRecordFile::fileLock() {
    static std::mutex lock;
    return lock;
}

std::optional<QuestionnaireOutboxRecord> QuestionnaireRecordFile::read() const {
    auto bytes = readWholeFile(file_);
    if (!bytes) return std::nullopt;
    return QuestionnaireOutboxRecord::fromStoredJSON(JSONValue::parse(*bytes));
}

std::optional<QuestionnaireOutboxRecord> QuestionnaireRecordFile::record(
    const std::string& participationId) const {
    auto stored = read();
    if (!stored || stored->participationId != participationId) return std::nullopt;
    return stored;
}

bool QuestionnaireRecordFile::replace(const std::optional<QuestionnaireOutboxRecord>& expected,
                                      const std::optional<QuestionnaireOutboxRecord>& replacement) {
    std::lock_guard guard(fileLock());
    // Passing nullopt as expected means "only if no file exists yet".
    if (read() != expected) return false;
    if (replacement == expected) return true;
    if (!replacement) {
        remover_(file_);
        return true;
    }
    FileIO::ensureDirectory(file_.parent_path());
    FileIO::writeAtomically(replacement->storedJSON().encoded(), file_, 0600);
    return true;
}

}  // namespace tolvane
