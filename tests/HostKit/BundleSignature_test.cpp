/*
 * Signs small bundles in a sandbox, alters them, and compares the code that verification refuses
 * them with, or its absence, with the expected one. Most tests follow one path: makeBundle lays
 * out the tree, BundleSignature::sign records it under Contents/_CodeSignature, a change is made,
 * and refusal() turns the outcome of verify into a value. The order matters, since a change made
 * before signing would become part of what is signed. Other tests run the signing command through
 * the shell, make certificates with openssl, and put special files where regular ones belong.
 */
#include "HostKit/Security/BundleSignature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/ForkedAnswer.hpp"
#include "tests/support/Sandbox.hpp"
#include "tests/support/SocketFile.hpp"

namespace tolvane::hostkit {
namespace {

namespace fs = std::filesystem;
using Code = BundleSignatureError::Code;

// The identifier goes into the XML unescaped, so it must hold no markup characters.
std::string plist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

// A small bundle: Info.plist, an executable, a resource in a folder with a
// blank in its name, a link inside the bundle, and a framework's library
// reached through a chain of links as frameworks lay them out.
fs::path makeBundle(const test::Sandbox& sandbox, const std::string& name = "App.app") {
    const fs::path bundle = sandbox / name;
    sandbox.write(name + "/Contents/Info.plist", plist("com.example.app"));
    sandbox.write(name + "/Contents/MacOS/App", "#!/bin/sh\nexit 0\n");
    // Set explicitly, because the executable bit is part of what the signature covers and the file
    // is written as plain text.
    fs::permissions(bundle / "Contents/MacOS/App", fs::perms(0755));
    sandbox.write(name + "/Contents/Resources/Base Strings/en.txt", "hello");
    fs::create_symlink("Base Strings/en.txt", bundle / "Contents/Resources/current.txt");
    const fs::path framework = bundle / "Contents/Frameworks/Kit.framework";
    sandbox.write(name + "/Contents/Frameworks/Kit.framework/Versions/A/Kit", "library");
    fs::create_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/Kit", framework / "Kit");
    // Resolves in steps: Contents/Frameworks/Kit.framework/Kit, then Versions/Current/Kit, then
    // Versions/A/Kit. The "./" in the middle must not disturb the walk.
    fs::create_symlink("../Frameworks/./Kit.framework/Kit", bundle / "Contents/MacOS/kit");
    return bundle;
}

std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Turns the outcome of a check into a comparable value: the error's code, or nullopt when nothing
// was thrown. An exception of another type passes through and fails the test.
std::optional<Code> refusal(const std::function<void()>& check) {
    try {
        check();
    } catch (const BundleSignatureError& error) {
        return error.code;
    }
    return std::nullopt;
}

// Each row makes one change to a freshly signed bundle and names the code that must come out, so
// the table also fixes which refusal is reported when several could apply.
TEST(BundleSignature, RefusesEveryChangeAfterSigning) {
    const SigningKey key = SigningKey::generate();
    const SigningKey other = SigningKey::generate();
    // The identifier must match the one makeBundle writes; otherwise even the untouched row would
    // be refused.
    const DesignatedRequirement requirement{"com.example.app", key.publicKey()};
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::optional<Code> expected;
    };
    const std::vector<Row> rows = {
        {"untouched", [](const fs::path&) {}, std::nullopt},
        {"one changed byte",
         [](const fs::path& b) {
             std::FILE* f = std::fopen((b / "Contents/MacOS/App").c_str(), "r+b");
             // Offset 3 is the "b" of "#!/bin/sh", which becomes "#!/Xin/sh". The size stays the
             // same, so the content itself has to be compared.
             std::fseek(f, 3, SEEK_SET);
             std::fputc('X', f);
             std::fclose(f);
         },
         Code::changedEntry},
        {"an added file",
         [](const fs::path& b) {
             std::FILE* f = std::fopen((b / "Contents/MacOS/helper").c_str(), "wb");
             std::fclose(f);
         },
         Code::extraEntry},
        {"an added folder", [](const fs::path& b) { fs::create_directory(b / "Contents/PlugIns"); },
         Code::extraEntry},
        {"a removed file",
         [](const fs::path& b) { fs::remove(b / "Contents/Resources/Base Strings/en.txt"); },
         Code::missingEntry},
        {"a file beside Contents",
         [](const fs::path& b) {
             // The walk has to start at the bundle folder: one that began at Contents would miss
             // this file.
             std::FILE* f = std::fopen((b / "README").c_str(), "wb");
             std::fclose(f);
         },
         Code::extraEntry},
        {"the executable bit taken away",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/App", fs::perms(0644)); },
         Code::changedEntry},
        {"the executable bit given",
         [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms(0700)); },
         Code::changedEntry},
        {"a link out of the bundle",
         [](const fs::path& b) {
             fs::create_symlink("../../../elsewhere", b / "Contents/Resources/out");
         },
         Code::linkOutside},
        {"an absolute link",
         [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/Resources/out"); },
         Code::linkOutside},
        {"a set-user-ID executable",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/App", fs::perms(04755)); },
         Code::specialMode},
        {"a set-group-ID file",
         [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms(02644)); },
         Code::specialMode},
        {"a sticky folder",
         [](const fs::path& b) { fs::permissions(b / "Contents/Resources", fs::perms(01755)); },
         Code::specialMode},
        {"a retargeted link",
         [](const fs::path& b) {
             // The old link has to go first, as create_symlink fails on an existing name. The new
             // target is Contents/Info.plist, still inside the bundle, so the refusal is for the
             // change and not for leaving the bundle.
             fs::remove(b / "Contents/Resources/current.txt");
             fs::create_symlink("../Info.plist", b / "Contents/Resources/current.txt");
         },
         Code::changedEntry},
        {"a file in the signature folder",
         [](const fs::path& b) {
             // The signature folder cannot list itself in full, yet a stray file in it must still
             // be noticed.
             std::FILE* f = std::fopen((b / "Contents/_CodeSignature/extra").c_str(), "wb");
             std::fclose(f);
         },
         Code::extraEntry},
        {"a truncated signature",
         [](const fs::path& b) { fs::resize_file(b / "Contents/_CodeSignature/signature", 63); },
         Code::badSignature},
        {"an edited manifest",
         [](const fs::path& b) {
             std::FILE* f = std::fopen((b / "Contents/_CodeSignature/manifest").c_str(), "ab");
             // The added line names a file that does not exist. The expected code is badSignature
             // and not missingEntry, so the manifest's own signature has to be judged before its
             // entries are.
             std::fputs("f 0644 0 x Contents/Resources/ghost\n", f);
             std::fclose(f);
         },
         Code::badSignature},
        {"another key", [&](const fs::path& b) { BundleSignature::sign(b, other); },
         Code::keyMismatch},
        {"another identifier",
         [&](const fs::path& b) {
             std::FILE* f = std::fopen((b / "Contents/Info.plist").c_str(), "wb");
             const std::string text = plist("com.example.other");
             std::fwrite(text.data(), 1, text.size(), f);
             std::fclose(f);
             // Signed again with the right key, so that the tree and the key both match and the
             // identifier is the one difference left. Without this the edited Info.plist would
             // count as a changed entry.
             BundleSignature::sign(b, key);
         },
         Code::identifierMismatch},
        {"no signature", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
         Code::notSigned},
    };
    for (const auto& row : rows) {
        // A new sandbox for each row keeps one change from reaching the next.
        test::Sandbox sandbox;
        const fs::path bundle = makeBundle(sandbox);
        BundleSignature::sign(bundle, key);
        row.change(bundle);
        EXPECT_EQ(refusal([&] { BundleSignature::verify(bundle, requirement); }), row.expected)
            << row.what;
    }
}

// Links whose spelling stays inside the bundle while the links they pass
// through lead out of it, or round in a loop. Each set is refused by the
// signing (the library and the command alike) and, added after signing, by
// the check.
TEST(BundleSignature, LinksAreFollowedWhereTheyLeadNotReadAsSpelled) {
    using Links = std::vector<std::pair<std::string, std::string>>;  // below Contents/Resources
    struct Row {
        const char* what;
        Links links;
    };
    // Targets are resolved from Contents/Resources. "../../../outside" climbs through Contents and
    // the bundle to the folder that holds it. "../_CodeSignature/../../.." enters
    // Contents/_CodeSignature and then climbs three levels, ending in that same folder. In the
    // chain row, 20 steps down and 20 up cancel out as spelled, but "here/" never descends, so the
    // 20 climbs are real; at the root, a further "../" stays there.
    const std::vector<Row> rows = {
        {"out by a path", {{"out", "../../../outside"}}},
        {"absolute", {{"out", "/etc/passwd"}}},
        // "top" is the bundle folder; "up" is the folder holding the bundle.
        {"a link to the top beside one that climbs it", {{"top", "../.."}, {"up", "top/.."}}},
        // "here" is Resources itself: read as spelled, each one is a level
        // down that a "../" climbs again.
        {"a chain of . links followed by ../ steps",
         {{"here", "."}, {"passwd", repeated("here/", 20) + repeated("../", 20) + "etc/passwd"}}},
        {"a loop", {{"ping", "pong"}, {"pong", "ping"}}},
        {"through the signature folder", {{"sig", "../_CodeSignature/../../.."}}},
    };
    const SigningKey key = SigningKey::generate();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::Sandbox sandbox;
        const fs::path bundle = makeBundle(sandbox);
        // Kept apart from makeBundle because the links must come after the first signing, which
        // would refuse them.
        const auto addLinks = [&] {
            for (const auto& [name, target] : row.links) {
                fs::create_symlink(target, bundle / "Contents/Resources" / name);
            }
        };
        BundleSignature::sign(bundle, key);
        addLinks();
        // Called without a requirement, so neither a key nor an identifier can be the reason for
        // the refusal. A loop has no code of its own and is reported as linkOutside too.
        EXPECT_EQ(refusal([&] { BundleSignature::verify(bundle); }), Code::linkOutside);
        EXPECT_EQ(refusal([&] { BundleSignature::sign(bundle, key); }), Code::linkOutside);

        // The key lies beside the bundle, not in it, where it would be one more entry to sign.
        const fs::path pem = sandbox / "key.pem";
        key.writePEM(pem);
        const std::string command = std::string("'") + TOLVANE_SIGN_BUNDLE_BIN + "' --key '" +
                                    pem.string() + "' '" + bundle.string() + "' 2>/dev/null";
        // system() returns a wait status, not an exit code. Requiring a normal exit with 1 tells a
        // refusal from a crash and from the shell's 127 for a command it cannot find.
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        // The first signing of this round left a signature here, so a refused signing must also
        // take the earlier one away.
        EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/signature"));
    }
}

// The counterpart of the refusals above: links that climb or pass through other links are accepted
// as long as they end inside the bundle.
TEST(BundleSignature, TheSigningCommandSignsLinksThatStayInside) {
    test::Sandbox sandbox;
    const fs::path bundle = makeBundle(sandbox);
    // "../.." from Contents/Resources is the bundle folder itself, which still counts as inside.
    // The next link passes through it to reach Contents/Info.plist.
    fs::create_symlink("../..", bundle / "Contents/Resources/top");
    fs::create_symlink("top/Contents/Info.plist", bundle / "Contents/Resources/info");
    const SigningKey key = SigningKey::generate();
    const fs::path pem = sandbox / "key.pem";
    key.writePEM(pem);
    const std::string command = std::string("'") + TOLVANE_SIGN_BUNDLE_BIN + "' --key '" +
                                pem.string() + "' '" + bundle.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // verify returns the identifier and public key it found, so this also shows that the command
    // signed with the key from the PEM file.
    EXPECT_EQ(BundleSignature::verify(bundle),
              (DesignatedRequirement{"com.example.app", key.publicKey()}));
}

// Neither the bundle's name nor its place may be part of what is signed, and of the modes only
// what the comment below says.
TEST(BundleSignature, TheSameTreeElsewhereKeepsItsSignature) {
    test::Sandbox sandbox;
    const fs::path bundle = makeBundle(sandbox);
    const SigningKey key = SigningKey::generate();
    BundleSignature::sign(bundle, key);
    // Unpacked copies are owner-only: only the executable bit counts.
    fs::permissions(bundle / "Contents/MacOS/App", fs::perms(0700));
    fs::permissions(bundle / "Contents/Info.plist", fs::perms(0600));
    fs::permissions(bundle / "Contents/MacOS", fs::perms(0700));
    // fs::copy does not create missing parent folders of its destination.
    fs::create_directory(sandbox / "copy");
    // copy_symlinks recreates the links as links. Without a symlink option, fs::copy reports an
    // error at the first one.
    fs::copy(bundle, sandbox / "copy/Renamed.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_EQ(BundleSignature::verify(sandbox / "copy/Renamed.app"),
              (DesignatedRequirement{"com.example.app", key.publicKey()}));
}

// A self-signed certificate for a fresh key, made by the openssl command.
struct Identity {
    SigningKey key;
    std::string certificate;
};

Identity makeIdentity(const test::Sandbox& sandbox, const std::string& commonName) {
    const fs::path keyPath = sandbox / "id.key";
    const fs::path certPath = sandbox / "id.pem";
    // The file names are the same on each call. With the old key gone, a failed command cannot
    // pass off an earlier key as the new one.
    fs::remove(keyPath);
    // The common name stands inside single quotes and a -subj value, so it must contain neither a
    // quote nor a slash, which would start another field.
    const std::string command =
        "openssl req -x509 -newkey ed25519 -nodes -days 1 -subj '/CN=" + commonName +
        "' -keyout '" + keyPath.string() + "' -out '" + certPath.string() + "' >/dev/null 2>&1";
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {SigningKey::readPEM(keyPath), test::Sandbox::read(certPath)};
}

// Walks one bundle through the kinds in turn: no signature, a bare key, then certificates whose
// common name decides between "developer" and "stable-local".
TEST(BundleSignature, SigningKinds) {
    test::Sandbox sandbox;
    const fs::path bundle = makeBundle(sandbox);
    EXPECT_EQ(BundleSignature::signingKind(bundle), "unsigned");
    EXPECT_EQ(BundleSignature::signingKind(sandbox / "Missing.app"), "unknown");
    BundleSignature::sign(bundle, SigningKey::generate());
    EXPECT_EQ(BundleSignature::signingKind(bundle), "adhoc");

    struct Row {
        const char* commonName;
        const char* kind;
    };
    for (const Row& row : std::vector<Row>{{"Apple Development: Ana (X1)", "developer"},
                                           {"Developer ID Application: Tolvane", "developer"},
                                           {"Mac Developer: Ana", "developer"},
                                           {"Tolvane Local Signing", "stable-local"}}) {
        const Identity identity = makeIdentity(sandbox, row.commonName);
        // Signs over the previous round's signature; the verify below shows that nothing of the
        // old one is left to disturb the new one.
        BundleSignature::sign(bundle, identity.key, identity.certificate);
        EXPECT_EQ(BundleSignature::signingKind(bundle), row.kind) << row.commonName;
        EXPECT_NO_THROW(BundleSignature::verify(bundle));
    }

    // This certificate belongs to a different key than the one that signs, and signing must refuse
    // the pair.
    const Identity stranger = makeIdentity(sandbox, "Stranger");
    EXPECT_EQ(refusal([&] {
                  BundleSignature::sign(bundle, SigningKey::generate(), stranger.certificate);
              }),
              Code::certificateMismatch);
    // resize_file fails on a missing file, so this step relies on the refused signing above having
    // left the last signature in place. A damaged signature is "unknown", not "unsigned".
    fs::resize_file(bundle / "Contents/_CodeSignature/signature", 10);
    EXPECT_EQ(BundleSignature::signingKind(bundle), "unknown");
}

// Every entry below `folder` with its kind, not following links.
std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(fs::relative(entry.path(), folder).string() + " " +
                          std::to_string(static_cast<int>(entry.symlink_status().type())));
    }
    // Directory iteration has no fixed order, so two listings can be compared only once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A FIFO that no writer ever opens, or another special file, in place of a file of the
// signature folder or of the Info.plist is refused at once: it is neither read nor waited on.
// The checks run in a forked copy, so one that blocks on the FIFO fails this test instead of
// hanging it.
TEST(BundleSignature, SpecialFilesInPlaceOfTheSignatureAreRefusedAtOnce) {
    test::Sandbox sandbox;
    const Identity identity = makeIdentity(sandbox, "Tolvane Local Signing");
    // The form of the child's answer: the refusal code as a number, a blank, then the signing
    // kind.
    const std::string refused = std::to_string(static_cast<int>(Code::malformed)) + " unknown";
    struct Special {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    // The FIFO must stay first, because the Info.plist row below takes specials.front().
    std::vector<Special> specials = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a socket", [](const fs::path& p) { test::makeSocketFile(p); }},
    };
    // Only root may make a device node.
    if (::geteuid() == 0) {
        specials.push_back({"a character device", [](const fs::path& p) {
                                ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
                            }});
    }
    struct Row {
        std::string what;
        fs::path file;  // below Contents
        std::function<void(const fs::path&)> plant;
        std::string expected;  // verify's refusal, then the signing kind
    };
    std::vector<Row> rows;
    // Three names times three kinds give 9 rows, or 12 when root adds the device; the Info.plist
    // row makes it 10 or 13.
    for (const char* name : {"manifest", "signature", "certificate.pem"}) {
        for (const Special& special : specials) {
            rows.push_back({std::string(special.what) + " as the " + name,
                            fs::path("_CodeSignature") / name, special.plant, refused});
        }
    }
    // The walk refuses it as an entry the manifest lacks; the kind reads the signature only.
    rows.push_back({"a FIFO as the Info.plist", "Info.plist", specials.front().plant,
                    std::to_string(static_cast<int>(Code::extraEntry)) + " stable-local"});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path bundle = makeBundle(sandbox);
        BundleSignature::sign(bundle, identity.key, identity.certificate);
        // The regular file has to go first, since the calls that plant a special file do not
        // replace an existing one.
        fs::remove(bundle / "Contents" / row.file);
        row.plant(bundle / "Contents" / row.file);
        // Taken after planting, so the comparison below shows what the checks themselves did: they
        // may neither replace the special file nor leave anything behind in the sandbox.
        const auto before = entriesBelow(sandbox.path());
        const auto answer = test::forkedAnswer([&] {
            const auto code = refusal([&] { BundleSignature::verify(bundle); });
            return (code ? std::to_string(static_cast<int>(*code)) : std::string("accepted")) +
                   " " + BundleSignature::signingKind(bundle);
        });
        EXPECT_EQ(answer, row.expected) << "no answer: the check blocked";
        EXPECT_EQ(entriesBelow(sandbox.path()), before);
        // The sandbox is shared by all rows here, and makeBundle could not create its links again
        // over the old ones.
        fs::remove_all(bundle);
    }
}

}  // namespace
}  // namespace tolvane::hostkit
