// The catalog transport, the release archive's download and unpacking, and
// the bundle exchange.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Update/AtomicUpdateBundleSwap.hpp"
#include "TolvaneMacPlatform/Update/MacUpdateCatalogTransport.hpp"
#include "TolvaneMacPlatform/Update/VerifiedUpdateArtifact.hpp"
#include "tests/support/FakeHttpSession.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Code = UpdateInstallError::Code;

// The address the production source must request, compared in full below.
const std::string official = "https://varirode.tolvane.com/download/macos/latest.json";

// Gives the code of an UpdateInstallError, or none if body returns normally. Any other exception
// passes through and fails the test, so a wrong error type is not mistaken for success.
std::optional<Code> installError(const std::function<void()>& body) {
    try {
        body();
    } catch (const UpdateInstallError& error) {
        return error.code;
    }
    return std::nullopt;
}

struct TransportCase {
    // Declared before transport, which is initialised from it; members are built in the order of
    // their declaration. The test keeps its own pointer to queue replies and read the requests.
    std::shared_ptr<test::FakeHttpSession> http = std::make_shared<test::FakeHttpSession>();
    MacUpdateCatalogTransport transport{std::string(BuildMetadata::releaseBundleId), http};
};

TEST(MacUpdateCatalogTransport, RefusedSourcesSendNothing) {
    TransportCase c;
    // The transport carries the release bundle id, for which a development source is refused
    // before any request is made.
    const auto dev = UpdateSource::development(*URL::parse("http://127.0.0.1:9/latest.json"));
    EXPECT_EQ(installError([&] { c.transport.fetchCatalog(dev); }), Code::failed);
    EXPECT_TRUE(c.http->requests().empty());
}

TEST(MacUpdateCatalogTransport, StatusesAndTheBodyCap) {
    struct Row {
        int status;
        std::string body;
        std::optional<UpdateCatalogResponse> expected;  // none: throws failed
    };
    // Only a 200 keeps its body; the other statuses come back with an empty one and do not throw.
    // The cap is inclusive: 32,768 bytes pass and 32,769 throw.
    const std::vector<Row> rows = {
        {304, "x", UpdateCatalogResponse{304, ""}},
        {404, "not here", UpdateCatalogResponse{404, ""}},
        {500, "oops", UpdateCatalogResponse{500, ""}},
        {200, std::string(32'768, 'a'), UpdateCatalogResponse{200, std::string(32'768, 'a')}},
        {200, std::string(32'769, 'a'), std::nullopt},
    };
    for (const auto& row : rows) {
        TransportCase c;
        c.http->reply(row.status, row.body);
        if (row.expected) {
            EXPECT_EQ(c.transport.fetchCatalog(UpdateSource::production()), *row.expected);
        } else {
            EXPECT_EQ(installError([&] { c.transport.fetchCatalog(UpdateSource::production()); }),
                      Code::failed);
        }
        // Asserted, not merely expected, because the next line reads the first request.
        ASSERT_EQ(c.http->requests().size(), 1u);
        const HttpRequest sent = c.http->requests()[0];
        EXPECT_EQ(sent.url, official);
        // The whole header set is compared, so an added header would fail too. The identity value
        // asks the server to send the body without compression.
        EXPECT_EQ(sent.headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
    }
}

TEST(MacUpdateCatalogTransport, FollowsAtMostThreeOfficialRedirects) {
    TransportCase c;
    // Four redirects are queued for a limit of three. The first request gets latest-0, and
    // following it, latest-1 and latest-2 makes four requests in all. The fourth reply, pointing
    // to latest-3, is not followed and is returned as a plain 301.
    for (int i = 0; i < 4; ++i) {
        c.http->reply(301, "",
                      {{"Location", "/download/macos/latest-" + std::to_string(i) + ".json"}});
    }
    EXPECT_EQ(c.transport.fetchCatalog(UpdateSource::production()),
              (UpdateCatalogResponse{301, ""}));
    const auto sent = c.http->requests();
    ASSERT_EQ(sent.size(), 4u);
    // The Location values are bare paths, so this also shows that they are resolved against the
    // address that sent them.
    EXPECT_EQ(sent[3].url, "https://varirode.tolvane.com/download/macos/latest-2.json");
    for (const auto& request : sent) {
        EXPECT_EQ(request.headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
    }

    // Another host, plain http, another port and no Location at all: each ends the chain after one
    // request, and the caller receives the 302 instead of an exception.
    for (const auto& location :
         std::vector<HttpHeaders>{{{"Location", "https://example.com/latest.json"}},
                                  {{"Location", "http://varirode.tolvane.com/latest.json"}},
                                  {{"Location", "https://varirode.tolvane.com:8443/latest.json"}},
                                  {}}) {
        TransportCase refused;
        refused.http->reply(302, "", location);
        EXPECT_EQ(refused.transport.fetchCatalog(UpdateSource::production()),
                  (UpdateCatalogResponse{302, ""}));
        EXPECT_EQ(refused.http->requests().size(), 1u);
    }

    TransportCase dev;
    // Uses only the fake session of dev, since the transport inside it has the release id and
    // would refuse this source.
    MacUpdateCatalogTransport devTransport{std::string(BuildMetadata::devBundleId), dev.http};
    // Same scheme, host and port as the source, and still not followed: a development source takes
    // no redirects here.
    dev.http->reply(302, "", {{"Location", "http://127.0.0.1:9/other.json"}});
    const auto source = UpdateSource::development(*URL::parse("http://127.0.0.1:9/latest.json"));
    EXPECT_EQ(devTransport.fetchCatalog(source), (UpdateCatalogResponse{302, ""}));
    EXPECT_EQ(dev.http->requests().size(), 1u);
}

// The smallest archive of one application: stored entries, no compression.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
    // Local headers with their data and the central directory grow side by side and are joined at
    // the end, since the directory must follow all the data.
    std::string local;
    std::string central;
    // ZIP numbers are little-endian: 0x031e is written as the bytes 1e 03.
    auto u16 = [](std::string& out, unsigned v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    auto u32 = [&](std::string& out, unsigned long v) {
        u16(out, static_cast<unsigned>(v & 0xffff));
        u16(out, static_cast<unsigned>(v >> 16));
    };
    auto crc = [](const std::string& data) {
        unsigned long c = 0xffffffff;
        // Read as unsigned char, so bytes above 0x7f are not sign-extended into the checksum.
        for (unsigned char b : data) {
            c ^= b;
            // CRC-32 bit by bit: 0 - (c & 1) is all ones when the low bit is set and 0 otherwise,
            // so the polynomial is applied only for a set bit. With no data the result is
            // 0xffffffff ^ 0xffffffff, or 0, which is what folder entries get.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320UL & (0 - (c & 1)));
        }
        return c ^ 0xffffffff;
    };
    for (const auto& [name, data] : files) {
        // Taken before the header is appended: the central entry must point to the start of this
        // file's local header.
        const unsigned long offset = local.size();
        const bool folder = name.ends_with("/");
        u32(local, 0x04034b50);
        u16(local, 20);
        u16(local, 0);
        u16(local, 0);
        u16(local, 0);
        u16(local, 0);
        u32(local, crc(data));
        // Compressed and full size are the same number because the data is stored as it is.
        u32(local, data.size());
        u32(local, data.size());
        u16(local, static_cast<unsigned>(name.size()));
        u16(local, 0);
        local += name + data;
        u32(central, 0x02014b50);
        // The high byte, 3, marks the entry as made on Unix, which gives the upper half of the
        // external attributes below its meaning as a file mode.
        u16(central, 0x031e);
        u16(central, 20);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, crc(data));
        u32(central, data.size());
        u32(central, data.size());
        u16(central, static_cast<unsigned>(name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        // The Unix mode sits in the upper 16 bits: 040755 is a folder, 0100644 a regular file.
        u32(central, (folder ? 040755UL : 0100644UL) << 16);
        u32(central, offset);
        central += name;
    }
    std::string zip = local + central;
    u32(zip, 0x06054b50);
    u16(zip, 0);
    u16(zip, 0);
    // The count is written twice, for this disk and for the whole archive. Each field has 16 bits,
    // so the helper suits small archives only.
    u16(zip, static_cast<unsigned>(files.size()));
    u16(zip, static_cast<unsigned>(files.size()));
    u32(zip, central.size());
    // The directory begins right after the local part, so that part's length is the directory's
    // offset.
    u32(zip, local.size());
    u16(zip, 0);
    return zip;
}

struct ArtifactCase {
    test::Sandbox sandbox;
    // Built from sandbox, so it has to be declared after it.
    fs::path stage = sandbox / "stage";
    std::shared_ptr<test::FakeHttpSession> http = std::make_shared<test::FakeHttpSession>();
    VerifiedUpdateArtifact artifact{http};
    const UpdateSource source = UpdateSource::production();

    // Creates the stage folder itself; a test that needs an obstacle in it adds one before calling
    // extract.
    ArtifactCase() { fs::create_directories(stage); }
};

RecorderRelease releaseOf(const std::string& bytes) {
    // Size and digest come from the very bytes to be served, so the release is truthful until a
    // test alters a field.
    SHA256 hash;
    hash.update(bytes);
    return {"1.3.0", "https://varirode.tolvane.com/download/macos/bin/r.zip",
            static_cast<std::int64_t>(bytes.size()), hash.finalizeHex()};
}

HttpHeaders lengthOf(const std::string& body) {
    return {{"Content-Length", std::to_string(body.size())}};
}

// The counterpart of installError for GameError; an UpdateInstallError passes through it.
std::optional<GameErrorCode> gameError(const std::function<void()>& body) {
    try {
        body();
    } catch (const GameError& error) {
        return error.code;
    }
    return std::nullopt;
}

TEST(VerifiedUpdateArtifact, UnpacksTheOneApplicationAndDropsTheArchive) {
    ArtifactCase c;
    const std::string zip = storedZip({{"Any Name.app/", ""},
                                       {"Any Name.app/Contents/", ""},
                                       {"Any Name.app/Contents/Info.plist", "<plist/>"}});
    c.http->reply(200, zip, lengthOf(zip));
    // The empty last argument is a stop token without a source, so this call cannot be cancelled.
    const fs::path bundle = c.artifact.extract(releaseOf(zip), c.source, c.stage, {});
    // The returned name comes from the archive, not from the release.
    EXPECT_EQ(bundle, c.stage / "Extracted" / "Any Name.app");
    EXPECT_EQ(test::Sandbox::read(bundle / "Contents/Info.plist"), "<plist/>");
    EXPECT_FALSE(fs::exists(c.stage / "download.zip"));
    EXPECT_EQ(c.http->requests()[0].headers, (HttpHeaders{{"Accept-Encoding", "identity"}}));
}

TEST(VerifiedUpdateArtifact, Refusals) {
    const std::string zip = storedZip({{"A.app/", ""}, {"A.app/Contents/", ""}});
    struct Row {
        const char* what;
        std::function<void(ArtifactCase&, RecorderRelease&)> prepare;
        GameErrorCode expected;
        // Tells whether the refusal comes after a request was sent or from checks made before it.
        bool requested;
    };
    const std::vector<Row> rows = {
        {"upper-case digest",
         [](ArtifactCase&, RecorderRelease& r) {
             for (auto& ch : r.sha256) ch = static_cast<char>(std::toupper(ch));
         },
         GameErrorCode::invalidPackage, false},
        {"no bytes", [](ArtifactCase&, RecorderRelease& r) { r.bytes = 0; },
         GameErrorCode::invalidPackage, false},
        {"an archive already there",
         [](ArtifactCase& c, RecorderRelease&) { std::ofstream(c.stage / "download.zip") << "x"; },
         GameErrorCode::unsafePath, false},
        {"an archive that lies about its digest",
         [&](ArtifactCase& c, RecorderRelease& r) {
             // Sixty-four lower-case hex digits have a valid form, so this passes the early check
             // that stops the upper-case row and fails only once the bytes have arrived.
             r.sha256 = std::string(64, 'a');
             c.http->reply(200, zip, lengthOf(zip));
         },
         GameErrorCode::checksumFailed, true},
        {"two applications",
         [](ArtifactCase& c, RecorderRelease& r) {
             const std::string two = storedZip({{"A.app/", ""}, {"B.app/", ""}});
             // The release is made to describe this archive truthfully, so size and digest match
             // and the refusal concerns its contents.
             r = releaseOf(two);
             c.http->reply(200, two, lengthOf(two));
         },
         GameErrorCode::archiveInvalid, true},
        {"a redirect elsewhere over http",
         [](ArtifactCase& c, RecorderRelease&) {
             c.http->reply(302, "", {{"Location", "http://example.com/r.zip"}});
         },
         GameErrorCode::downloadFailed, true},
    };
    for (const auto& row : rows) {
        ArtifactCase c;
        RecorderRelease release = releaseOf(zip);
        row.prepare(c, release);
        // Recorded after prepare, which may put the file there, and before the call.
        const bool existed = fs::exists(c.stage / "download.zip");
        EXPECT_EQ(gameError([&] { c.artifact.extract(release, c.source, c.stage, {}); }),
                  row.expected)
            << row.what;
        EXPECT_EQ(!c.http->requests().empty(), row.requested) << row.what;
        // A file that was there beforehand must survive, and one made by the call must be gone.
        // Comparing with the earlier state covers both.
        EXPECT_EQ(fs::exists(c.stage / "download.zip"), existed) << row.what;
    }
}

TEST(VerifiedUpdateArtifact, CancelledBeforeTheUnpack) {
    ArtifactCase c;
    const std::string zip = storedZip({{"A.app/", ""}, {"A.app/Contents/", ""}});
    std::stop_source stop;
    c.http->replyWith([&](const HttpRequest&) {
        HttpResponse response;
        response.status = 200;
        response.body = zip;
        response.headers = lengthOf(zip);
        // The stop is requested while the reply is being made, so the request has been sent and a
        // complete, correct archive comes back. Only the stop can end the call.
        stop.request_stop();
        return response;
    });
    EXPECT_THROW(c.artifact.extract(releaseOf(zip), c.source, c.stage, stop.get_token()),
                 CancellationError);
    EXPECT_FALSE(fs::exists(c.stage / "download.zip"));
    // The archive is removed and the unpacking folder was not left behind either, so the stage is
    // clean for another attempt.
    EXPECT_FALSE(fs::exists(c.stage / "Extracted"));
}

TEST(AtomicUpdateBundleSwap, Translocation) {
    const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    struct Row {
        std::string path;
        bool translocated;
    };
    // Each false row breaks one part of the pattern: the UUID, the folder named d below it, or the
    // AppTranslocation name.
    const std::vector<Row> rows = {
        {"/private/var/AppTranslocation/" + uuid + "/d/App.app", true},
        {"/private/var/AppTranslocation/not-a-uuid/d/App.app", false},
        {"/private/var/AppTranslocation/" + uuid + "/e/App.app", false},
        {"/private/var/Elsewhere/" + uuid + "/d/App.app", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(AtomicUpdateBundleSwap::isTranslocated(row.path), row.translocated) << row.path;
    }
    test::Sandbox sandbox;
    // A real folder with the same path shape, because preflight works on an existing bundle.
    const fs::path app = sandbox / "AppTranslocation" / uuid / "d" / "App.app";
    fs::create_directories(app);
    EXPECT_EQ(installError([&] { AtomicUpdateBundleSwap().preflight(app); }),
              Code::moveToApplications);
    const fs::path plain = sandbox / "Applications" / "App.app";
    fs::create_directories(plain);
    EXPECT_NO_THROW(AtomicUpdateBundleSwap().preflight(plain));
}

TEST(AtomicUpdateBundleSwap, Exchange) {
    test::Sandbox sandbox;
    sandbox.write("Applications/App.app/old", "");
    sandbox.write("Staging/App.app/new", "");
    const AtomicUpdateBundleSwap swapper;
    // The identity is taken from the staged folder before the swap and handed over, so that swap
    // can tell whether the path still leads to that folder.
    const auto staged = *DirectoryIdentity::at(sandbox / "Staging/App.app");
    swapper.swap(sandbox / "Applications/App.app", sandbox / "Staging/App.app", staged);
    // The marker files show a true exchange: neither bundle is deleted, and the replaced one ends
    // up in the staging place.
    EXPECT_TRUE(fs::exists(sandbox / "Applications/App.app/new"));
    EXPECT_TRUE(fs::exists(sandbox / "Staging/App.app/old"));

    // Not the folder that was checked: missing, another one, or a link to it.
    const auto old = *DirectoryIdentity::at(sandbox / "Staging/App.app");
    sandbox.write("Staging/Other.app/other", "");
    // The link leads to the very folder that old describes, so it is refused for being a link and
    // not for a different identity.
    fs::create_symlink(sandbox / "Staging/App.app", sandbox / "Staging/Link.app");
    for (const char* name : {"Missing.app", "Other.app", "Link.app"}) {
        EXPECT_EQ(installError([&] {
                      swapper.swap(sandbox / "Applications/App.app", sandbox / "Staging" / name,
                                   old);
                  }),
                  Code::failed)
            << name;
        EXPECT_TRUE(fs::exists(sandbox / "Applications/App.app/new")) << name;
    }

    // A missing parent of the installed bundle is reported as a GameError, hence the other helper.
    EXPECT_EQ(gameError([&] {
                  swapper.swap(sandbox / "Nowhere/App.app", sandbox / "Staging/App.app", old);
              }),
              GameErrorCode::unsafePath);

    // Another volume: shared memory is its own file system.
    // A fresh name: runs in other PID namespaces share /dev/shm, and their pids repeat ours.
    std::error_code error;
    std::string pattern = "/dev/shm/tolvane-swap-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards and
    // needs a writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no second volume at /dev/shm";
    const fs::path other = pattern;
    // A result of false without an error means the folder was already there, which is not expected
    // in a fresh one. The temporary folder is removed before the test is skipped.
    if (!fs::create_directories(other / "App.app", error) || error) {
        fs::remove_all(other, error);
        GTEST_SKIP() << "no second volume at /dev/shm";
    }
    // The identity is read from the staged folder itself and matches, so the other volume is the
    // only obstacle left.
    EXPECT_EQ(installError([&] {
                  swapper.swap(sandbox / "Applications/App.app", other / "App.app",
                               *DirectoryIdentity::at(other / "App.app"));
              }),
              Code::moveToApplications);
    EXPECT_TRUE(fs::exists(sandbox / "Applications/App.app/new"));
    // This folder lies outside the sandbox, so the test removes it itself.
    fs::remove_all(other);
}

}  // namespace
}  // namespace tolvane
