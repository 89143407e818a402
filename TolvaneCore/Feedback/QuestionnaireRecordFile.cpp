/*
 * Reads a record file and swaps its content when it still matches what the caller last saw. A
 * caller reads first, then hands that copy to replace() as the expected content; a false result
 * means the file has changed and the caller's copy is stale.
 */
#include "TolvaneCore/Feedback/QuestionnaireRecordFile.hpp"

#include <cerrno>
#include <system_error>

#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

// A file that is already gone counts as an error here, reported as ENOENT. Both failures carry the
// path in their message.
void QuestionnaireRecordFile::removeFile(const std::filesystem::path& file) {
    bool removed = false;
    try {
        removed = PosixFiles::removeFile(file);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "unlink " + file.string());
    }
    if (!removed)
        throw std::system_error(ENOENT, std::generic_category(), "unlink " + file.string());
}

// An empty remover is replaced by removeFile, since calling an empty std::function would throw.
QuestionnaireRecordFile::QuestionnaireRecordFile(std::filesystem::path file, Remover remover)
    : file_(std::move(file)), remover_(remover ? std::move(remover) : Remover(&removeFile)) {}

// The mutex is not recursive, and replace() holds it while the remover runs, so a remover must not
// call replace() on any instance.
std::mutex& QuestionnaireRecordFile::fileLock() {
    static std::mutex lock;
    return lock;
}

std::optional<QuestionnaireOutboxRecord> QuestionnaireRecordFile::read() const {
    auto bytes = FileIO::readIfPresent(file_);
    if (!bytes) return std::nullopt;
    return QuestionnaireOutboxRecord::fromStoredJSON(JSONValue::parse(*bytes));
}

std::optional<QuestionnaireOutboxRecord> QuestionnaireRecordFile::record(
    const std::string& participationId) const {
    // Decoding comes before the id is compared, so a damaged file throws whichever participation
    // is asked for.
    auto stored = read();
    if (!stored || stored->participationId != participationId) return std::nullopt;
    return stored;
}

bool QuestionnaireRecordFile::replace(const std::optional<QuestionnaireOutboxRecord>& expected,
                                      const std::optional<QuestionnaireOutboxRecord>& replacement) {
    std::lock_guard guard(fileLock());
    if (read() != expected) return false;
    // Equal contents need no write. This also covers none replaced by none, which would otherwise
    // send the remover after a file that does not exist.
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
