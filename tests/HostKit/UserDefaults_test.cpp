/*
 * Checks that UserDefaults keeps each value as a file named after its key, in a folder and file
 * that only the owner can access, and that unsuitable keys and links are turned away.
 */
#include "HostKit/Paths/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UserDefaults, StoresOwnerOnlyAndRemoves) {
    test::Sandbox sandbox;
    // The folder does not exist yet; the first set has to create it along with its parent.
    const UserDefaults defaults(sandbox / "config" / "com.example.app");
    EXPECT_EQ(defaults.data("key"), std::nullopt);
    EXPECT_NO_THROW(defaults.remove("key")) << "nothing stored yet, not even the folder";

    defaults.set("key", R"({"a":1})");
    // A second set replaces the first value.
    defaults.set("key", R"({"a":2})");
    EXPECT_EQ(defaults.data("key"), R"({"a":2})");
    EXPECT_EQ(modeOf(defaults.folder()), 0700u);
    EXPECT_EQ(modeOf(defaults.folder() / "key"), 0600u);

    defaults.remove("key");
    EXPECT_EQ(defaults.data("key"), std::nullopt);

    for (const char* bad : {"", ".", "..", "a/b", ".hidden"}) {
        // Writing under a bad key throws, while reading one just finds nothing.
        EXPECT_THROW(defaults.set(bad, "x"), std::invalid_argument) << bad;
        EXPECT_EQ(defaults.data(bad), std::nullopt) << bad;
    }
    // A link planted at the key is never read through.
    std::filesystem::create_symlink(sandbox.write("elsewhere", "secret"),
                                    defaults.folder() / "link");
    EXPECT_EQ(defaults.data("link"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
