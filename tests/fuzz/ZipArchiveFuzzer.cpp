// libFuzzer target for the ZIP reader and extractor: any byte string is an
// archive. Both passes run on it, and whatever passes them is unpacked into a
// scratch folder that is emptied after every input. A crash, a leak, a hang
// or a sanitizer report is a fault; a GameError is the expected answer.
//
//   scripts/fuzz.sh [seconds]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-zip-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return std::filesystem::path(tmpl);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<std::size_t>(wrote);
    }
    const int into = ::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    try {
        tolvane::ZipPlan plan = tolvane::ZipArchive::readCentralDirectory(fd, {});
        tolvane::ZipArchive::readLocalHeaders(fd, plan);
        tolvane::SafeZipExtractor::extract(fd, plan, {}, into, [] { return false; });
    } catch (const tolvane::GameError&) {
    }
    ::close(into);
    ::close(fd);
    for (const auto& child : std::filesystem::directory_iterator(scratch()))
        std::filesystem::remove_all(child);
    return 0;
}
