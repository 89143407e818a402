#pragma once

#include <filesystem>
#include <string>

namespace tolvane::test {

// A fresh folder for one test's file work, removed with everything in it when
// the sandbox goes out of scope.
class Sandbox final {
public:
    // Below $TMPDIR (else /tmp).
    Sandbox();
    // For unix sockets, made here or by a program the test starts: a socket's address holds
    // 107 bytes of path, which a folder below a long TMPDIR soon uses up. This one is directly
    // below /tmp whatever TMPDIR says ("/tmp/tolvane-sock-XXXXXX", 24 bytes).
    struct ForSockets {};
    explicit Sandbox(ForSockets);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

    // Writes `bytes` to `name` below the sandbox (folders created as needed).
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    // Reads a whole file; throws std::runtime_error when it cannot.
    static std::string read(const std::filesystem::path& file);

private:
    explicit Sandbox(const std::string& pattern);

    std::filesystem::path root_;
};

}  // namespace tolvane::test
