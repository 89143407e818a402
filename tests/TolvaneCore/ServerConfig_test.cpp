/*
 * Covers the path from typed server text to a usable configuration. URL::parse splits strictly and
 * keeps the spelling, ServerConfig then narrows and normalises the result, and DevelopmentHost
 * decides which IPv4 literals count as loopback or private. The ServerConfig constructor,
 * development() and localPlatform() each have their own limits on scheme, host and port, and each
 * reports a refusal as an APIError with the code invalid_config. Bad download hosts and tokens are
 * dropped instead of refused.
 */
#include "TolvaneCore/Api/ServerConfig.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/DevelopmentHost.hpp"
#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {
namespace {

// The code of the APIError that `f` throws, or "" when it returns.
std::string refusalOf(const std::function<void()>& f) {
    // Only APIError is caught; any other exception leaves this function and fails the calling
    // test.
    try {
        f();
    } catch (const APIError& e) {
        // These refusals carry a code and nothing else. The checks are EXPECT because the ASSERT
        // macros return without a value and so cannot be used in a function that returns a string.
        EXPECT_FALSE(e.httpStatus);
        EXPECT_FALSE(e.retryAfterSeconds);
        EXPECT_FALSE(e.details);
        return e.code;
    }
    return "";
}

TEST(URLParse, SplitsAbsoluteURLs) {
    const auto url = URL::parse("HTTPS://User:pw@Example.COM:8443/a/b%20c?x=1&y=/?#frag");
    ASSERT_TRUE(url);
    // Scheme and host keep their case and %20 stays encoded, so parsing loses nothing and
    // absoluteString can give back the input exactly. Only the first "?" starts the query; the one
    // after "y=/" belongs to it.
    EXPECT_EQ(url->scheme(), "HTTPS");
    EXPECT_EQ(url->user(), "User");
    EXPECT_EQ(url->password(), "pw");
    EXPECT_EQ(url->host(), "Example.COM");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b%20c");
    EXPECT_EQ(url->query(), "x=1&y=/?");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->absoluteString(), "HTTPS://User:pw@Example.COM:8443/a/b%20c?x=1&y=/?#frag");

    const auto bare = URL::parse("https://h");
    ASSERT_TRUE(bare);
    // Missing parts are empty optionals, while a missing path is an empty string.
    EXPECT_FALSE(bare->user());
    EXPECT_FALSE(bare->port());
    EXPECT_EQ(bare->path(), "");
    EXPECT_FALSE(bare->query());

    const auto noAuthority = URL::parse("mailto:someone@example.com");
    ASSERT_TRUE(noAuthority);
    // Without "//" there is no authority, so the text before "@" is part of the path and not a
    // user name.
    EXPECT_FALSE(noAuthority->host());
    EXPECT_EQ(noAuthority->path(), "someone@example.com");

    EXPECT_EQ(URL::parse("http://[::1]:80/")->host(), "[::1]");
    EXPECT_EQ(URL::parse("http://@h")->user(), "");
    EXPECT_EQ(URL::parse("https://h?"), URL::parse("https://h?"));
    EXPECT_FALSE(URL::parse("https://h?") == URL::parse("https://h"));
}

TEST(URLParse, RefusesAmbiguousOrMalformedText) {
    // Refused text includes characters on which URL readers can disagree about the host, such as a
    // backslash or a second "@". An escape in the host is refused even when well formed (%41),
    // while in the path it only has to be complete. Ports need digits and must fit 65535, and raw
    // bytes outside ASCII are not accepted.
    for (const char* bad : {"",
                            "no-scheme",
                            "//h/p",
                            "1http://h",
                            "ht tp://h",
                            "https://h /x",
                            "https://h\\@evil",
                            "https://a@b@c",
                            "https://h:",
                            "https://h:99999",
                            "https://h:8a",
                            "https://h%41",
                            "https://h/%zz",
                            "https://h/%4",
                            "https://ex\xc3\xa9.com",
                            "https://h/\t",
                            "https://[::1",
                            "https://[zz]",
                            "https://[::1]x",
                            "https://h/a#b#c",
                            "https://h!/",
                            "https://h/[x]",
                            "https://h/\"q\""}) {
        EXPECT_FALSE(URL::parse(bad)) << bad;
    }
}

TEST(URLPercent, EncodesOutsideTheUnreservedSetAndDecodesOnlyWholeEscapes) {
    // Text is encoded byte by byte with upper-case hex, so the two bytes of one UTF-8 letter
    // become %C3%A9. A literal "%" becomes %25, without which decoding could not restore the
    // input.
    EXPECT_EQ(URL::percentEncoded("aZ09-._~ /\xc3\xa9%"), "aZ09-._~%20%2F%C3%A9%25");
    // The second argument lists extra characters to leave as they are, here the slashes of a path.
    EXPECT_EQ(URL::percentEncoded("/Users/a b/x+y", "/"), "/Users/a%20b/x%2By");
    const std::string every = [] {
        std::string bytes;
        // All 256 byte values take part, the zero byte included, so the round trip fails if either
        // function stops at a terminator or mishandles negative char values.
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
        return bytes;
    }();
    EXPECT_EQ(URL::percentDecoded(URL::percentEncoded(every)), every);
    struct Row {
        const char* text;
        const char* decoded;
    };
    // An incomplete escape is kept and decoding goes on just after its "%". In "%%41" the first
    // "%" is followed by "%4", which is not two hex digits, so it stays and the following %41
    // becomes "A".
    for (const Row& row : std::vector<Row>{{"%41%62c", "Abc"},
                                           {"%2f%2F", "//"},
                                           {"100%", "100%"},
                                           {"%4", "%4"},
                                           {"%zz%41", "%zzA"},
                                           {"%%41", "%A"}}) {
        EXPECT_EQ(URL::percentDecoded(row.text), row.decoded) << row.text;
    }
}

TEST(ServerConfig, ValidatesTheBaseURL) {
    struct Row {
        const char* text;
        bool allowLoopbackHTTP;
        const char* expectedBase;  // nullptr: refused with invalid_config
    };
    const std::vector<Row> rows = {
        {"https://api.example.com", false, "https://api.example.com"},
        {"  https://api.example.com/ \n", false, "https://api.example.com"},
        {"HTTPS://API.Example.COM", false, "https://api.example.com"},
        {"https://api.example.com:8443", false, "https://api.example.com:8443"},
        {"https://api.example.com//", false, nullptr},
        {"https://api.example.com/v1", false, nullptr},
        {"https://api.example.com?x=1", false, nullptr},
        {"https://api.example.com#top", false, nullptr},
        {"https://user@api.example.com", false, nullptr},
        {"https://user:pw@api.example.com", false, nullptr},
        {"https://", false, nullptr},
        {"api.example.com", false, nullptr},
        {"ftp://api.example.com", false, nullptr},
        {"https://api_example.com", false, nullptr},
        {"https://[::1]", false, nullptr},
        {"", false, nullptr},
        {"http://127.0.0.1:8090", true, "http://127.0.0.1:8090"},
        {"http://127.0.0.1:8090", false, nullptr},
        {"http://localhost:8090", true, nullptr},
        {"http://127.0.0.2:8090", true, nullptr},
        {"http://api.example.com", true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.expectedBase == nullptr) {
            // If the constructor accepts the text, refusalOf returns an empty string and the
            // comparison fails.
            EXPECT_EQ(
                refusalOf([&] { ServerConfig(row.text, {}, std::nullopt, row.allowLoopbackHTTP); }),
                "invalid_config");
            continue;
        }
        const ServerConfig config(row.text, {}, std::nullopt, row.allowLoopbackHTTP);
        EXPECT_EQ(config.baseURL.absoluteString(), row.expectedBase);
        EXPECT_EQ(config.apiHost, *URL::parse(row.expectedBase)->host());
        // Permitting loopback HTTP does not mark the configuration as a development one;
        // development() does that.
        EXPECT_FALSE(config.isDevelopment);
        EXPECT_FALSE(config.isInvalid);
    }
}

TEST(ServerConfig, OriginAlwaysSpellsThePort) {
    // The scheme's default, 443, is filled in when the URL names no port, so origins compare equal
    // however the port was written.
    EXPECT_EQ(ServerConfig("https://api.example.com").origin(), "https://api.example.com:443");
    EXPECT_EQ(ServerConfig("https://api.example.com:443").origin(), "https://api.example.com:443");
    EXPECT_EQ(ServerConfig("https://api.example.com:8443").origin(),
              "https://api.example.com:8443");
    EXPECT_EQ(ServerConfig::development(8090).origin(), "http://127.0.0.1:8090");
    // Same server, default port written or not: same origin, different configurations.
    EXPECT_NE(ServerConfig("https://api.example.com"), ServerConfig("https://api.example.com:443"));
    // Equality is judged after normalisation, so spaces, letter case and the final slash do not
    // matter.
    EXPECT_EQ(ServerConfig("https://api.example.com"), ServerConfig(" https://API.example.com/"));
}

TEST(ServerConfig, DropsBadDownloadHostsAndTokensSilently) {
    const std::string token32(32, 'a');
    // Hosts are lower-cased before duplicates are removed, so the three spellings of
    // cdn.example.com leave one entry, in the place of the first. A name of 253 characters is kept
    // and one of 254 is dropped, as are the empty name and the one with an underscore.
    const ServerConfig config(
        "https://api.example.com",
        {"CDN.example.com", "cdn.example.com", "files.example.com", "bad_host.com",
         std::string(254, 'a'), std::string(253, 'b'), "", "cdn.EXAMPLE.com"},
        token32);
    EXPECT_EQ(
        config.downloadHosts,
        (std::vector<std::string>{"cdn.example.com", "files.example.com", std::string(253, 'b')}));
    EXPECT_FALSE(config.brokerToken);  // the public initialiser never keeps one

    struct Row {
        std::string token;
        bool kept;
    };
    // A token is kept at 32 to 512 characters from letters, digits, "-" and "_". It is not
    // trimmed: the 40 letters with a newline are dropped even though their length is in range.
    const std::vector<Row> tokens = {
        {token32, true},
        {std::string(512, 'Z'), true},
        {"abc_DEF-0123456789abcdef0123456789", true},
        {std::string(31, 'a'), false},
        {std::string(513, 'a'), false},
        {std::string(31, 'a') + ".", false},
        {std::string(40, 'a') + "\n", false},
    };
    for (const auto& row : tokens) {
        const auto dev = ServerConfig::development(8090, row.token);
        EXPECT_EQ(dev.brokerToken.has_value(), row.kept) << row.token.size();
        if (row.kept) {
            EXPECT_EQ(*dev.brokerToken, row.token);
        }
    }
}

TEST(ServerConfig, DevelopmentAndLocalPlatformConstructors) {
    const auto dev = ServerConfig::development(80);
    // The port is written out even though 80 is the default for HTTP.
    EXPECT_EQ(dev.baseURL.absoluteString(), "http://127.0.0.1:80");
    EXPECT_TRUE(dev.isDevelopment);
    EXPECT_EQ(ServerConfig::development(1).apiHost, "127.0.0.1");
    EXPECT_EQ(ServerConfig::development(65535).baseURL.port(), 65535);
    // The port is passed as 64 bits so that 65536 arrives whole; narrowed to 16 bits it would
    // become 0. The casts give the list a single element type.
    for (const std::int64_t port : {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}}) {
        EXPECT_EQ(refusalOf([&] { ServerConfig::development(port); }), "invalid_config") << port;
    }

    // Loopback, the three private ranges and link-local addresses are accepted here over plain
    // HTTP, yet the result is not a development configuration.
    for (const char* host :
         {"127.0.0.1", "10.1.2.3", "192.168.0.10", "172.20.0.5", "169.254.3.4"}) {
        const auto local = ServerConfig::localPlatform(host, 8090);
        EXPECT_EQ(local.baseURL.absoluteString(), std::string("http://") + host + ":8090");
        EXPECT_FALSE(local.isDevelopment);
        EXPECT_FALSE(local.brokerToken);
    }
    struct Bad {
        const char* host;
        std::int64_t port;
    };
    for (const auto& bad : std::vector<Bad>{{"127.0.0.1", 80},
                                            {"127.0.0.1", 1023},
                                            {"127.0.0.1", 65536},
                                            {"8.8.8.8", 8090},
                                            {"localhost", 8090},
                                            {"10.0.0.01", 8090},
                                            {"example.com", 8090}}) {
        EXPECT_EQ(refusalOf([&] { ServerConfig::localPlatform(bad.host, bad.port); }),
                  "invalid_config")
            << bad.host << ":" << bad.port;
    }
}

TEST(ServerConfig, FixedConfigurations) {
    EXPECT_EQ(ServerConfig::release.baseURL.absoluteString(),
              "https://" + std::string(ServerConfig::productionHost));
    EXPECT_EQ(ServerConfig::release.apiHost, ServerConfig::productionHost);
    EXPECT_FALSE(ServerConfig::release.isDevelopment);
    EXPECT_FALSE(ServerConfig::release.isInvalid);
    EXPECT_FALSE(ServerConfig::release.brokerToken);
    EXPECT_TRUE(ServerConfig::release.downloadHosts.empty());
    // The release configuration is one the validator would also accept unchanged.
    EXPECT_EQ(ServerConfig(ServerConfig::release.baseURL.absoluteString()), ServerConfig::release);

    EXPECT_TRUE(ServerConfig::invalid.isInvalid);
    EXPECT_FALSE(ServerConfig::invalid.isDevelopment);
    const auto& host = ServerConfig::invalid.apiHost;
    // The suffix is 8 characters long; a shorter host would make substr throw. The .invalid domain
    // is reserved and never resolves in public DNS, so this configuration cannot reach a real
    // server.
    EXPECT_EQ(host.substr(host.size() - 8), ".invalid");
    EXPECT_NE(ServerConfig::invalid, ServerConfig::release);
}

TEST(DevelopmentHost, ReadsStrictIPv4Literals) {
    EXPECT_EQ(DevelopmentHost::ipv4Octets("10.0.0.1"), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
    EXPECT_EQ(DevelopmentHost::ipv4Octets("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(DevelopmentHost::ipv4Octets("255.255.255.255"),
              (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    for (const char* bad :
         {"010.0.0.1", "10.0.0", "10.0.0.1.5", "10..0.1", "256.0.0.1", "+1.0.0.1", "-1.0.0.1",
          "1.0.0.1 ", "", "1.0.0.", ".1.0.0", "1000.0.0.1", "0x1.0.0.1", "a.b.c.d"}) {
        EXPECT_FALSE(DevelopmentHost::ipv4Octets(bad)) << bad;
    }
}

TEST(DevelopmentHost, ClassifiesNetworks) {
    struct Row {
        const char* host;
        bool loopback;
        bool privateNet;
    };
    // The rows sit on the range edges: 172.16 to 172.31 is private while 172.15 and 172.32 are
    // not, and the whole of 127.x.x.x is loopback. Link-local 169.254 counts as private here. The
    // name localhost is not an address literal, so it belongs to neither group.
    const std::vector<Row> rows = {
        {"127.0.0.1", true, false},      {"127.255.0.9", true, false},
        {"10.0.0.1", false, true},       {"172.16.0.1", false, true},
        {"172.31.255.255", false, true}, {"172.32.0.1", false, false},
        {"172.15.0.1", false, false},    {"169.254.1.1", false, true},
        {"192.168.0.1", false, true},    {"192.169.0.1", false, false},
        {"8.8.8.8", false, false},       {"localhost", false, false},
        {"128.0.0.1", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DevelopmentHost::isLoopbackIPv4(row.host), row.loopback) << row.host;
        EXPECT_EQ(DevelopmentHost::isPrivateIPv4(row.host), row.privateNet) << row.host;
        EXPECT_EQ(DevelopmentHost::isAllowed(row.host), row.loopback || row.privateNet) << row.host;
    }
}

TEST(DevelopmentHost, ParsesHostAndPort) {
    EXPECT_EQ(DevelopmentHost::parse("192.168.1.20:8090"),
              (std::pair<std::string, std::int64_t>{"192.168.1.20", 8090}));
    EXPECT_EQ(DevelopmentHost::parse("127.0.0.1:1024"),
              (std::pair<std::string, std::int64_t>{"127.0.0.1", 1024}));
    EXPECT_EQ(DevelopmentHost::parse("127.0.0.1:65535"),
              (std::pair<std::string, std::int64_t>{"127.0.0.1", 65535}));
    // The port must be plain digits from 1024 to 65535. 008090 has a valid value but is refused
    // for its leading zeros, and a sign, a space or a second colon is refused too.
    for (const char* bad :
         {"127.0.0.1", "127.0.0.1:", "127.0.0.1:1023", "127.0.0.1:65536", "127.0.0.1:008090",
          "127.0.0.1:80:90", "LOCALHOST:8090", "localhost:8090", "8.8.8.8:8090", "127.0.0.1:+8090",
          "127.0.0.1: 8090", ":8090"}) {
        EXPECT_FALSE(DevelopmentHost::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace tolvane
