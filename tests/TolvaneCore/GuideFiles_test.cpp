/*
 * Exercises the file layer under the guide download on a real sandbox folder: naming, opening the
 * folder, exclusive creation, promotion and deletion. File operations take an open folder
 * descriptor plus a bare name, and act on a name only if it has the owned form. The tests put
 * links, directories and another user's files in the way and check that these survive unchanged.
 * The cases with another owner need root.
 */
#include "TolvaneCore/Guide/GuideFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

const std::string sha(64, 'a');
// A second valid digest that differs from the first, for files that must not collide with it.
const std::string otherSha = std::string(63, 'b') + "c";
constexpr uid_t nobody = 65534;

// A sorted set makes the comparison independent of the order in which the directory lists its
// entries.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename());
    return found;
}

// Runs the action and returns its failure kind. If nothing is thrown, the returned io is only a
// filler: a test expecting io would match it, but ADD_FAILURE has already marked the test as
// failed.
GuideFiles::Failure failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const GuideFiles::Error& error) {
        return error.failure;
    }
    ADD_FAILURE() << "no GuideFiles::Error";
    return GuideFiles::Failure::io;
}

TEST(GuideFiles, Names) {
    EXPECT_EQ(GuideFiles::finalName(sha), "onboarding-guide-" + sha + ".mp4");
    EXPECT_EQ(GuideFiles::stagingName(sha, 12), "onboarding-guide-" + sha + ".12.part");
    // Attempt numbers start at 1. A digest needs exactly 64 lower-case hex digits, so the
    // upper-case and the 63-digit one below yield no name.
    EXPECT_EQ(GuideFiles::stagingName(sha, 0), std::nullopt);
    EXPECT_EQ(GuideFiles::stagingName(sha, -3), std::nullopt);
    EXPECT_EQ(GuideFiles::stagingName(std::string(64, 'A'), 1), std::nullopt);
    EXPECT_EQ(GuideFiles::finalName(sha.substr(1)), std::nullopt);

    const std::string p = "onboarding-guide-";
    // An owned name is the prefix, a full digest, and then either .mp4 or a number followed by
    // .part, with nothing in between or after. This check decides what may be deleted, so near
    // misses such as "..part" and ".mp4.part" must fail.
    const std::vector<std::pair<std::string, bool>> owned = {
        {p + sha + ".mp4", true},
        {p + sha + ".3.part", true},
        {p + sha + ".\xd9\xa3.part", true},  // ARABIC-INDIC DIGIT THREE is numeric too
        {p, false},
        {p + sha.substr(1) + ".mp4", false},
        {p + sha + "..part", false},
        {p + sha + ".3a.part", false},
        {p + sha + ".mp4.part", false},
        {p + std::string(64, 'A') + ".mp4", false},
        {p + sha + ".mov", false},
        {"guide-" + sha + ".mp4", false},
    };
    for (const auto& [name, expected] : owned) {
        EXPECT_EQ(GuideFiles::isOwnedName(name), expected) << name;
    }
}

TEST(GuideFiles, OpenDirectoryCreatesOneMissingParentPrivatelyAndRefusesWhatIsNotOurFolder) {
    Sandbox sandbox;
    // Neither parent nor guide exists yet; one call creates both.
    const fs::path folder = sandbox / "parent/guide";
    {
        const FileDescriptor fd = GuideFiles::openDirectory(folder);
        EXPECT_TRUE(fd.valid());
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. The folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Here two levels above the target are missing, one more than is created.
    EXPECT_EQ(failureOf([&] { GuideFiles::openDirectory(sandbox / "a/b/c"); }),
              GuideFiles::Failure::io);

    // The link points at the folder just accepted, so it is refused for being a link, not for
    // where it leads.
    fs::create_symlink(folder, sandbox / "link");
    EXPECT_EQ(failureOf([&] { GuideFiles::openDirectory(sandbox / "link"); }),
              GuideFiles::Failure::unsafeDirectory);
    sandbox.write("file", "x");
    EXPECT_EQ(failureOf([&] { GuideFiles::openDirectory(sandbox / "file"); }),
              GuideFiles::Failure::unsafeDirectory);

    // Only root can give a folder away. The skip comes last, so the checks above have run in any
    // case.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    fs::create_directory(sandbox / "foreign");
    ASSERT_EQ(::chown((sandbox / "foreign").c_str(), nobody, nobody), 0);
    EXPECT_EQ(failureOf([&] { GuideFiles::openDirectory(sandbox / "foreign"); }),
              GuideFiles::Failure::unsafeDirectory);
}

TEST(GuideFiles, CreatePromoteAndUnlinkTouchOnlyOwnedFilesOfThisUser) {
    Sandbox sandbox;
    const FileDescriptor folder = GuideFiles::openDirectory(sandbox.path());
    const std::string staging = *GuideFiles::stagingName(sha, 1);
    const std::string final = *GuideFiles::finalName(sha);

    // The name is valid but taken. Creation must fail and must not truncate the existing content,
    // which the promotion below goes on to use.
    sandbox.write(staging, "earlier");
    EXPECT_EQ(failureOf([&] { GuideFiles::createExclusive(folder.get(), staging); }),
              GuideFiles::Failure::io);
    EXPECT_EQ(Sandbox::read(sandbox / staging), "earlier");
    EXPECT_EQ(failureOf([&] { GuideFiles::createExclusive(folder.get(), "video.mp4"); }),
              GuideFiles::Failure::io);

    // Onto an earlier final file of ours: replaced.
    sandbox.write(final, "old");
    GuideFiles::promote(folder.get(), staging, final);
    EXPECT_EQ(Sandbox::read(sandbox / final), "earlier");
    EXPECT_FALSE(fs::exists(sandbox / staging));

    // Onto a link of the final name: refused, both stay.
    const std::string staging2 = *GuideFiles::stagingName(otherSha, 2);
    const std::string final2 = *GuideFiles::finalName(otherSha);
    sandbox.write("target", "elsewhere");
    sandbox.write(staging2, "new");
    // A plain rename would replace the link without complaint, so the target has to be inspected
    // before the move.
    fs::create_symlink(sandbox / "target", sandbox / final2);
    EXPECT_EQ(failureOf([&] { GuideFiles::promote(folder.get(), staging2, final2); }),
              GuideFiles::Failure::io);
    EXPECT_TRUE(fs::is_symlink(sandbox / final2));
    EXPECT_EQ(Sandbox::read(sandbox / staging2), "new");
    EXPECT_EQ(Sandbox::read(sandbox / "target"), "elsewhere");

    EXPECT_FALSE(GuideFiles::unlinkOwned(folder.get(), final2));    // a link
    EXPECT_FALSE(GuideFiles::unlinkOwned(folder.get(), "target"));  // a foreign name
    EXPECT_TRUE(GuideFiles::unlinkOwned(folder.get(), staging2));
    EXPECT_FALSE(fs::exists(sandbox / staging2));
}

TEST(GuideFiles, RemoveAllDeletesOurFilesAndLeavesEverythingElse) {
    Sandbox sandbox;
    const fs::path folder = sandbox / "guide";
    GuideFiles::removeAll(folder);  // a missing folder is created, empty
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(names(folder).empty());

    // Two regular files are to go. The link and the directory also have owned names, so they stay
    // because of their file type, and notes.txt because of its name.
    const std::string final = *GuideFiles::finalName(sha);
    const std::string staging = *GuideFiles::stagingName(sha, 4);
    const std::string linkName = *GuideFiles::finalName(otherSha);
    const std::string folderName = *GuideFiles::stagingName(otherSha, 1);
    sandbox.write("guide/" + final, "v");
    sandbox.write("guide/" + staging, "s");
    sandbox.write("guide/notes.txt", "n");
    sandbox.write("outside", "o");
    fs::create_symlink(sandbox / "outside", folder / linkName);
    fs::create_directory(folder / folderName);
    std::set<std::string> kept = {"notes.txt", linkName, folderName};
    // Without root this case is left out and the rest of the test still counts. The file differs
    // from a removable one only in its owner.
    if (::geteuid() == 0) {
        const std::string foreign = *GuideFiles::stagingName(otherSha, 9);
        sandbox.write("guide/" + foreign, "f");
        ASSERT_EQ(::chown((folder / foreign).c_str(), nobody, nobody), 0);
        kept.insert(foreign);
    }

    GuideFiles::removeAll(folder);
    EXPECT_EQ(names(folder), kept);
    // Removal must not follow the link to its target.
    EXPECT_EQ(Sandbox::read(sandbox / "outside"), "o");
}

}  // namespace
}  // namespace tolvane
