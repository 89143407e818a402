#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "TolvaneCore/Feedback/QuestionnaireOutboxRecord.hpp"

namespace tolvane {

// One questionnaire record file ("questionnaire.json"): compact JSON with
// sorted keys, mode 0600, replaced whole by rename. It changes only through
// replace(), a compare-and-swap under one lock shared by every instance in
// the process, so two writers can never both succeed against the same old
// content; reads take no lock and at worst make a later replace() lose.
class QuestionnaireRecordFile final {
public:
    // Deletes the record file; throws what the file system reports.
    using Remover = std::function<void(const std::filesystem::path&)>;
    static void removeFile(const std::filesystem::path& file);

    QuestionnaireRecordFile(std::filesystem::path file, Remover remover);

    const std::filesystem::path& path() const { return file_; }

    // The record in the file, or none when there is no file. An unreadable
    // or undecodable file throws (std::system_error, JSONParseError,
    // FeedbackDecodingError) and is left as it is.
    std::optional<QuestionnaireOutboxRecord> read() const;

    // read(), then none unless the record belongs to the participation.
    std::optional<QuestionnaireOutboxRecord> record(const std::string& participationId) const;

    // True when the file held `expected` (no file = no record) and now holds
    // `replacement` (no file when absent); false, with nothing written, when
    // it held something else.
    bool replace(const std::optional<QuestionnaireOutboxRecord>& expected,
                 const std::optional<QuestionnaireOutboxRecord>& replacement);

private:
    static std::mutex& fileLock();

    std::filesystem::path file_;
    Remover remover_;
};

}  // namespace tolvane
