/*
 * Pins down which addresses an UpdateSource accepts and which catalog bodies UpdateCatalog turns
 * into a release. The UpdateSource tests call its checks directly with tables of URLs, for
 * production and for a development source on loopback. The UpdateCatalog tests go through
 * published(), which puts a status and a body into a ScriptedTransport, so no network is used.
 * catalog() writes the JSON body and lets a row replace single fields; a refused catalog comes
 * back as an empty optional, not as an exception.
 */
#include "TolvaneMacCore/Update/UpdateCatalog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {
namespace {

const std::string host = "varirode.tolvane.com";
const std::string hash(64, 'a');

// For text that parses, as the result is dereferenced; rows with malformed text pass the string
// straight to the call under test.
URL url(const std::string& text) {
    auto parsed = URL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

UpdateSource dev(const std::string& text = "http://127.0.0.1:8090/download/latest.json") {
    return UpdateSource::development(url(text));
}

TEST(UpdateSource, CatalogURLs) {
    EXPECT_EQ(UpdateSource::production().catalogURL().absoluteString(),
              "https://" + host + "/download/macos/latest.json");
    EXPECT_EQ(dev().catalogURL().absoluteString(), "http://127.0.0.1:8090/download/latest.json");
}

TEST(UpdateSource, DevelopmentCatalogOnlyOnLoopbackInTheDevBuild) {
    struct Row {
        std::string text;
        std::string_view bundle;
        bool allowed;
    };
    // The first row is the accepted form and the later ones change a detail of it. Capitals in the
    // scheme pass, but localhost, https, a missing or zero port, user info, a fragment and an
    // empty path do not. The same URL is refused under the release bundle id.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:8090/latest.json", BuildMetadata::devBundleId, true},
        {"HTTP://127.0.0.1:8090/latest.json", BuildMetadata::devBundleId, true},
        {"http://127.0.0.1:8090/latest.json", BuildMetadata::releaseBundleId, false},
        {"http://localhost:8090/latest.json", BuildMetadata::devBundleId, false},
        {"http://127.0.0.1/latest.json", BuildMetadata::devBundleId, false},
        {"http://127.0.0.1:0/latest.json", BuildMetadata::devBundleId, false},
        {"https://127.0.0.1:8090/latest.json", BuildMetadata::devBundleId, false},
        {"http://me@127.0.0.1:8090/latest.json", BuildMetadata::devBundleId, false},
        {"http://127.0.0.1:8090/latest.json#top", BuildMetadata::devBundleId, false},
        {"http://127.0.0.1:8090", BuildMetadata::devBundleId, false},
        {"not a url", BuildMetadata::devBundleId, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UpdateSource::developmentCatalog(row.text, row.bundle).has_value(), row.allowed)
            << row.text << " " << row.bundle;
    }
    // A nullopt counts against the development source but not against production.
    EXPECT_FALSE(dev().isAllowed(std::nullopt));
    EXPECT_TRUE(UpdateSource::production().isAllowed(std::nullopt));
}

TEST(UpdateSource, ArchiveURLs) {
    const std::string base = "https://" + host;
    struct Row {
        UpdateSource source;
        std::string text;
        bool allowed;
    };
    // Host capitals and an explicit :443 pass, :8443 does not. The file name may not begin with a
    // dot or a dash and needs a lower-case .zip. It may hold 121 characters: 117 letters plus the
    // 4 of .zip pass, 118 plus 4 = 122 fail. A development archive must use the port of its
    // catalog, so 8091 is refused beside a catalog on 8090.
    const std::vector<Row> rows = {
        {UpdateSource::production(), base + "/download/macos/bin/recorder-1.3.0.zip", true},
        {UpdateSource::production(), "https://VARIRODE.Tolvane.com:443/download/macos/bin/r.zip",
         true},
        {UpdateSource::production(), base + ":8443/download/macos/bin/recorder-1.3.0.zip", false},
        {UpdateSource::production(), base + "/download/macos/bin/recorder-1.3.0.zip?x=1", false},
        {UpdateSource::production(), base + "/download/macos/bin/../bin/recorder.zip", false},
        {UpdateSource::production(), base + "/download/macos/other/recorder.zip", false},
        {UpdateSource::production(), base + "/download/macos/bin/.recorder.zip", false},
        {UpdateSource::production(), base + "/download/macos/bin/-recorder.zip", false},
        {UpdateSource::production(), base + "/download/macos/bin/recorder.ZIP", false},
        {UpdateSource::production(), base + "/download/macos/bin/a%20b.zip", false},
        {UpdateSource::production(), base + "/download/macos/bin/" + std::string(117, 'a') + ".zip",
         true},
        {UpdateSource::production(), base + "/download/macos/bin/" + std::string(118, 'a') + ".zip",
         false},
        {UpdateSource::production(), "http://" + host + "/download/macos/bin/r.zip", false},
        {UpdateSource::production(), "https://example.com/download/macos/bin/r.zip", false},
        {dev(), "http://127.0.0.1:8090/download/bin/recorder-1.3.0.zip", true},
        {dev(), "http://127.0.0.1:8091/download/bin/recorder-1.3.0.zip", false},
        {dev(), "http://127.0.0.1:8090/download/.bin/recorder.zip", false},
        {dev(), "http://127.0.0.1:8090/.zip", false},
        {dev(), base + "/download/macos/bin/recorder-1.3.0.zip", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.source.allowsArtifact(url(row.text)), row.allowed) << row.text;
    }
}

TEST(UpdateSource, Redirects) {
    const UpdateSource production = UpdateSource::production();
    const URL official = url("https://" + host + "/download/macos/latest.json");
    const URL elsewhere = url("https://cdn.example.com/r.zip");
    // The count has its own limit: 0 and 2 pass, while 3 is refused for the same, otherwise
    // accepted URL.
    EXPECT_TRUE(production.allowsCatalogRedirect(official, 0));
    EXPECT_TRUE(production.allowsCatalogRedirect(official, 2));
    EXPECT_FALSE(production.allowsCatalogRedirect(official, 3));
    EXPECT_FALSE(production.allowsCatalogRedirect(elsewhere, 0));
    EXPECT_FALSE(production.allowsCatalogRedirect(url("https://" + host + ":8443/x"), 0));
    // An archive may be redirected to another host, which the catalog may not, but the target
    // still has to be https.
    EXPECT_TRUE(production.allowsArtifactRedirect(elsewhere, 0));
    EXPECT_FALSE(production.allowsArtifactRedirect(elsewhere, 3));
    EXPECT_FALSE(production.allowsArtifactRedirect(url("http://cdn.example.com/r.zip"), 0));
    // The development source refuses both kinds of redirect even at count 0.
    EXPECT_FALSE(dev().allowsCatalogRedirect(official, 0));
    EXPECT_FALSE(dev().allowsArtifactRedirect(elsewhere, 0));
}

// A transport that answers one scripted response, or throws.
struct ScriptedTransport final : UpdateCatalogTransport {
    UpdateCatalogResponse response;
    bool fails = false;
    UpdateCatalogResponse fetchCatalog(const UpdateSource&, std::stop_token) const override {
        if (fails) throw std::runtime_error("offline");
        return response;
    }
};

// bytes goes into the JSON without quotes, so a caller can produce a fraction by passing 1.5 or a
// JSON string by passing quotes along. The other arguments land between quotes and are not
// escaped.
std::string catalog(const std::string& version, const std::string& bytes, const std::string& sha256,
                    const std::string& archive =
                        "https://varirode.tolvane.com/download/macos/bin/"
                        "recorder-1.3.0.zip") {
    return R"({"version":")" + version + R"(","url":")" + archive + R"(","bytes":)" + bytes +
           R"(,"sha256":")" + sha256 + R"(","notes":"ignored"})";
}

// Uses the production source, so the archive URL in the body is judged by the production rules.
std::optional<RecorderRelease> published(int status, std::string body, bool fails = false) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->response = {status, std::move(body)};
    transport->fails = fails;
    return UpdateCatalog(transport, UpdateSource::production()).publishedRelease();
}

TEST(UpdateCatalog, PublishesOnlyAValidRelease) {
    const auto release = published(200, catalog("1.3.0", "48000000", hash));
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, (RecorderRelease{"1.3.0",
                                         "https://varirode.tolvane.com/download/macos/bin/"
                                         "recorder-1.3.0.zip",
                                         48'000'000, hash}));

    struct Row {
        const char* what;
        int status;
        std::string body;
    };
    // 5368709121 is one more than 5 x 1024 x 1024 x 1024 = 5368709120. The 404 and 500 rows carry
    // a valid body, so the status alone has to refuse them.
    const std::vector<Row> refused = {
        {"no bytes", 200, catalog("1.3.0", "0", hash)},
        {"over 5 GiB", 200, catalog("1.3.0", "5368709121", hash)},
        {"fractional bytes", 200, catalog("1.3.0", "1.5", hash)},
        {"bytes as text", 200, catalog("1.3.0", "\"100\"", hash)},
        {"63 hex digits", 200, catalog("1.3.0", "100", std::string(63, 'a'))},
        {"upper-case hex", 200, catalog("1.3.0", "100", std::string(64, 'A'))},
        {"pre-release", 200, catalog("1.3.0-beta", "100", hash)},
        {"two numbers", 200, catalog("1.3", "100", hash)},
        {"archive elsewhere", 200, catalog("1.3.0", "100", hash, "https://example.com/r.zip")},
        {"not a URL", 200, catalog("1.3.0", "100", hash, "recorder.zip")},
        {"missing key", 200, R"({"version":"1.3.0","bytes":100,"sha256":")" + hash + "\"}"},
        {"not JSON", 200, "<html>"},
        {"an array", 200, "[]"},
        {"404", 404, catalog("1.3.0", "100", hash)},
        {"500", 500, catalog("1.3.0", "100", hash)},
        {"a refused redirect", 302, ""},
    };
    for (const auto& row : refused) {
        EXPECT_FALSE(published(row.status, row.body)) << row.what;
    }
    // Status and body are valid here, so the empty result comes from the throw, which must not
    // reach the caller.
    EXPECT_FALSE(published(200, catalog("1.3.0", "100", hash), true)) << "transport error";
}

TEST(UpdateCatalog, BodyCapIs32KiB) {
    std::string body = catalog("1.3.0", "100", hash);
    // The body ends in a closing brace, so inserting one character before the end adds the pad
    // member inside the object.
    body.insert(body.size() - 1, ",\"pad\":\"\"");
    // Two characters before the end lies between the quotes of pad, so the JSON stays valid and is
    // exactly size characters long. size must not be below body.size(), or the unsigned
    // subtraction wraps.
    const auto padTo = [&](std::size_t size) {
        std::string padded = body;
        padded.insert(padded.size() - 2, std::string(size - body.size(), 'x'));
        return padded;
    };
    // The cap is inclusive: 32 x 1024 = 32768 bytes pass, and a single extra x is refused.
    EXPECT_TRUE(published(200, padTo(32'768)));
    EXPECT_FALSE(published(200, padTo(32'769)));
}

}  // namespace
}  // namespace tolvane
