/*
 * Tests how a game bundle is judged before launch: which processor slice of an executable fits the
 * host, whether a folder holds exactly the declared application, and how launch files are
 * fingerprinted and folders opened. Slice checks run on byte strings in memory, with a small
 * reader handing out ranges of them. Bundle checks write a complete good application into a
 * sandbox, spoil one thing and compare the reason given, so the helpers must run in that order.
 * Objects that could make an open wait are examined in a forked copy of the test.
 */
#include "TolvaneMacPlatform/Game/GameBundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "HostKit/Crypto/Hex.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/TolvaneMacPlatform/GameTestBundles.hpp"
#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::cpuArm;
using test::cpuX86;
using test::FatSlice;
using test::machO;

// The first flag marks an arm host and the second marks translation of x86-64 code, as the rows
// below show: the same thin x86-64 file is refused with {true, false} and accepted with {true,
// true}.
const HostCPU intel{};
const HostCPU arm{true, false};
const HostCPU armRosetta{true, true};

// The outcome of checkSlice on a whole file: "ok", or the failure's code.
std::string sliceCheck(const std::string& file, const HostCPU& host) {
    // checkSlice gets the start of the file, its full size and a reader for the rest. The start is
    // capped at 4096 bytes, and a shorter file gives a shorter start, so an 8-byte file arrives as
    // 8 bytes.
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    const std::vector<std::uint8_t> head(bytes.begin(),
                                         bytes.begin() + std::min<std::size_t>(bytes.size(), 4096));
    try {
        GameBundle::checkSlice(head, bytes.size(), host,
                               [&](std::uint64_t offset, std::size_t count) {
                                   // A range beyond the file throws the archive-invalid code, so a
                                   // bad offset shows up in the table as "game_archive_invalid"
                                   // instead of reading outside the vector.
                                   if (offset + count > bytes.size())
                                       throw GameError(GameErrorCode::archiveInvalid, "short");
                                   return std::vector<std::uint8_t>(
                                       bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
                               });
        return "ok";
    } catch (const GameError& error) {
        // Both allowed outcomes have one fixed reason. This also catches the reader's own "short"
        // escaping unchanged: checkSlice has to turn it into the Mach-O reason.
        EXPECT_TRUE(error.reason == "the application's executable is not a Mach-O file" ||
                    error.reason == "the build has no slice for this Mac")
            << error.reason;
        return std::string(rawValue(error.code));
    }
}

// Runs a table of whole files through sliceCheck. A file that is broken gives `bad`, while a
// well-formed file without code for the host gives `none`, so the two kinds of refusal cannot be
// mixed up.
TEST(GameBundleSlices, ChoosesCodeForThisProcessor) {
    const std::string bad = "game_archive_invalid";
    const std::string none = "game_arch_unsupported";
    // Each of the 17 slices would suit the intel host by itself, so the refusal can only come from
    // their number.
    std::vector<FatSlice> seventeen(17, FatSlice{cpuX86, machO(cpuX86)});
    std::string elfArm = test::tinyElf(183);
    std::string elf32 = test::tinyElf();
    // Byte 4 of an ELF file is its class, and 1 means 32-bit. The rest of the file stays as in the
    // accepted x86-64 row.
    elf32[4] = 1;
    struct Row {
        const char* name;
        std::string file;
        HostCPU host;
        std::string outcome;
    };
    // Sizes are picked to sit just past a limit. A 64-bit Mach-O header takes 32 bytes, so a file
    // cut at 40 holds 8 bytes of load commands, and a 31-byte slice is one byte too small. A fat
    // header takes 8 bytes, so offset 8 points into the table itself. Three 20-byte entries need 8
    // + 60 = 68 bytes, more than the 40 kept. The oversized arm64 slice is refused on intel
    // although the x86-64 slice beside it is good: the whole table has to hold, not just the
    // chosen entry.
    const std::vector<Row> rows = {
        {"thin x86-64", machO(cpuX86), intel, "ok"},
        {"thin arm64 on intel", machO(cpuArm), intel, none},
        {"thin arm64 on arm", machO(cpuArm), arm, "ok"},
        {"thin x86-64 on arm without translation", machO(cpuX86), arm, none},
        {"thin x86-64 on arm with translation", machO(cpuX86), armRosetta, "ok"},
        {"thin not an executable", machO(cpuX86, 6), intel, bad},
        {"thin no load commands", machO(cpuX86, 2, 0), intel, bad},
        {"thin load commands past the end", machO(cpuX86, 2, 1, 32).substr(0, 40), intel, bad},
        {"thin 32-bit magic", std::string("\xce\xfa\xed\xfe", 4) + machO(cpuX86).substr(4), intel,
         bad},
        {"too short", std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8), intel, bad},
        {"fat arm64 + x86-64", test::fatFile({{cpuArm, machO(cpuArm)}, {cpuX86, machO(cpuX86)}}),
         intel, "ok"},
        {"fat 64-bit table",
         test::fatFile({{cpuArm, machO(cpuArm)}, {cpuX86, machO(cpuX86)}}, true), intel, "ok"},
        {"fat arm64 only", test::fatFile({{cpuArm, machO(cpuArm)}}), intel, none},
        {"fat 17 architectures", test::fatFile(seventeen), intel, bad},
        {"fat zero architectures", test::fatFile({}, false, 0), intel, bad},
        {"fat arm64 slice past the end",
         test::fatFile({{cpuArm, machO(cpuArm), std::nullopt, 1'000'000}, {cpuX86, machO(cpuX86)}}),
         intel, bad},
        {"fat slice inside the table", test::fatFile({{cpuX86, machO(cpuX86), 8}}), intel, bad},
        {"fat slice smaller than a header",
         test::fatFile({{cpuX86, machO(cpuX86), std::nullopt, 31}}), intel, bad},
        {"fat slice header of another processor", test::fatFile({{cpuX86, machO(cpuArm)}}), intel,
         bad},
        {"fat slice header not an executable", test::fatFile({{cpuX86, machO(cpuX86, 6)}}), intel,
         bad},
        {"fat table longer than the file",
         test::fatFile({{cpuX86, machO(cpuX86)}}, false, 3).substr(0, 40), intel, bad},
        {"ELF x86-64", test::tinyElf(), intel, "ok"},
        {"ELF arm64", elfArm, intel, none},
        {"ELF x86-64 on an arm host", test::tinyElf(), arm, none},
        {"ELF 32-bit", elf32, intel, bad},
        {"ELF cut short", test::tinyElf().substr(0, 40), intel, bad},
        {"shell script", "#!/bin/sh\necho hi\n", intel, bad},
    };
    for (const Row& row : rows) EXPECT_EQ(sliceCheck(row.file, row.host), row.outcome) << row.name;
}

// Keeps the game in a subfolder of the sandbox, so a test can move a file out beside it without
// that file counting as a stray in the game folder.
class GameBundleInspect : public ::testing::Test {
protected:
    void SetUp() override {
        gameFolder_ = sandbox_ / "game";
        fs::create_directories(gameFolder_);
    }

    // Has no trailing slash, so callers append paths that begin with one. It assumes the
    // application lies directly in the game folder, not below a segment such as "Games".
    std::string contents() const { return (gameFolder_ / game_.app / "Contents").string(); }

    // "ok" or the failure's reason.
    std::string inspect(const std::string& appName = "Tiny Game.app") {
        const int fd = ::open(gameFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // An ASSERT cannot be used here, because it returns without a value and this method
        // returns a string.
        EXPECT_GE(fd, 0);
        std::string outcome = "ok";
        try {
            // The default HostCPU is the intel host, which is why the arm64 executable further
            // down has no usable slice. After a refusal identity_ keeps its earlier value, so look
            // at it only after "ok".
            identity_ = GameBundle::inspect(fd, appName, HostCPU{});
        } catch (const GameError& error) {
            outcome = error.reason;
        }
        // The caller's descriptor is still open and usable.
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
        ::close(fd);
        return outcome;
    }
    // Replaces the list that writeBundle made, so call it after the bundle exists. The path is
    // relative to the sandbox, hence the leading "game/".
    void writePlist(const std::string& text) const {
        sandbox_.write("game/" + game_.app + "/Contents/Info.plist", text);
    }

    test::Sandbox sandbox_;
    fs::path gameFolder_;
    test::TestGame game_;
    BundleIdentity identity_;
};

// Covers the two accepted layouts, the application at the top of the game folder and one folder
// down, and the two property list formats.
TEST_F(GameBundleInspect, AcceptsTheDeclaredApplication) {
    test::writeBundle(gameFolder_, game_);
    EXPECT_EQ(inspect(), "ok");
    EXPECT_EQ(identity_, (BundleIdentity{"Tiny Game.app", "com.example.tinygame", "Tiny Game",
                                         "Contents/MacOS/Tiny Game"}));

    // A binary property list is read as well, and inside one folder segment.
    fs::remove_all(gameFolder_);
    // The old tree is removed first, since a second application beside "Games" would make the
    // folder more than the declared application.
    test::writeBundle(gameFolder_ / "Games", game_);
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.example.binary"));
    plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Tiny Game"));
    char* binary = nullptr;
    std::uint32_t length = 0;
    // The library allocates the buffer. Binary lists may contain zero bytes, so the string is
    // built from the length, and it copies the data before the buffer is freed.
    plist_to_bin(dict, &binary, &length);
    sandbox_.write("game/Games/" + game_.app + "/Contents/Info.plist", std::string(binary, length));
    std::free(binary);
    plist_free(dict);
    EXPECT_EQ(inspect("Games/Tiny Game.app"), "ok");
    EXPECT_EQ(identity_.bundleId, "com.example.binary");
    // The reported name keeps the folder segment, just as it was asked for.
    EXPECT_EQ(identity_.appName, "Games/Tiny Game.app");
}

// Each row makes one change to a good bundle and names the exact reason expected, so a refusal for
// some other cause fails the row.
TEST_F(GameBundleInspect, RefusesAnythingButExactlyThatApplication) {
    const std::string notExactly = "the game folder is not exactly the declared application";
    const std::string badPlistValue =
        "the application's Info.plist has no usable executable or identifier";
    struct Row {
        const char* name;
        // Runs after the fresh bundle is written. Rows that only ask for a different path leave it
        // empty.
        std::function<void()> spoil;
        std::string appName;
        std::string reason;
        // Asked in a forked copy: a FIFO that is waited on fails the row instead of hanging it.
        bool mightBlock = false;
    };
    // Opening a FIFO for reading normally waits for a writer. It is made with execute permission,
    // so the executable row is refused for the kind of file and not for its mode.
    const auto fifoAt = [&](const std::string& below) {
        const fs::path path = contents() + below;
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0755), 0);
    };
    // The huge list is 4 × 1024 × 1024 + 1 = 4,194,305 bytes, one more than 4 MiB. Values that are
    // unusable share one reason, whereas a list that does not parse, or whose root is not a
    // dictionary, gets another.
    const std::vector<Row> rows = {
        {"stray hidden file", [&] { sandbox_.write("game/.DS_Store", "x"); }, "Tiny Game.app",
         notExactly},
        {"three segments", [] {}, "a/b/Tiny Game.app", notExactly},
        {"empty path", [] {}, "", notExactly},
        {"other name", [] {}, "Other.app", notExactly},
        {"contents spelled in lower case",
         [&] { fs::rename(contents(), (gameFolder_ / game_.app / "contents")); }, "Tiny Game.app",
         "the application's files are not spelled as the bundle names them"},
        {"contents is a link",
         [&] {
             // The link leads to the complete original folder, so nothing but the link itself can
             // cause the refusal.
             fs::rename(contents(), sandbox_ / "real");
             fs::create_directory_symlink(sandbox_ / "real", contents());
         },
         "Tiny Game.app", "the application is missing a required folder"},
        {"empty Info.plist", [&] { writePlist(""); }, "Tiny Game.app",
         "the application's Info.plist is not usable"},
        {"huge Info.plist", [&] { writePlist(std::string(4'194'305, ' ')); }, "Tiny Game.app",
         "the application's Info.plist is not usable"},
        {"malformed Info.plist", [&] { writePlist("<plist><dict><key>"); }, "Tiny Game.app",
         "the application's Info.plist cannot be read"},
        {"array Info.plist", [&] { writePlist("<plist><array/></plist>"); }, "Tiny Game.app",
         "the application's Info.plist cannot be read"},
        {"executable with a slash",
         [&] { writePlist(test::infoPlist("com.example.tinygame", "../Tiny Game")); },
         "Tiny Game.app", badPlistValue},
        {"executable of 256 bytes",
         [&] { writePlist(test::infoPlist("com.example.tinygame", std::string(256, 'e'))); },
         "Tiny Game.app", badPlistValue},
        {"executable with a tab",
         [&] { writePlist(test::infoPlist("com.example.tinygame", "Tiny\tGame")); },
         "Tiny Game.app", badPlistValue},
        {"no identifier", [&] { writePlist(test::infoPlist("", "Tiny Game")); }, "Tiny Game.app",
         badPlistValue},
        {"framework",
         [&] {
             writePlist(test::infoPlist("com.example.tinygame", "Tiny Game",
                                        "<key>CFBundlePackageType</key><string>FMWK</string>"));
         },
         "Tiny Game.app", "the bundle is not an application"},
        {"executable is a link",
         [&] {
             // The link target is the good program moved out of the bundle, so following the link
             // would wrongly find a valid executable.
             const fs::path program = contents() + "/MacOS/Tiny Game";
             fs::rename(program, sandbox_ / "program");
             fs::create_symlink(sandbox_ / "program", program);
         },
         "Tiny Game.app", "the application's executable is missing"},
        {"Info.plist is a FIFO", [&] { fifoAt("/Info.plist"); }, "Tiny Game.app",
         "the application's Info.plist is not usable", true},
        {"executable is a FIFO", [&] { fifoAt("/MacOS/Tiny Game"); }, "Tiny Game.app",
         "the application's executable is not an executable file", true},
        {"executable not executable",
         [&] { ::chmod((contents() + "/MacOS/Tiny Game").c_str(), 0644); }, "Tiny Game.app",
         "the application's executable is not an executable file"},
        {"executable for another machine",
         [&] {
             sandbox_.write("game/" + game_.app + "/Contents/MacOS/Tiny Game", test::tinyElf(183));
         },
         "Tiny Game.app", "the build has no slice for this Mac"},
        {"executable is a script",
         [&] {
             sandbox_.write("game/" + game_.app + "/Contents/MacOS/Tiny Game",
                            "#!/bin/sh\nexit 0\n");
         },
         "Tiny Game.app", "the application's executable is not a Mach-O file"},
    };
    // Everything is rebuilt for each row, including the two targets that the link rows move out,
    // so one row's damage cannot decide the next row's outcome.
    for (const Row& row : rows) {
        fs::remove_all(gameFolder_);
        fs::remove_all(sandbox_ / "real");
        fs::remove_all(sandbox_ / "program");
        test::writeBundle(gameFolder_, game_);
        ::chmod((contents() + "/MacOS/Tiny Game").c_str(), 0755);
        row.spoil();
        // The forked answer is an optional. When the copy gives no answer, the empty value differs
        // from the reason and the row fails. What inspect stores in identity_ inside the copy does
        // not reach this process.
        const std::optional<std::string> outcome =
            row.mightBlock ? test::forkedAnswer([&] { return inspect(row.appName); })
                           : inspect(row.appName);
        EXPECT_EQ(outcome, row.reason) << row.name;
    }

    // A missing package type passes.
    fs::remove_all(gameFolder_);
    test::writeBundle(gameFolder_, game_);
    writePlist(test::infoPlist("com.example.tinygame", "Tiny Game", ""));
    EXPECT_EQ(inspect(), "ok");
}

// Both functions work relative to an open folder descriptor, and their errors are compared by code
// as well as reason.
TEST(GameBundleFiles, FingerprintsAndOpensLaunchFolders) {
    test::Sandbox sandbox;
    sandbox.write("empty", "");
    sandbox.write("a/b/file", "abc");
    fs::create_symlink(sandbox / "a", sandbox / "link");
    const int root = ::open(sandbox.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);

    const auto empty = GameBundle::fingerprint(root, "empty");
    EXPECT_EQ(empty.size, 0u);
    // This is the SHA-256 digest of zero bytes, so an empty file is hashed like any other and not
    // refused.
    EXPECT_EQ(Hex::lower(empty.sha256),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(GameBundle::fingerprint(root, "missing"), GameError);
    ASSERT_EQ(::mkfifo((sandbox / "fifo").c_str(), 0644), 0);
    // Asked in a forked copy, so a fingerprint that waits for a writer ends as an empty answer and
    // a failed check, not a hung test.
    EXPECT_EQ(test::forkedAnswer([&] {
                  try {
                      (void)GameBundle::fingerprint(root, "fifo");
                      return std::string("fingerprinted");
                  } catch (const GameError& error) {
                      return error.reason;
                  }
              }),
              std::string("a launch file is not a regular file"))
        << "no answer: the FIFO was waited on";
    try {
        (void)GameBundle::fingerprint(root, "a");
        ADD_FAILURE() << "a folder was fingerprinted";
    } catch (const GameError& error) {
        EXPECT_EQ(error,
                  GameError(GameErrorCode::unsafePath, "a launch file is not a regular file"));
    }

    // The returned descriptor belongs to the caller, who closes it. The root descriptor stays open
    // and is used again below.
    const int folder = GameBundle::openDirectory(root, {"a", "b"});
    EXPECT_EQ(GameBundle::fingerprint(folder, "file").size, 3u);
    ::close(folder);
    // "link" leads to "a", which does hold "b", so it is refused for being a link. "a/.." would
    // stay inside the root and is refused all the same. An empty segment and a missing folder give
    // the same error.
    for (const std::vector<std::string>& segments : std::vector<std::vector<std::string>>{
             {"link", "b"}, {"a", ".."}, {"a", ""}, {"missing"}}) {
        // The close is there for the failing case: if a folder is opened after all, its descriptor
        // is not leaked before the failure is recorded.
        try {
            ::close(GameBundle::openDirectory(root, segments));
            ADD_FAILURE() << "opened " << segments.front();
        } catch (const GameError& error) {
            EXPECT_EQ(error, GameError(GameErrorCode::unsafePath, "a launch folder is missing"));
        }
    }
    ::close(root);
}

}  // namespace
}  // namespace tolvane
