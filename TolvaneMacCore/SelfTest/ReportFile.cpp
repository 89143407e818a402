/*
 * Encodes a JSON report as text and replaces the report file with it in one atomic write.
 */
#include "TolvaneMacCore/SelfTest/ReportFile.hpp"

#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

std::string ReportFile::text(const JSONValue& report) { return report.encoded(true) + "\n"; }

void ReportFile::write(const JSONValue& report, const std::filesystem::path& reportPath) {
    FileIO::writeAtomically(text(report), reportPath, 0600);
}

}  // namespace tolvane
