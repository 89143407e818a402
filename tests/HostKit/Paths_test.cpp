/*
 * Checks how StandardPaths turns an XDGEnvironment into folders, and how SystemVersion finds a
 * major version. Most path tests fill the environment by hand, so that their results do not depend
 * on the variables of the machine. The temporary-root tests work on real folders inside a Sandbox,
 * because the choice rests on owner, mode and file type. The version test feeds os-release texts
 * through a file and falls back to the running kernel's major number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "HostKit/Paths/StandardPaths.hpp"
#include "HostKit/Paths/SystemVersion.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The uid is the real effective one: folders the tests create belong to it, so ownership checks on
// them pass unless a test changes the uid.
XDGEnvironment environment() {
    XDGEnvironment env;
    env.home = "/home/pat";
    env.uid = ::geteuid();
    return env;
}

TEST(StandardPaths, XDGVariablesWinWhenAbsolute) {
    auto env = environment();
    EXPECT_EQ(StandardPaths::applicationSupport(env), fs::path("/home/pat/.local/share"));
    EXPECT_EQ(StandardPaths::configHome(env), fs::path("/home/pat/.config"));
    EXPECT_EQ(StandardPaths::userDefaultsFolder("com.tolvane.varirode.macos", env),
              fs::path("/home/pat/.config/com.tolvane.varirode.macos"));

    env.dataHome = "/data/xdg";
    env.configHome = "/conf/xdg";
    EXPECT_EQ(StandardPaths::applicationSupport(env), fs::path("/data/xdg"));
    EXPECT_EQ(StandardPaths::configHome(env), fs::path("/conf/xdg"));

    env.dataHome = "relative/data";  // ignored, as the base-directory rules say
    // An empty variable counts as unset, so the default under home applies again.
    env.configHome = "";
    EXPECT_EQ(StandardPaths::applicationSupport(env), fs::path("/home/pat/.local/share"));
    EXPECT_EQ(StandardPaths::configHome(env), fs::path("/home/pat/.config"));

    // configHome is still empty here, so without a home there is nothing left to build the path
    // from, and the call throws.
    env.home.reset();
    EXPECT_THROW(StandardPaths::configHome(env), std::system_error);
    env.home = "/home/pat";
    // The name must be one plain path component: these would give the config folder itself, its
    // parent or a nested path.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_THROW(StandardPaths::userDefaultsFolder(bad, env), std::system_error) << bad;
    }
}

TEST(StandardPaths, RealEnvironmentGivesAbsoluteFolders) {
    const auto env = XDGEnvironment::current();
    EXPECT_EQ(env.uid, ::geteuid());
    ASSERT_TRUE(env.home);
    EXPECT_TRUE(StandardPaths::applicationSupport().is_absolute());
}

// Uses lstat, so a link would report its own mode, not its target's. The mask keeps the permission
// bits with setuid, setgid and sticky, and drops the file type.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(StandardPaths, TemporaryRootPrefersAPrivateRuntimeFolder) {
    test::Sandbox box;
    auto env = environment();
    const auto runtime = box / "run";
    fs::create_directory(runtime);
    // Set explicitly, because the mode of a newly created folder depends on the umask.
    fs::permissions(runtime, fs::perms(0700));
    env.runtimeDir = runtime.string();
    EXPECT_EQ(StandardPaths::temporaryRoot(env, box / "tmp"), runtime);

    // Readable by others, or not ours: not private, so the shared fallback is used.
    fs::permissions(runtime, fs::perms(0755));
    fs::create_directory(box / "tmp");
    const auto fallback = box / "tmp" / ("tolvane-" + std::to_string(env.uid));
    EXPECT_EQ(StandardPaths::temporaryRoot(env, box / "tmp"), fallback);
    // The fallback did not exist before the call above, which created it with this mode.
    EXPECT_EQ(modeOf(fallback), 0700u);
    env.runtimeDir = "relative/run";
    EXPECT_EQ(StandardPaths::temporaryRoot(env, box / "tmp"), fallback);
}

TEST(StandardPaths, SharedFallbackIsVerifiedByOwner) {
    test::Sandbox box;
    auto env = environment();
    const auto name = "tolvane-" + std::to_string(env.uid);

    // Ours but loose: tightened to 0700 and used.
    fs::create_directory(box / name);
    fs::permissions(box / name, fs::perms(0777));
    EXPECT_EQ(StandardPaths::temporaryRoot(env, box.path()), box / name);
    EXPECT_EQ(modeOf(box / name), 0700u);

    // Someone else's folder at our name is never used.
    auto stranger = env;
    // The folder made next still belongs to this process, so claiming a different uid makes it
    // look foreign without needing a second account.
    stranger.uid = env.uid + 4242;
    fs::create_directory(box / ("tolvane-" + std::to_string(stranger.uid)));
    try {
        StandardPaths::temporaryRoot(stranger, box.path());
        FAIL() << "used another user's folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EACCES, std::generic_category()));
    }

    // A link planted at the name is refused, not followed.
    test::Sandbox other;
    fs::create_directory(other / "elsewhere");
    // The real folder has to go first, since the link takes the same name. The link's target is a
    // folder of our own, so only being a link can cause the refusal.
    fs::remove(box / name);
    fs::create_directory_symlink(other / "elsewhere", box / name);
    EXPECT_THROW(StandardPaths::temporaryRoot(env, box.path()), std::system_error);
    // A regular file at the name is refused as well.
    box.write("plain/tolvane-" + std::to_string(env.uid), "file");
    EXPECT_THROW(StandardPaths::temporaryRoot(env, box / "plain"), std::system_error);
}

TEST(SystemVersion, MajorVersionFromOsReleaseElseKernel) {
    const auto kernel = SystemVersion::kernelRelease();
    ASSERT_TRUE(kernel.has_value());
    // stoll stops at the first character that is not a digit, so a release such as 6.1.0 gives 6.
    const std::int64_t kernelMajor = std::stoll(*kernel);

    const test::Sandbox box;
    struct Case {
        const char* osRelease;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", 12},
        {"VERSION_ID=22.04\n", 22},
        {"ID=arch\n", kernelMajor},                 // a rolling release names no version
        {"VERSION_ID=\"\"\nID=x\n", kernelMajor},   // present but not a number
        {"VERSION_ID=1234567890123\n", 123456789},  // at most nine digits
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file. For 22.04 the digits end at the dot, which gives 22.
        const auto file = box.write("os-release", c.osRelease);
        EXPECT_EQ(SystemVersion::majorVersion(file), c.expected) << c.osRelease;
    }
    EXPECT_EQ(SystemVersion::majorVersion(box.path() / "missing"), kernelMajor);
}

}  // namespace
}  // namespace tolvane
