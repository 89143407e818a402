/*
 * Makes a uniquely named folder with mkdtemp, reads and writes whole files for tests, and deletes
 * the tree at the end. Both public constructors only choose a name pattern and delegate to the
 * private one, which creates the folder.
 */
#include "tests/support/Sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tolvane::test {

namespace {

// A TMPDIR that is set but empty counts as unset.
std::string tempFolder() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

}  // namespace

Sandbox::Sandbox() : Sandbox(tempFolder() + "/tolvane-test-XXXXXX") {}

Sandbox::Sandbox(ForSockets) : Sandbox(std::string("/tmp/tolvane-sock-XXXXXX")) {}

Sandbox::Sandbox(const std::string& pattern) {
    // mkdtemp overwrites the X's in place, so it needs a writable copy, which then holds the real
    // name.
    std::string tmpl = pattern;
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = tmpl;
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the increment descends into the folder, which needs these rights. Links are
        // skipped because permissions() follows them and would change a target outside the
        // sandbox.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path Sandbox::write(const std::string& name, const std::string& bytes) const {
    auto file = root_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string Sandbox::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tolvane::test
